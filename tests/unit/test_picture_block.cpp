// Tests of the picture unit: blocks built by hand as taggers write them, hostile blocks, base64
// edge cases, and image headers of the four formats built byte by byte, whole and cut short.
#include "picture/PictureBlock.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Exact problem strings the parser and header reader return; the tests compare them character for
// character, so rewording one in the library means changing it here too.
const char kCutShort[] = "picture block is cut short";
const char kHeaderCutShort[] = "image header is cut short";
const char kHeaderDamaged[] = "image header is damaged";
const char kNoSize[] = "image has no width or height";

// Writes the most significant byte first, as the block and PNG formats store integers: 0x01020304
// becomes 01 02 03 04.
void putBe32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
// Only the low 16 bits are written; anything above them is dropped by the casts.
void putBe16(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
// Low byte first, as GIF and BMP store integers: 0x0140 becomes 40 01.
void putLe16(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void putLe32(Bytes& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void putText(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }
// Each int is cut to its low byte, so marker values such as 0xFF can be listed as plain ints.
void putBytes(Bytes& out, std::initializer_list<int> bytes) {
    for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
}

// Joins the parts in the order given; builders use it to stack chunks and segments into one image.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Turns bytes into a string so decoded output can be compared with the expected text in the base64
// table.
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// --- PNG ---

uint32_t crc32(const uint8_t* p, size_t n) {
    // Bitwise reflected CRC-32 with all-ones start and final inversion, the check PNG chunks
    // carry. 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is folded in only on those steps.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// A chunk is its big-endian data length, its four-letter type, its data, then the CRC.
Bytes pngChunk(const char* type, const Bytes& data) {
    Bytes chunk;
    putBe32(chunk, static_cast<uint32_t>(data.size()));
    putText(chunk, type);
    chunk.insert(chunk.end(), data.begin(), data.end());
    // The CRC starts four bytes in: it covers the type and the data but not the length field.
    putBe32(chunk, crc32(chunk.data() + 4, chunk.size() - 4));
    return chunk;
}

// The signature and the IHDR chunk: all of the header but a palette's.
Bytes pngHead(uint32_t width, uint32_t height, int bitDepth, int colourType) {
    // IHDR's 13 bytes: width, height, bit depth, colour type, then compression, filter and
    // interlace methods all zero.
    Bytes ihdr;
    putBe32(ihdr, width);
    putBe32(ihdr, height);
    putBytes(ihdr, {bitDepth, colourType, 0, 0, 0});
    Bytes png;
    // The eight-byte PNG signature; signatureLength() gives 8 for PNG to match it.
    putBytes(png, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
    return cat({png, pngChunk("IHDR", ihdr)});
}

// A PLTE chunk of entries * 3 bytes; palette(5) gives 15 bytes of data.
Bytes palette(int entries) {
    Bytes colours;
    // Values are i * 7 wrapped modulo 256.
    for (int i = 0; i < entries * 3; ++i) colours.push_back(static_cast<uint8_t>(i * 7));
    return pngChunk("PLTE", colours);
}

// A complete 64x64 RGBA image, transparent black: every row a filter byte and 256 zero bytes,
// in one stored deflate block of a zlib stream.
Bytes tinyPng() {
    // 64 rows of one filter byte and 64 * 4 bytes each: 64 * 257 = 16448, small enough for the
    // 16-bit length of a single stored block.
    const size_t rawSize = 64 * (1 + 64 * 4);
    Bytes zlib;
    // 0x78 0x01 is a zlib header whose 16-bit value is a multiple of 31 (30721 = 31 * 991), as
    // zlib requires; the third byte opens a final stored deflate block.
    putBytes(zlib, {0x78, 0x01, 0x01});
    putLe16(zlib, static_cast<uint32_t>(rawSize));
    // A stored block's length is followed by its one's complement, here ~16448 in 16 bits.
    putLe16(zlib, static_cast<uint32_t>(~rawSize & 0xFFFF));
    zlib.insert(zlib.end(), rawSize, 0);
    // The Adler-32 of zeros: a stays 1, b adds 1 for each byte.
    putBe32(zlib, (static_cast<uint32_t>(rawSize % 65521) << 16) | 1);
    // IHDR comes first and IEND, with no data, last, with the compressed pixels between them.
    return cat({pngHead(64, 64, 8, 6), pngChunk("IDAT", zlib), pngChunk("IEND", {})});
}

// --- JPEG ---

Bytes jpegSegment(int marker, const Bytes& body) {
    // The length after the marker counts its own two bytes but not the marker, so a 14-byte body
    // gets a length of 16.
    Bytes segment;
    putBytes(segment, {0xFF, marker});
    putBe16(segment, static_cast<uint32_t>(body.size() + 2));
    segment.insert(segment.end(), body.begin(), body.end());
    return segment;
}

// Builds a start-of-frame segment: precision, height before width, component count, then three
// bytes per component (id c + 1, sampling 0x11, table 0). With 3 components the body is 6 + 9 = 15
// bytes.
Bytes jpegFrame(int marker, int precision, uint32_t width, uint32_t height, int components) {
    Bytes body;
    body.push_back(static_cast<uint8_t>(precision));
    putBe16(body, height);
    putBe16(body, width);
    body.push_back(static_cast<uint8_t>(components));
    for (int c = 0; c < components; ++c) putBytes(body, {c + 1, 0x11, 0});
    return jpegSegment(marker, body);
}

// Start of image: a marker that stands alone, with no length after it.
const Bytes kSoi = {0xFF, 0xD8};
const Bytes kJfif = jpegSegment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
const Bytes kExif = jpegSegment(0xE1, {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 0x2A});
// A quantisation segment whose body is 65 bytes: a table id byte and 64 one-byte entries.
const Bytes kQuantTable = jpegSegment(0xDB, Bytes(65, 1));
// A Huffman table's marker (C4) lies among the frame markers and must be skipped like any segment.
const Bytes kHuffmanTable = jpegSegment(0xC4, Bytes(20, 2));

// --- GIF and BMP ---

Bytes gif(const char* version, uint32_t width, uint32_t height, int packed) {
    // Version text, little-endian width and height, the packed flags byte, background index and
    // aspect ratio. When bit 0x80 is set a global table of 3 * 2^((packed & 7) + 1) bytes follows:
    // 0xF7 gives 768 bytes for 256 colours, 0xF1 gives 12 bytes for 4 colours.
    Bytes out;
    putText(out, version);
    putLe16(out, width);
    putLe16(out, height);
    putBytes(out, {packed, 0, 0});
    if (packed & 0x80) out.insert(out.end(), size_t{3} << ((packed & 7) + 1), 0x40);
    return out;
}

// The 14-byte file header: "BM", file size, reserved zero and a pixel offset of 0x36, which is 14
// + 40.
Bytes bmpFileHeader() {
    Bytes out;
    putText(out, "BM");
    putLe32(out, 0x1000);
    putLe32(out, 0);
    putLe32(out, 0x36);
    return out;
}

// The 12-byte core header carries only 16-bit width and height, one plane and the bit count, 26
// bytes in all with the file header.
Bytes bmpCore(uint32_t width, uint32_t height, uint32_t bits) {
    Bytes out = bmpFileHeader();
    putLe32(out, 12);
    putLe16(out, width);
    putLe16(out, height);
    putLe16(out, 1);
    putLe16(out, bits);
    return out;
}

// The 40-byte info header with signed 32-bit width and height. headerSize is written as given
// while the layout stays that of 40 bytes, so a test can announce a size the reader must refuse.
Bytes bmpInfo(int32_t width, int32_t height, uint32_t bits, uint32_t coloursUsed, uint32_t headerSize = 40) {
    Bytes out = bmpFileHeader();
    putLe32(out, headerSize);
    // Negative values go out in two's complement: a height of -480 is stored as 0xFFFFFE20.
    putLe32(out, static_cast<uint32_t>(width));
    putLe32(out, static_cast<uint32_t>(height));
    putLe16(out, 1);
    putLe16(out, bits);
    // These four zeros are followed by the colours-used count and a zero count of important
    // colours.
    for (int field = 0; field < 4; ++field) putLe32(out, 0);  // compression, size, resolution
    putLe32(out, coloursUsed);
    putLe32(out, 0);
    return out;
}

// --- blocks ---

// A block as writers lay it out, written field by field.
Bytes handBlock(uint32_t type, const std::string& mime, const std::string& description, uint32_t width, uint32_t height,
                uint32_t depth, uint32_t colours, const Bytes& data) {
    // Every integer is big-endian, and each text and the image data are preceded by their byte
    // counts, with no terminator; nothing is checked, so tests can build blocks the library would
    // refuse to write.
    Bytes block;
    putBe32(block, type);
    putBe32(block, static_cast<uint32_t>(mime.size()));
    putText(block, mime);
    putBe32(block, static_cast<uint32_t>(description.size()));
    putText(block, description);
    for (uint32_t field : {width, height, depth, colours}) putBe32(block, field);
    putBe32(block, static_cast<uint32_t>(data.size()));
    block.insert(block.end(), data.begin(), data.end());
    return block;
}

// The front cover a tagger writes for a 64x64 RGBA PNG.
Bytes coverBlock() { return handBlock(3, "image/png", "Cover", 64, 64, 32, 0, tinyPng()); }

// Where the fields of coverBlock() lie.
constexpr size_t kMimeLengthAt = 4;
// The type takes bytes 0 to 3 and the MIME length 4 to 7. "image/png" is 9 bytes, which puts the
// description length at 17 and "Cover" at 21. Five bytes of text and 16 of the four numbers put
// the data length at 42 and the image at 46.
constexpr size_t kMimeAt = 8;
constexpr size_t kDescriptionLengthAt = kMimeAt + 9;
constexpr size_t kDescriptionAt = kDescriptionLengthAt + 4;
constexpr size_t kDataLengthAt = kDescriptionAt + 5 + 16;
constexpr size_t kDataAt = kDataLengthAt + 4;

// Overwrites four bytes in place, big-endian; at + 3 must lie inside the vector, as operator[]
// does no bounds check.
void setBe32(Bytes& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// A picture no parse would produce; after a refused input the tests compare the output with a
// fresh sentinel to show it was left as it was.
picture::Picture sentinel() {
    picture::Picture p;
    p.type = 7;
    p.mime = "untouched";
    p.data = {1, 2, 3};
    return p;
}

}  // namespace

using picture::CommentKind;
using picture::Picture;

// kTypeCount - 1 is the last named type and kTypeCount the first unnamed one; unnamed types are
// shown with their unsigned decimal value, so 0xFFFFFFFF reads 4294967295.
TEST(PictureBlock, TypeNames) {
    EXPECT_EQ(picture::typeName(picture::kFrontCover), "Front cover");
    EXPECT_EQ(picture::typeName(0), "Other");
    EXPECT_EQ(picture::typeName(picture::kTypeCount - 1), "Publisher logo");
    EXPECT_EQ(picture::typeName(picture::kTypeCount), "Unknown type 21");
    EXPECT_EQ(picture::typeName(0xFFFFFFFFu), "Unknown type 4294967295");
}

TEST(PictureBlock, Base64Table) {
    // The default cap, as used when decodeBase64 is called without one.
    const size_t kDefault = picture::kMaxBlockBytes;
    const struct {
        std::string text;
        size_t cap;
        std::string decoded;  // when the problem is empty
        const char* problem;
    } cases[] = {
        // The test vectors of RFC 4648: no padding, one and two padding characters.
        {"", kDefault, "", ""},
        {"Zg==", kDefault, "f", ""},
        {"Zm8=", kDefault, "fo", ""},
        {"Zm9v", kDefault, "foo", ""},
        {"Zm9vYg==", kDefault, "foob", ""},
        {"Zm9vYmE=", kDefault, "fooba", ""},
        {"Zm9vYmFy", kDefault, "foobar", ""},
        {"+/8A", kDefault, std::string("\xfb\xff\x00", 3), ""},
        // Bits that padding leaves unused carry nothing and are ignored.
        {"Zh==", kDefault, "f", ""},
        {"Zm9=", kDefault, "fo", ""},
        // Characters outside the alphabet, the URL-safe alphabet among them.
        {"Zm9v-_==", kDefault, "", "base64 text is damaged"},
        {"Zm9\xc3\xa9YmE", kDefault, "", "base64 text is damaged"},
        {std::string("Zm\0v", 4), kDefault, "", "base64 text is damaged"},
        // Line breaks and blanks, whether or not they leave the length a multiple of four.
        {"Zm9v\nYmE=", kDefault, "", "base64 text is damaged"},
        {"Zm\n9vYmE", kDefault, "", "base64 text is damaged"},
        {"Zm9vYmFy\r\n", kDefault, "", "base64 text is damaged"},
        {"Zm9v YmE", kDefault, "", "base64 text is damaged"},
        // Padding anywhere but at the end, or too much of it.
        {"Zg==Zm9v", kDefault, "", "base64 text is damaged"},
        {"Zg=v", kDefault, "", "base64 text is damaged"},
        {"Z===", kDefault, "", "base64 text is damaged"},
        {"====", kDefault, "", "base64 text is damaged"},
        // Lengths that are not a multiple of four.
        {"Zm9", kDefault, "", "base64 text is damaged"},
        {"Zm9vY", kDefault, "", "base64 text is damaged"},
        {"Zg=", kDefault, "", "base64 text is damaged"},
        // The cap counts decoded bytes, padding taken off.
        {"Zm9vYmFy", 6, "foobar", ""},
        {"Zm9vYmFy", 5, "", "too large"},
        {"Zm9vYg==", 4, "foob", ""},
        {"Zm9vYg==", 3, "", "too large"},
        {"", 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " cap " + std::to_string(c.cap));
        // Seeding the output with two bytes shows that decodeBase64 replaces it: on success it
        // holds exactly the decoded bytes, on failure it ends empty, since every failing case
        // expects "".
        Bytes bytes = {9, 9};
        EXPECT_EQ(picture::decodeBase64(c.text, bytes, c.cap), c.problem);
        EXPECT_EQ(textOf(bytes), c.decoded);
    }
}

// Encodes prefixes of a 256-byte buffer and checks that decoding gives them back and that the text
// has the padded length.
TEST(PictureBlock, Base64RoundTripsEveryByteValue) {
    Bytes bytes;
    // Because 167 is odd, i * 167 + 13 modulo 256 visits each byte value exactly once over the 256
    // steps.
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<uint8_t>(i * 167 + 13));
    // Steps by one up to 8, covering every remainder modulo 3, then by 61: 0 to 8, 69, 130, 191
    // and 252, ending when 313 exceeds 256.
    for (size_t length = 0; length <= bytes.size(); length += length < 8 ? 1 : 61) {
        const std::string text = picture::encodeBase64(bytes.data(), length);
        // Padded to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        Bytes back;
        EXPECT_EQ(picture::decodeBase64(text, back), "");
        EXPECT_EQ(back, Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(length)));
    }
}

// Parses a block laid out field by field, checks it against the image's own header, then rebuilds
// it and round-trips it through a comment.
TEST(PictureBlock, CoverAsATaggerWritesIt) {
    const Bytes block = coverBlock();
    Picture cover;
    // ASSERT stops the test here, since every later check reads the parsed picture.
    ASSERT_EQ(picture::parseBlock(block.data(), block.size(), cover), "");
    EXPECT_EQ(cover.type, picture::kFrontCover);
    EXPECT_EQ(cover.mime, "image/png");
    EXPECT_EQ(cover.description, "Cover");
    EXPECT_EQ(cover.width, 64u);
    EXPECT_EQ(cover.height, 64u);
    EXPECT_EQ(cover.depth, 32u);
    EXPECT_EQ(cover.colours, 0u);
    EXPECT_EQ(cover.data, tinyPng());

    // The image's own header agrees with what the block says of it.
    const picture::ImageFacts facts = picture::readImageFacts(cover.data.data(), cover.data.size());
    EXPECT_EQ(facts.problem, "");
    EXPECT_EQ(facts.mime, cover.mime);
    EXPECT_EQ(facts.width, cover.width);
    EXPECT_EQ(facts.height, cover.height);
    EXPECT_EQ(facts.depth, cover.depth);
    EXPECT_EQ(facts.colours, cover.colours);

    // Built again it is the same block, and as a comment it is the base64 of that block.
    EXPECT_EQ(picture::buildBlock(cover), block);
    const std::string comment = picture::blockComment(cover);
    EXPECT_EQ(comment, "METADATA_BLOCK_PICTURE=" + picture::encodeBase64(block.data(), block.size()));
    EXPECT_EQ(picture::kindOf(comment), CommentKind::BlockPicture);
    Picture fromComment;
    // Only the text after the first '=' is passed: pictureFromBlockComment takes the comment's
    // value, not the whole comment.
    EXPECT_EQ(picture::pictureFromBlockComment(comment.substr(comment.find('=') + 1), fromComment), "");
    EXPECT_EQ(fromComment, cover);
}

TEST(PictureBlock, PicturesRoundTrip) {
    // Builds a four-byte JPEG picture (start and end of image markers) and applies one change to
    // it.
    auto with = [](std::function<void(Picture&)> change) {
        Picture p;
        p.mime = "image/jpeg";
        p.data = {0xFF, 0xD8, 0xFF, 0xD9};
        change(p);
        return p;
    };
    const Picture cases[] = {
        with([](Picture&) {}),
        // Types beyond the known ones are kept as they are.
        with([](Picture& p) { p.type = 0xFFFFFFFFu; }),
        // An empty MIME type leaves the format to the image's header.
        with([](Picture& p) { p.mime.clear(); }),
        with([](Picture& p) { p.mime = std::string(picture::kMaxMimeBytes, '~'); }),
        with([](Picture& p) { p.description = "Pochette \xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\xb5"; }),
        with([](Picture& p) { p.description = std::string(picture::kMaxDescriptionBytes, 'd'); }),
        with([](Picture& p) {
            // The four numbers round-trip as given, even values no real image header would carry.
            p.width = 0xFFFFFFFFu;
            p.height = 1;
            p.depth = 0x80000000u;
            p.colours = 256;
        }),
        with([](Picture& p) { p.data = {0}; }),
    };
    for (const Picture& original : cases) {
        SCOPED_TRACE(original.mime.substr(0, 16) + " / " + original.description.substr(0, 16));
        // Checking first keeps a refused picture from showing up as a build or parse failure
        // below.
        ASSERT_EQ(picture::checkPicture(original), "");
        const Bytes block = picture::buildBlock(original);
        Picture back;
        EXPECT_EQ(picture::parseBlock(block.data(), block.size(), back), "");
        EXPECT_EQ(back, original);
        const std::string comment = picture::blockComment(original);
        Picture fromComment;
        // The comment path must give back the same picture as the binary path.
        EXPECT_EQ(picture::pictureFromBlockComment(comment.substr(comment.find('=') + 1), fromComment), "");
        EXPECT_EQ(fromComment, original);
    }
}

// Each change breaks one rule; checkPicture must name it, and neither buildBlock nor blockComment
// may produce anything.
TEST(PictureBlock, PicturesThatCannotBeBuilt) {
    const struct {
        std::function<void(Picture&)> change;
        const char* problem;
    } cases[] = {
        {[](Picture& p) { p.mime = std::string(picture::kMaxMimeBytes + 1, 'm'); }, "picture MIME type is too long"},
        {[](Picture& p) { p.mime = "image/png\n"; }, "picture MIME type is not printable ASCII"},
        {[](Picture& p) { p.mime = "image/p\xc3\xa9ng"; }, "picture MIME type is not printable ASCII"},
        {[](Picture& p) { p.description = std::string(picture::kMaxDescriptionBytes + 1, 'd'); },
         "picture description is too long"},
        {[](Picture& p) { p.description = "Cov\xe9r"; }, "picture description is not UTF-8"},
        {[](Picture& p) { p.data.clear(); }, "picture block holds no image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem);
        // A valid base: a printable MIME type and one byte of data, so each case has only the
        // fault its change adds.
        Picture p;
        p.mime = "image/png";
        p.data = {1};
        c.change(p);
        EXPECT_EQ(picture::checkPicture(p), c.problem);
        // A refused picture yields an empty vector and an empty string, never partial output.
        EXPECT_TRUE(picture::buildBlock(p).empty());
        EXPECT_EQ(picture::blockComment(p), "");
    }
}

// Tampers with a valid cover block in one place per case, then cuts it at every length, and
// requires a refusal that leaves the output untouched.
TEST(PictureBlock, HostileBlocksAreRefused) {
    // The size of the image in coverBlock(), which its data length field holds.
    const size_t dataSize = tinyPng().size();
    const struct {
        const char* what;
        std::function<void(Bytes&)> change;
        const char* problem;
    } cases[] = {
        // Each length lying high: by one byte, to the largest value, and to values that would
        // wrap a 32-bit sum with the position back to the start.
        {"MIME length one past the end", [](Bytes& b) { setBe32(b, kMimeLengthAt, uint32_t(b.size() - kMimeAt + 1)); },
         kCutShort},
        {"MIME length 0xFFFFFFFF", [](Bytes& b) { setBe32(b, kMimeLengthAt, 0xFFFFFFFFu); }, kCutShort},
        {"MIME length wrapping", [](Bytes& b) { setBe32(b, kMimeLengthAt, 0u - uint32_t{kMimeAt}); }, kCutShort},
        {"description length one past the end",
         [](Bytes& b) { setBe32(b, kDescriptionLengthAt, uint32_t(b.size() - kDescriptionAt + 1)); }, kCutShort},
        {"description length 0xFFFFFFFF", [](Bytes& b) { setBe32(b, kDescriptionLengthAt, 0xFFFFFFFFu); }, kCutShort},
        {"description length wrapping",
         [](Bytes& b) { setBe32(b, kDescriptionLengthAt, 0u - uint32_t{kDescriptionAt}); }, kCutShort},
        {"data length one past the end", [&](Bytes& b) { setBe32(b, kDataLengthAt, uint32_t(dataSize + 1)); },
         kCutShort},
        {"data length 0xFFFFFFFF", [](Bytes& b) { setBe32(b, kDataLengthAt, 0xFFFFFFFFu); }, kCutShort},
        {"data length wrapping", [](Bytes& b) { setBe32(b, kDataLengthAt, 0u - uint32_t{kDataAt}); }, kCutShort},
        // A MIME length one too high takes in the first byte of the description's length, a zero.
        {"MIME length one too high", [](Bytes& b) { setBe32(b, kMimeLengthAt, 10); },
         "picture MIME type is not printable ASCII"},
        {"data length one too low", [&](Bytes& b) { setBe32(b, kDataLengthAt, uint32_t(dataSize - 1)); },
         "picture block has bytes after its image"},
        {"a byte behind the image", [](Bytes& b) { b.push_back(0); }, "picture block has bytes after its image"},
        {"data length 0", [](Bytes& b) { setBe32(b, kDataLengthAt, 0); }, "picture block holds no image"},
        {"no image at all",
         [](Bytes& b) {
             // Keeping everything up to the data length field, and zeroing that length, leaves a
             // block that is complete but carries no image, which must not read as cut short.
             b.resize(kDataAt);
             setBe32(b, kDataLengthAt, 0);
         },
         "picture block holds no image"},
        {"tab in the MIME type", [](Bytes& b) { b[kMimeAt + 5] = '\t'; }, "picture MIME type is not printable ASCII"},
        {"DEL in the MIME type", [](Bytes& b) { b[kMimeAt + 5] = 0x7F; }, "picture MIME type is not printable ASCII"},
        {"Latin-1 in the description", [](Bytes& b) { b[kDescriptionAt + 1] = 0xF6; },
         "picture description is not UTF-8"},
        {"overlong slash in the description",
         [](Bytes& b) {
             // C0 AF would be a two-byte form of the one-byte '/', which UTF-8 forbids.
             b[kDescriptionAt + 1] = 0xC0;
             b[kDescriptionAt + 2] = 0xAF;
         },
         "picture description is not UTF-8"},
        {"description ending inside a sequence", [](Bytes& b) { b[kDescriptionAt + 4] = 0xE2; },
         "picture description is not UTF-8"},
        {"MIME type over its cap",
         [](Bytes& b) { b = handBlock(3, std::string(picture::kMaxMimeBytes + 1, 'a'), "", 1, 1, 24, 0, {1}); },
         "picture MIME type is too long"},
        {"description over its cap",
         [](Bytes& b) {
             b = handBlock(3, "image/png", std::string(picture::kMaxDescriptionBytes + 1, 'a'), 1, 1, 24, 0, {1});
         },
         "picture description is too long"},
    };
    // Each case starts from a fresh cover block and a fresh sentinel, so one case's change never
    // leaks into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes block = coverBlock();
        c.change(block);
        Picture p = sentinel();
        EXPECT_EQ(picture::parseBlock(block.data(), block.size(), p), c.problem);
        EXPECT_EQ(p, sentinel());
    }

    // Every block cut anywhere is short of something it announced.
    const Bytes block = coverBlock();
    // Every prefix from 0 bytes up to one short of the whole, including prefixes ending inside a
    // length field, inside a text and right after the data length, must be reported as cut short
    // and nothing else.
    for (size_t length = 0; length < block.size(); ++length) {
        Picture p = sentinel();
        ASSERT_EQ(picture::parseBlock(block.data(), length, p), kCutShort) << length << " bytes";
        EXPECT_EQ(p, sentinel());
    }
}

// The data cap on image bytes, checked by building a picture at it and by refusing one byte more
// at every entry point.
TEST(PictureBlock, ImageDataCap) {
    // An image right at the cap, with both texts at theirs, goes through a comment and back.
    Picture largest;
    largest.mime = std::string(picture::kMaxMimeBytes, 'm');
    largest.description = std::string(picture::kMaxDescriptionBytes, 'd');
    // The image alone fills the cap; the built block is larger by the texts and the fixed fields,
    // yet must still go through.
    largest.data.assign(picture::kMaxBlockBytes, 0x5A);
    const std::string comment = picture::blockComment(largest);
    ASSERT_FALSE(comment.empty());
    Picture back;
    EXPECT_EQ(picture::pictureFromBlockComment(comment.substr(comment.find('=') + 1), back), "");
    // EXPECT_TRUE on == rather than EXPECT_EQ keeps a failure from printing both large pictures.
    EXPECT_TRUE(back == largest);

    // One byte more is refused whichever way it comes.
    Picture tooLarge = largest;
    tooLarge.data.push_back(0);
    EXPECT_EQ(picture::checkPicture(tooLarge), "too large");
    EXPECT_TRUE(picture::buildBlock(tooLarge).empty());
    // handBlock skips checkPicture, so the parser itself meets data one byte over the cap.
    const Bytes block = handBlock(3, tooLarge.mime, tooLarge.description, 0, 0, 0, 0, tooLarge.data);
    Picture p = sentinel();
    EXPECT_EQ(picture::parseBlock(block.data(), block.size(), p), "too large");
    // The same oversize block as base64 must be refused the same way through the comment entry
    // point.
    EXPECT_EQ(picture::pictureFromBlockComment(picture::encodeBase64(block.data(), block.size()), p), "too large");
    EXPECT_EQ(
        picture::pictureFromLegacyComment(picture::encodeBase64(tooLarge.data.data(), tooLarge.data.size()), "", p),
        "too large");
    // None of the three refusals may have written into p.
    EXPECT_TRUE(p == sentinel());
}

namespace {

// One well-formed image header and the facts readImageFacts must report for it.
struct ImageCase {
    const char* what;
    Bytes bytes;
    const char* mime;
    uint32_t width, height, depth, colours;
};

// Every sample ends where its header does, so that any shorter prefix is cut short.
std::vector<ImageCase> soundImages() {
    // 0xFF bytes in front of a marker are fill bytes, which the JPEG reader must pass over.
    const Bytes fill = {0xFF, 0xFF, 0xFF};
    // The expected depth is bits per sample times samples per pixel: 8-bit RGB gives 24, 12-bit
    // four-component JPEG 48, 16-bit RGBA 64. Palette PNGs keep the bit depth and count the PLTE
    // entries. GIF depth follows its global table's size, and is 8 for 0x70, which has no table
    // and a resolution field of 7. BMP counts 2^bits colours only where colours used is zero and
    // bits are 8 or fewer, and caps the count there. INT32_MIN's magnitude, 0x80000000, does not
    // fit in int32_t.
    return {
        {"PNG grey 1-bit", pngHead(16, 9, 1, 0), "image/png", 16, 9, 1, 0},
        {"PNG grey 16-bit", pngHead(300, 200, 16, 0), "image/png", 300, 200, 16, 0},
        {"PNG RGB", pngHead(640, 480, 8, 2), "image/png", 640, 480, 24, 0},
        {"PNG RGB 16-bit", pngHead(1, 2, 16, 2), "image/png", 1, 2, 48, 0},
        {"PNG palette after an ancillary chunk",
         cat({pngHead(500, 500, 4, 3), pngChunk("gAMA", {0, 0, 0xB1, 0x8F}), palette(5)}), "image/png", 500, 500, 4, 5},
        {"PNG palette 8-bit", cat({pngHead(32, 32, 8, 3), palette(256)}), "image/png", 32, 32, 8, 256},
        {"PNG grey and alpha", pngHead(7, 7, 8, 4), "image/png", 7, 7, 16, 0},
        {"PNG RGBA", pngHead(0x7FFFFFFF, 1, 8, 6), "image/png", 0x7FFFFFFF, 1, 32, 0},
        {"PNG RGBA 16-bit", pngHead(3, 3, 16, 6), "image/png", 3, 3, 64, 0},
        {"JPEG baseline behind APP segments, tables and fill bytes",
         cat({kSoi, kJfif, kExif, fill, kQuantTable, kHuffmanTable, fill, jpegFrame(0xC0, 8, 640, 480, 3)}),
         "image/jpeg", 640, 480, 24, 0},
        {"JPEG progressive grey behind standalone markers",
         cat({kSoi, {0xFF, 0x01, 0xFF, 0xD3}, kJfif, jpegFrame(0xC2, 8, 100, 50, 1)}), "image/jpeg", 100, 50, 8, 0},
        {"JPEG extended 12-bit CMYK", cat({kSoi, jpegFrame(0xC1, 12, 65535, 65535, 4)}), "image/jpeg", 65535, 65535, 48,
         0},
        {"JPEG lossless arithmetic", cat({kSoi, kExif, jpegFrame(0xCF, 16, 8, 8, 1)}), "image/jpeg", 8, 8, 16, 0},
        {"GIF89a with a full global table", gif("GIF89a", 320, 240, 0xF7), "image/gif", 320, 240, 8, 256},
        // The colour resolution (8 bits here) says what the palette's entries could hold, not
        // how many bits index them.
        {"GIF87a with a four-colour table", gif("GIF87a", 16, 16, 0xF1), "image/gif", 16, 16, 2, 4},
        {"GIF89a without a global table", gif("GIF89a", 65535, 1, 0x70), "image/gif", 65535, 1, 8, 0},
        {"BMP core header", bmpCore(300, 200, 8), "image/bmp", 300, 200, 8, 256},
        {"BMP info header", bmpInfo(640, 480, 24, 0), "image/bmp", 640, 480, 24, 0},
        {"BMP top-down", bmpInfo(640, -480, 32, 0), "image/bmp", 640, 480, 32, 0},
        {"BMP top-down at the most negative height", bmpInfo(1, INT32_MIN, 24, 0), "image/bmp", 1, 0x80000000u, 24, 0},
        {"BMP 4-bit with ten colours used", bmpInfo(10, 10, 4, 10), "image/bmp", 10, 10, 4, 10},
        {"BMP 1-bit counting more colours than it can index", bmpInfo(10, 10, 1, 300), "image/bmp", 10, 10, 1, 2},
    };
}

// The bytes needed to know a format by its start: the PNG signature, "GIF89a" or "GIF87a", and two
// bytes for JPEG's FF D8 and BMP's "BM". Shorter prefixes are not expected to name a format.
size_t signatureLength(const std::string& mime) {
    if (mime == "image/png") return 8;
    if (mime == "image/gif") return 6;
    return 2;
}

}  // namespace

TEST(PictureBlock, ImageHeaders) {
    for (const ImageCase& c : soundImages()) {
        SCOPED_TRACE(c.what);
        const picture::ImageFacts facts = picture::readImageFacts(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(facts.problem, "");
        EXPECT_EQ(facts.mime, c.mime);
        EXPECT_EQ(facts.width, c.width);
        EXPECT_EQ(facts.height, c.height);
        EXPECT_EQ(facts.depth, c.depth);
        EXPECT_EQ(facts.colours, c.colours);

        // Cut anywhere after its signature, the header is still known by its format.
        for (size_t length = signatureLength(c.mime); length < c.bytes.size(); ++length) {
            const picture::ImageFacts cut = picture::readImageFacts(c.bytes.data(), length);
            ASSERT_EQ(cut.problem, kHeaderCutShort) << length << " bytes";
            EXPECT_EQ(cut.mime, c.mime);
            EXPECT_EQ(cut.width + cut.height + cut.depth + cut.colours, 0u);
        }
    }
}

TEST(PictureBlock, ImpossibleImageHeaders) {
    // Works on a copy: sets one byte and returns the changed bytes. Offset 12 is the first letter
    // of the first chunk's type (8 signature bytes and a 4-byte length), so 'J' makes it something
    // other than IHDR.
    auto withByte = [](Bytes bytes, size_t at, uint8_t value) {
        bytes[at] = value;
        return bytes;
    };
    // Zero width or height is reported apart from damage; a PNG width of 0x80000000 is over the
    // 2^31 - 1 PNG allows and counts as damage; five palette entries are more than 2 bits can
    // index.
    const struct {
        const char* what;
        Bytes bytes;
        const char* mime;
        const char* problem;
    } cases[] = {
        {"PNG width 0", pngHead(0, 10, 8, 2), "image/png", kNoSize},
        {"PNG height 0", pngHead(10, 0, 8, 6), "image/png", kNoSize},
        {"PNG width beyond 2^31 - 1", pngHead(0x80000000u, 10, 8, 2), "image/png", kHeaderDamaged},
        {"PNG colour type 5", pngHead(10, 10, 8, 5), "image/png", kHeaderDamaged},
        {"PNG RGB at 4 bits", pngHead(10, 10, 4, 2), "image/png", kHeaderDamaged},
        {"PNG bit depth 255", pngHead(10, 10, 255, 0), "image/png", kHeaderDamaged},
        {"PNG starting with another chunk", withByte(pngHead(1, 1, 8, 2), 12, 'J'), "image/png", kHeaderDamaged},
        {"PNG palette after the image data", cat({pngHead(8, 8, 8, 3), pngChunk("IDAT", {0}), palette(4)}), "image/png",
         kHeaderDamaged},
        {"PNG palette larger than its bits index", cat({pngHead(8, 8, 2, 3), palette(5)}), "image/png", kHeaderDamaged},
        {"PNG palette of two bytes", cat({pngHead(8, 8, 8, 3), pngChunk("PLTE", {1, 2})}), "image/png", kHeaderDamaged},
        {"JPEG scan before a frame", cat({kSoi, kJfif, jpegSegment(0xDA, {1, 1, 0, 0, 63, 0})}), "image/jpeg",
         kHeaderDamaged},
        {"JPEG end before a frame", cat({kSoi, kJfif, {0xFF, 0xD9}, jpegFrame(0xC0, 8, 1, 1, 1)}), "image/jpeg",
         kHeaderDamaged},
        {"JPEG stray byte between segments", cat({kSoi, kJfif, {0x00}, jpegFrame(0xC0, 8, 1, 1, 1)}), "image/jpeg",
         kHeaderDamaged},
        {"JPEG segment length 1", cat({kSoi, {0xFF, 0xE0, 0x00, 0x01}, jpegFrame(0xC0, 8, 1, 1, 1)}), "image/jpeg",
         kHeaderDamaged},
        {"JPEG frame height 0", cat({kSoi, jpegFrame(0xC0, 8, 100, 0, 3)}), "image/jpeg", kNoSize},
        {"JPEG frame of no components", cat({kSoi, jpegFrame(0xC0, 8, 1, 1, 0)}), "image/jpeg", kHeaderDamaged},
        {"GIF width 0", gif("GIF89a", 0, 10, 0), "image/gif", kNoSize},
        {"BMP header of 20 bytes", bmpInfo(10, 10, 24, 0, 20), "image/bmp", kHeaderDamaged},
        {"BMP negative width", bmpInfo(-10, 10, 24, 0), "image/bmp", kHeaderDamaged},
        {"BMP 3 bits per pixel", bmpInfo(10, 10, 3, 0), "image/bmp", kHeaderDamaged},
        {"BMP core header at 32 bits", bmpCore(10, 10, 32), "image/bmp", kHeaderDamaged},
        {"BMP height 0", bmpInfo(10, 0, 24, 0), "image/bmp", kNoSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const picture::ImageFacts facts = picture::readImageFacts(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(facts.mime, c.mime);
        EXPECT_EQ(facts.problem, c.problem);
        // A refused header still names its format but reports no numbers.
        EXPECT_EQ(facts.width + facts.height + facts.depth + facts.colours, 0u);
    }
}

TEST(PictureBlock, UnknownImageData) {
    // None of these carries a signature of the four formats: empty, plain text, four of PNG's
    // eight signature bytes, one byte, "GIF88a", a RIFF WebP header and a lone 'B'.
    const Bytes cases[] = {
        {},
        {'h', 'e', 'l', 'l', 'o'},
        {0x89, 'P', 'N', 'G'},
        {0xFF},
        {'G', 'I', 'F', '8', '8', 'a', 1, 0, 1, 0, 0, 0, 0},
        {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'},
        {'B'},
    };
    for (const Bytes& bytes : cases) {
        const picture::ImageFacts facts = picture::readImageFacts(bytes.data(), bytes.size());
        EXPECT_EQ(facts.mime, "") << testing::PrintToString(bytes);
        // Content of an unknown format is not a problem: the MIME type and the problem both stay
        // empty.
        EXPECT_EQ(facts.problem, "");
    }
}

TEST(PictureBlock, LegacyCoverArt) {
    const Bytes png = tinyPng();
    const Bytes gif16 = gif("GIF87a", 16, 16, 0xF1);
    // 20 bytes end after IHDR's width field: 8 of signature, 4 of length, 4 of type and 4 of
    // width.
    const Bytes cutPng(png.begin(), png.begin() + 20);
    auto base64 = [](const Bytes& b) { return picture::encodeBase64(b.data(), b.size()); };
    // A cut PNG still loads with its format known and its numbers zero, whereas damaged base64,
    // empty text or a MIME type that is not printable ASCII refuses the comment.
    const struct {
        const char* what;
        std::string coverArt;
        std::string mime;
        const char* problem;
        Bytes data;
        const char* pictureMime;
        uint32_t width, height, depth, colours;
    } cases[] = {
        {"GIF with its MIME type", base64(gif16), "image/gif", "", gif16, "image/gif", 16, 16, 2, 4},
        {"PNG without a MIME type", base64(png), "", "", png, "image/png", 64, 64, 32, 0},
        // The comment's MIME type is kept even where the content says otherwise.
        {"PNG named a JPEG", base64(png), "image/jpeg", "", png, "image/jpeg", 64, 64, 32, 0},
        {"unknown content", base64({'h', 'i'}), "", "", {'h', 'i'}, "", 0, 0, 0, 0},
        {"cut PNG", base64(cutPng), "", "", cutPng, "image/png", 0, 0, 0, 0},
        {"broken base64", "iVBORw0KGgo=\n", "", "base64 text is damaged", {}, "", 0, 0, 0, 0},
        {"empty", "", "image/png", "cover art holds no image", {}, "", 0, 0, 0, 0},
        {"MIME type with a line break", base64(png), "image/png\r\n", "picture MIME type is not printable ASCII",
         {}, "", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Picture p = sentinel();
        EXPECT_EQ(picture::pictureFromLegacyComment(c.coverArt, c.mime, p), c.problem);
        // A non-empty problem means refusal, and a refusal must leave the sentinel as it was.
        if (*c.problem) {
            EXPECT_EQ(p, sentinel());
            continue;
        }
        // A legacy comment carries neither type nor description, so it becomes a front cover with
        // an empty description.
        EXPECT_EQ(p.type, picture::kFrontCover);
        EXPECT_EQ(p.description, "");
        EXPECT_EQ(p.data, c.data);
        EXPECT_EQ(p.mime, c.pictureMime);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.depth, c.depth);
        EXPECT_EQ(p.colours, c.colours);
        // What a legacy comment held can always be stored as a block.
        EXPECT_EQ(picture::checkPicture(p), "");
    }
}

TEST(PictureBlock, CommentKinds) {
    // Names match without regard to ASCII case and only when they are the whole of the text before
    // the first '='; a value may itself hold '='.
    const struct {
        const char* comment;
        CommentKind kind;
    } cases[] = {
        {"METADATA_BLOCK_PICTURE=AAAA", CommentKind::BlockPicture},
        {"metadata_block_picture=", CommentKind::BlockPicture},
        {"Metadata_Block_Picture=a=b", CommentKind::BlockPicture},
        {"COVERART=/9j/", CommentKind::LegacyCoverArt},
        {"CoverArt=", CommentKind::LegacyCoverArt},
        {"coverartmime=image/png", CommentKind::LegacyCoverArtMime},
        {"COVERARTMIME=", CommentKind::LegacyCoverArtMime},
        // The name must be whole and alone before the first "=".
        {"METADATA_BLOCK_PICTURE", CommentKind::Other},
        {"COVERART", CommentKind::Other},
        {"COVERAR=", CommentKind::Other},
        {"COVERART_MIME=image/png", CommentKind::Other},
        {"COVERART =x", CommentKind::Other},
        {" COVERART=x", CommentKind::Other},
        {"TITLE=COVERART=x", CommentKind::Other},
        {"=COVERART", CommentKind::Other},
        {"", CommentKind::Other},
        // Only ASCII letters fold: a dotless i is not an I.
        {"metadata_block_p\304\261cture=x", CommentKind::Other},
    };
    for (const auto& c : cases) {
        // The comment is streamed so a failing case shows which text was misclassified.
        EXPECT_EQ(picture::kindOf(c.comment), c.kind) << c.comment;
    }
}
