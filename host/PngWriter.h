// Encodes a screenshot as a PNG file image: 8-bit RGB, no interlacing, the pixel rows in zlib
// data made of stored deflate blocks. Stored blocks need no compressor, and a dialog's
// screenshot is small enough that its size does not matter. Free of Windows headers.
#pragma once

#include <cstdint>
#include <vector>

// rgb holds height rows of width pixels, top row first, three bytes (red, green, blue) a pixel.
// Returns the bytes of the file; empty when the sizes do not match rgb or are not positive.
std::vector<std::uint8_t> encodePng(int width, int height, const std::vector<std::uint8_t>& rgb);
