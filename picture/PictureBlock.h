// Pictures in Vorbis comments, free of files and of Windows. A picture travels as a
// METADATA_BLOCK_PICTURE comment: base64 text of a picture block (big-endian fields: picture
// type, MIME type, UTF-8 description, width, height, colour depth, number of indexed colours,
// image data). Older files carry a bare base64 image in COVERART with its type in COVERARTMIME.
// This unit takes such comments apart and builds them, and reads an image's own header to tell
// its format and size.
//
// Everything read is untrusted: lengths that point past the data, broken base64, and image
// headers that lie are refused with a reason, and nothing is allocated beyond what the input
// holds or the caps below allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace picture {

// The largest picture block this unit decodes or builds: image data beyond it is refused
// ("too large"). Bigger comments stay in a file untouched; they are only not shown.
constexpr size_t kMaxBlockBytes = 16u * 1024 * 1024;
// The caps on the block's text fields. Writers put a MIME type of a dozen characters and a
// description of a line or two there; anything near these is not a real picture.
constexpr size_t kMaxMimeBytes = 256;
constexpr size_t kMaxDescriptionBytes = 64u * 1024;
// The most the fields around the image add to a block (eight 32-bit fields and the two texts at
// their caps): a block comment is decoded up to kMaxBlockBytes and this much more.
constexpr size_t kMaxBlockFieldBytes = 8 * 4 + kMaxMimeBytes + kMaxDescriptionBytes;

// The picture types of the block, 0 to 20; 3 is the front cover.
constexpr uint32_t kTypeCount = 21;
constexpr uint32_t kFrontCover = 3;

// The English name of a picture type ("Front cover"), or "Unknown type N" for others.
std::string typeName(uint32_t type);

struct Picture {
    uint32_t type = kFrontCover;
    std::string mime;           // "image/jpeg", "image/png", "image/gif", "image/bmp", ...
    std::string description;    // UTF-8
    uint32_t width = 0;         // pixels, as the block says (0 when it does not say)
    uint32_t height = 0;
    uint32_t depth = 0;         // bits per pixel
    uint32_t colours = 0;       // entries of the palette of an indexed image, else 0
    std::vector<uint8_t> data;  // the image file's bytes
    bool operator==(const Picture&) const = default;
};

// The outcome of reading untrusted input: empty when it was sound, else a short reason for a
// message ("base64 text is damaged", "picture block is cut short", "too large", ...).
using Problem = std::string;

// Base64 (RFC 4648, standard alphabet, padded). Decoding refuses any character outside the
// alphabet, padding anywhere but at the end, and a length that is not a multiple of four; line
// breaks are not allowed either. `maxBytes` caps the decoded size. The bits that padding
// leaves unused in the last group are ignored: they carry nothing, and no byte depends on them.
// On a problem `bytes` is left empty.
std::string encodeBase64(const uint8_t* bytes, size_t count);
Problem decodeBase64(std::string_view text, std::vector<uint8_t>& bytes, size_t maxBytes = kMaxBlockBytes);

// A picture block from its bytes / to its bytes. Every length must fit the bytes that follow
// it, the MIME type must be printable ASCII and the description well-formed UTF-8, both within
// their caps, and the image must be there (not empty, not beyond kMaxBlockBytes) and end the
// block: no writer leaves bytes behind it. On a problem `picture` is left as it was.
// buildBlock gives no bytes for a picture that parseBlock would refuse (see checkPicture), so
// what it builds always reads back; of a block parseBlock took, it builds the same bytes.
Problem parseBlock(const uint8_t* bytes, size_t count, Picture& picture);
std::vector<uint8_t> buildBlock(const Picture& picture);
// What parseBlock would refuse of the picture's fields, or empty when it can be built.
Problem checkPicture(const Picture& picture);

// What a comment is, by its name (ASCII letters in either case, as Vorbis compares names).
enum class CommentKind { Other, BlockPicture, LegacyCoverArt, LegacyCoverArtMime };
CommentKind kindOf(std::string_view comment);  // the whole "NAME=value" comment
CommentKind kindOfName(std::string_view name);  // the name alone

// A picture from the value of a METADATA_BLOCK_PICTURE comment (the text after "=").
Problem pictureFromBlockComment(std::string_view value, Picture& picture);
// The whole comment, "METADATA_BLOCK_PICTURE=" and the base64 of the block; empty when the
// picture cannot be built (checkPicture says why).
std::string blockComment(const Picture& picture);
// A picture from a COVERART value and its COVERARTMIME value (empty when the file has none; the
// image's own header then tells). Type front cover, no description; width, height, depth and
// colours from the image's header when it can be read. A COVERARTMIME value is held to the
// same rule as the block's MIME type. On a problem `picture` is left as it was.
Problem pictureFromLegacyComment(std::string_view coverArt, std::string_view mime, Picture& picture);

// What an image's own header says: the MIME type by content (PNG, JPEG, GIF, BMP; empty when
// it is none of them), and width, height, depth and colours (PNG IHDR, JPEG start of frame,
// GIF logical screen descriptor, BMP info header). `problem` is set when the data claims one
// of the four formats but its header is cut short or impossible (a width or height of 0); then
// only `mime` is kept and the numbers are 0.
struct ImageFacts {
    std::string mime;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;
    uint32_t colours = 0;
    Problem problem;
};
ImageFacts readImageFacts(const uint8_t* bytes, size_t count);

}  // namespace picture
