// The plug-in's own UTF-8 codec. Its rules for bad input are deliberate: decoding stops at the
// first refused sequence (no replacement character), values above U+FFFF end the text (no
// surrogate pairs are produced), and each 16-bit unit is encoded by itself.
#pragma once

#include <cstdint>

// Decodes one sequence of at most `available` bytes. Returns its length (1-6) and stores the
// value in *out (when out is not null), or returns 0 when the bytes are not accepted.
int utf8DecodeOne(uint32_t* out, const unsigned char* src, uint32_t available);

// Encodes one value into at most `room` bytes; returns the length (1-6), or 0 when the value is
// above 2^31 - 1 or does not fit. With a null dst only the length is worked out.
int utf8EncodeOne(unsigned char* dst, uint32_t value, uint32_t room);

// Decodes srcBytes of UTF-8 into at most dstUnits wide units; stops at a refused sequence, a 0
// value or a value above 0xFFFF. Writes a terminator behind the units when there is room.
// Returns the number of units stored.
uint32_t utf8ToWide(const char* src, uint32_t srcBytes, char16_t* dst, uint32_t dstUnits);

// Encodes a NUL-terminated wide text into at most dstBytes bytes, never splitting a sequence.
// Writes a terminator when there is room; returns the bytes stored (terminator not counted).
uint32_t wideToUtf8(const char16_t* src, char* dst, uint32_t dstBytes);
