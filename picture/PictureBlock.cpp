// Every read here is checked against the bytes left before it is made, with lengths compared in
// 64 bits so that a field near 2^32 cannot wrap on the 32-bit build; nothing is allocated from a
// length that has not been checked against the input and the caps of PictureBlock.h.
#include "picture/PictureBlock.h"

#include <array>
#include <utility>

#include "util/Utf8.h"

namespace picture {

namespace {

const char kDamagedBase64[] = "base64 text is damaged";
const char kTooLarge[] = "too large";
const char kBlockCutShort[] = "picture block is cut short";
const char kBytesAfterImage[] = "picture block has bytes after its image";
const char kNoImage[] = "picture block holds no image";
const char kNoCoverArt[] = "cover art holds no image";
const char kMimeTooLong[] = "picture MIME type is too long";
const char kMimeNotText[] = "picture MIME type is not printable ASCII";
const char kDescriptionTooLong[] = "picture description is too long";
const char kDescriptionNotUtf8[] = "picture description is not UTF-8";
const char kHeaderCutShort[] = "image header is cut short";
const char kHeaderDamaged[] = "image header is damaged";
const char kNoSize[] = "image has no width or height";

const char kBlockPictureName[] = "METADATA_BLOCK_PICTURE";
const char kCoverArtName[] = "COVERART";
const char kCoverArtMimeName[] = "COVERARTMIME";

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kNotBase64 = 0xFF;

constexpr std::array<uint8_t, 256> makeBase64Values() {
    std::array<uint8_t, 256> values{};
    for (uint8_t& value : values) value = kNotBase64;
    for (uint8_t i = 0; i < 64; ++i) values[static_cast<uint8_t>(kBase64Alphabet[i])] = i;
    return values;
}
constexpr std::array<uint8_t, 256> kBase64Values = makeBase64Values();

// The fixed 32-bit fields of a block: type, the two text lengths, width, height, depth, colours
// and the data length.
constexpr size_t kBlockFieldCount = 8;

uint32_t readBe32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t readBe16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t readLe16(const uint8_t* p) { return p[0] | (uint32_t{p[1]} << 8); }
uint32_t readLe32(const uint8_t* p) {
    return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void putBe32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool sameNameAscii(std::string_view name, std::string_view upperName) {
    if (name.size() != upperName.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (upperAscii(name[i]) != upperName[i]) return false;
    }
    return true;
}

Problem checkMime(std::string_view mime) {
    if (mime.size() > kMaxMimeBytes) return kMimeTooLong;
    for (char c : mime) {
        if (c < 0x20 || c > 0x7E) return kMimeNotText;
    }
    return {};
}

Problem checkDescription(std::string_view description) {
    if (description.size() > kMaxDescriptionBytes) return kDescriptionTooLong;
    const auto* bytes = reinterpret_cast<const unsigned char*>(description.data());
    // The cap above keeps the count within the codec's 32-bit lengths.
    const auto count = static_cast<uint32_t>(description.size());
    for (uint32_t at = 0; at < count;) {
        const Utf8Sequence sequence = utf8DecodeOne(bytes + at, count - at);
        if (!sequence.wellFormed) return kDescriptionNotUtf8;
        at += sequence.length;
    }
    return {};
}

// Reads a block front to back; each call says whether the bytes it wanted were there.
class BlockReader {
public:
    BlockReader(const uint8_t* bytes, size_t count) : bytes_(bytes), count_(count) {}

    uint64_t left() const { return count_ - at_; }

    bool readU32(uint32_t& value) {
        if (left() < 4) return false;
        value = readBe32(bytes_ + at_);
        at_ += 4;
        return true;
    }

    // The next `length` bytes as text, when that many are left.
    bool readText(uint32_t length, std::string_view& text) {
        if (uint64_t{length} > left()) return false;
        text = std::string_view(reinterpret_cast<const char*>(bytes_ + at_), length);
        at_ += length;
        return true;
    }

    const uint8_t* here() const { return bytes_ + at_; }

private:
    const uint8_t* bytes_;
    size_t count_;
    size_t at_ = 0;
};

// --- image headers ---

const char kPngMime[] = "image/png";
const char kJpegMime[] = "image/jpeg";
const char kGifMime[] = "image/gif";
const char kBmpMime[] = "image/bmp";

constexpr uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// Signature, IHDR's length and type, its 13 bytes and its check value.
constexpr size_t kPngHeaderEnd = 8 + 8 + 13 + 4;
constexpr uint32_t kPngLargestSide = 0x7FFFFFFF;
constexpr size_t kGifScreenEnd = 13;
constexpr size_t kBmpFileHeader = 14;
constexpr uint32_t kBmpCoreHeader = 12;
constexpr uint32_t kBmpInfoHeader = 40;

bool startsWith(const uint8_t* bytes, size_t count, const void* prefix, size_t length) {
    if (count < length) return false;
    const auto* p = static_cast<const uint8_t*>(prefix);
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] != p[i]) return false;
    }
    return true;
}

// Whether `count` bytes hold `length` more from `at`, without `at + length` wrapping.
bool has(size_t count, size_t at, uint64_t length) { return at <= count && length <= uint64_t{count - at}; }

// Ends a reading with a problem: the format stays known, the numbers go.
ImageFacts& fail(ImageFacts& facts, const char* problem) {
    facts.width = facts.height = facts.depth = facts.colours = 0;
    facts.problem = problem;
    return facts;
}

ImageFacts& checkSize(ImageFacts& facts) {
    if (facts.width == 0 || facts.height == 0) return fail(facts, kNoSize);
    return facts;
}

bool isChunk(const uint8_t* type, const char* name) {
    return type[0] == name[0] && type[1] == name[1] && type[2] == name[2] && type[3] == name[3];
}

// The bits per sample a PNG colour type allows (as a mask of 1 << bit depth) and its samples
// per pixel; 0 samples for a colour type that does not exist.
struct PngColourType {
    uint32_t depthMask;
    uint32_t samples;
};
PngColourType pngColourType(uint8_t colourType) {
    constexpr uint32_t k8or16 = (1u << 8) | (1u << 16);
    switch (colourType) {
    case 0:
        return {(1u << 1) | (1u << 2) | (1u << 4) | k8or16, 1};
    case 2:
        return {k8or16, 3};
    case 3:
        return {(1u << 1) | (1u << 2) | (1u << 4) | (1u << 8), 1};
    case 4:
        return {k8or16, 2};
    case 6:
        return {k8or16, 4};
    default:
        return {0, 0};
    }
}

ImageFacts& readPng(const uint8_t* bytes, size_t count, ImageFacts& facts) {
    // The first chunk must be IHDR with its 13 bytes; its check value is not verified, since
    // a picture with a wrong one is the image decoder's business, not a reason to hide its size.
    if (!has(count, 0, 16)) return fail(facts, kHeaderCutShort);
    if (readBe32(bytes + 8) != 13 || !isChunk(bytes + 12, "IHDR")) return fail(facts, kHeaderDamaged);
    if (!has(count, 0, kPngHeaderEnd)) return fail(facts, kHeaderCutShort);
    const uint32_t width = readBe32(bytes + 16);
    const uint32_t height = readBe32(bytes + 20);
    const uint8_t bitDepth = bytes[24];
    const PngColourType colourType = pngColourType(bytes[25]);
    if (width > kPngLargestSide || height > kPngLargestSide || bitDepth > 16 ||
        (colourType.depthMask & (1u << bitDepth)) == 0) {
        return fail(facts, kHeaderDamaged);
    }
    facts.width = width;
    facts.height = height;
    facts.depth = bitDepth * colourType.samples;
    if (bytes[25] != 3) return checkSize(facts);

    // An indexed image has its palette in a PLTE chunk before the first IDAT. Each step of the
    // walk moves on by at least a chunk's 12 bytes of framing, so it ends with the data.
    size_t at = kPngHeaderEnd;
    for (;;) {
        if (!has(count, at, 8)) return fail(facts, kHeaderCutShort);
        const uint32_t length = readBe32(bytes + at);
        const uint8_t* type = bytes + at + 4;
        if (length > kPngLargestSide || isChunk(type, "IDAT") || isChunk(type, "IEND")) {
            return fail(facts, kHeaderDamaged);
        }
        const uint64_t chunkBytes = uint64_t{length} + 12;
        if (!has(count, at, chunkBytes)) return fail(facts, kHeaderCutShort);
        if (isChunk(type, "PLTE")) {
            const uint32_t entries = length / 3;
            if (length % 3 != 0 || entries == 0 || entries > (1u << bitDepth)) return fail(facts, kHeaderDamaged);
            facts.colours = entries;
            return checkSize(facts);
        }
        at += static_cast<size_t>(chunkBytes);
    }
}

bool isJpegFrameMarker(uint8_t marker) {
    // C0-CF start a frame, except DHT (C4), JPG (C8) and DAC (CC), which share the range.
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

ImageFacts& readJpeg(const uint8_t* bytes, size_t count, ImageFacts& facts) {
    // Segments are skipped by their lengths up to the first start of frame. Every pass moves on
    // by at least one byte, so the walk ends with the data.
    size_t at = 2;
    for (;;) {
        if (at >= count) return fail(facts, kHeaderCutShort);
        if (bytes[at] != 0xFF) return fail(facts, kHeaderDamaged);
        // A marker may be preceded by any number of fill bytes.
        while (at < count && bytes[at] == 0xFF) ++at;
        if (at >= count) return fail(facts, kHeaderCutShort);
        const uint8_t marker = bytes[at++];
        // TEM and RSTn stand alone, without a length.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
        // A stuffed zero, another start of image, the end of the image or the start of a scan
        // cannot come before the frame header.
        if (marker == 0x00 || marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return fail(facts, kHeaderDamaged);
        if (!has(count, at, 2)) return fail(facts, kHeaderCutShort);
        const uint32_t length = readBe16(bytes + at);
        if (length < 2) return fail(facts, kHeaderDamaged);
        if (!has(count, at, length)) return fail(facts, kHeaderCutShort);
        if (isJpegFrameMarker(marker)) {
            // Length, precision, height, width, component count, then three bytes per component.
            if (length < 8) return fail(facts, kHeaderDamaged);
            const uint32_t components = bytes[at + 7];
            if (components == 0 || length != 8 + 3 * components) return fail(facts, kHeaderDamaged);
            facts.depth = bytes[at + 2] * components;
            facts.height = readBe16(bytes + at + 3);
            facts.width = readBe16(bytes + at + 5);
            return checkSize(facts);
        }
        at += length;
    }
}

ImageFacts& readGif(const uint8_t* bytes, size_t count, ImageFacts& facts) {
    if (!has(count, 0, kGifScreenEnd)) return fail(facts, kHeaderCutShort);
    facts.width = readLe16(bytes + 6);
    facts.height = readLe16(bytes + 8);
    const uint8_t packed = bytes[10];
    if (packed & 0x80) {
        // With a global colour table, its size gives the bits per pixel of the palette indices.
        const uint32_t bits = (packed & 7u) + 1;
        facts.colours = 1u << bits;
        facts.depth = bits;
        if (!has(count, kGifScreenEnd, uint64_t{facts.colours} * 3)) return fail(facts, kHeaderCutShort);
    } else {
        // Without one, each frame brings its own table of up to 256 colours; the header cannot
        // say how many, so the depth is that of the largest table and the colours stay 0.
        facts.depth = 8;
    }
    return checkSize(facts);
}

bool isBmpBitCount(uint32_t bits, bool infoHeader) {
    // 0 (a JPEG or PNG inside) and 16 and 32 exist only from the info header on.
    switch (bits) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 24:
        return true;
    case 0:
    case 16:
    case 32:
        return infoHeader;
    default:
        return false;
    }
}

ImageFacts& readBmp(const uint8_t* bytes, size_t count, ImageFacts& facts) {
    if (!has(count, 0, kBmpFileHeader + 4)) return fail(facts, kHeaderCutShort);
    const uint32_t headerSize = readLe32(bytes + kBmpFileHeader);
    const uint8_t* header = bytes + kBmpFileHeader;
    uint32_t bits = 0;
    uint32_t coloursUsed = 0;
    if (headerSize == kBmpCoreHeader) {
        if (!has(count, kBmpFileHeader, kBmpCoreHeader)) return fail(facts, kHeaderCutShort);
        facts.width = readLe16(header + 4);
        facts.height = readLe16(header + 6);
        bits = readLe16(header + 10);
        if (!isBmpBitCount(bits, false)) return fail(facts, kHeaderDamaged);
    } else if (headerSize >= kBmpInfoHeader) {
        // The info header and every later one (OS/2's of 64 bytes, versions 4 and 5) start
        // with the same 40 bytes.
        if (!has(count, kBmpFileHeader, kBmpInfoHeader)) return fail(facts, kHeaderCutShort);
        const auto width = static_cast<int32_t>(readLe32(header + 4));
        const auto height = static_cast<int32_t>(readLe32(header + 8));
        if (width < 0) return fail(facts, kHeaderDamaged);
        facts.width = static_cast<uint32_t>(width);
        // A negative height marks rows stored top-down; the magnitude is the height, taken in
        // unsigned arithmetic so that the most negative value has one too.
        facts.height = height < 0 ? 0u - static_cast<uint32_t>(height) : static_cast<uint32_t>(height);
        bits = readLe16(header + 14);
        if (!isBmpBitCount(bits, true)) return fail(facts, kHeaderDamaged);
        coloursUsed = readLe32(header + 32);
    } else {
        return fail(facts, kHeaderDamaged);
    }
    facts.depth = bits;
    if (bits >= 1 && bits <= 8) {
        // An indexed image's palette holds the colours the header counts, or all its bits can
        // index when it counts none; a count beyond that is taken as all of them.
        const uint32_t all = 1u << bits;
        facts.colours = coloursUsed != 0 && coloursUsed < all ? coloursUsed : all;
    }
    return checkSize(facts);
}

}  // namespace

std::string typeName(uint32_t type) {
    static const char* const kNames[kTypeCount] = {
        "Other",
        "File icon",
        "Other file icon",
        "Front cover",
        "Back cover",
        "Leaflet page",
        "Media",
        "Lead artist",
        "Artist",
        "Conductor",
        "Band",
        "Composer",
        "Lyricist",
        "Recording location",
        "During recording",
        "During performance",
        "Screen capture",
        "Bright coloured fish",
        "Illustration",
        "Band logo",
        "Publisher logo",
    };
    if (type < kTypeCount) return kNames[type];
    return "Unknown type " + std::to_string(type);
}

std::string encodeBase64(const uint8_t* bytes, size_t count) {
    std::string text;
    text.reserve(count / 3 * 4 + 4);
    size_t i = 0;
    for (; count - i >= 3; i += 3) {
        const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        text += kBase64Alphabet[(group >> 18) & 63];
        text += kBase64Alphabet[(group >> 12) & 63];
        text += kBase64Alphabet[(group >> 6) & 63];
        text += kBase64Alphabet[group & 63];
    }
    const size_t left = count - i;
    if (left != 0) {
        const uint32_t group = (uint32_t{bytes[i]} << 16) | (left == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
        text += kBase64Alphabet[(group >> 18) & 63];
        text += kBase64Alphabet[(group >> 12) & 63];
        text += left == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

Problem decodeBase64(std::string_view text, std::vector<uint8_t>& bytes, size_t maxBytes) {
    bytes.clear();
    if (text.size() % 4 != 0) return kDamagedBase64;
    size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    // The size is known from the length alone, so the cap is checked before anything is held.
    const size_t size = text.size() / 4 * 3 - padding;
    if (size > maxBytes) return kTooLarge;

    std::vector<uint8_t> decoded;
    decoded.reserve(size);
    const size_t fullGroups = text.size() / 4 - (padding != 0 ? 1 : 0);
    for (size_t group = 0; group < fullGroups; ++group) {
        uint32_t value = 0;
        for (size_t k = 0; k < 4; ++k) {
            const uint8_t digit = kBase64Values[static_cast<uint8_t>(text[group * 4 + k])];
            if (digit == kNotBase64) return kDamagedBase64;
            value = (value << 6) | digit;
        }
        decoded.push_back(static_cast<uint8_t>(value >> 16));
        decoded.push_back(static_cast<uint8_t>(value >> 8));
        decoded.push_back(static_cast<uint8_t>(value));
    }
    if (padding != 0) {
        // The last group: two or three digits, then the padding that was counted above.
        const std::string_view last = text.substr(text.size() - 4);
        const size_t digits = 4 - padding;
        uint32_t value = 0;
        for (size_t k = 0; k < digits; ++k) {
            const uint8_t digit = kBase64Values[static_cast<uint8_t>(last[k])];
            if (digit == kNotBase64) return kDamagedBase64;
            value = (value << 6) | digit;
        }
        decoded.push_back(static_cast<uint8_t>(value >> (digits == 2 ? 4 : 10)));
        if (digits == 3) decoded.push_back(static_cast<uint8_t>(value >> 2));
    }
    bytes = std::move(decoded);
    return {};
}

Problem checkPicture(const Picture& picture) {
    Problem problem = checkMime(picture.mime);
    if (problem.empty()) problem = checkDescription(picture.description);
    if (!problem.empty()) return problem;
    if (picture.data.empty()) return kNoImage;
    if (picture.data.size() > kMaxBlockBytes) return kTooLarge;
    return {};
}

Problem parseBlock(const uint8_t* bytes, size_t count, Picture& picture) {
    BlockReader in(bytes, count);
    Picture read;
    uint32_t length = 0;
    std::string_view text;

    if (!in.readU32(read.type) || !in.readU32(length) || !in.readText(length, text)) return kBlockCutShort;
    if (Problem problem = checkMime(text); !problem.empty()) return problem;
    read.mime.assign(text);

    if (!in.readU32(length) || !in.readText(length, text)) return kBlockCutShort;
    if (Problem problem = checkDescription(text); !problem.empty()) return problem;
    read.description.assign(text);

    if (!in.readU32(read.width) || !in.readU32(read.height) || !in.readU32(read.depth) || !in.readU32(read.colours) ||
        !in.readU32(length)) {
        return kBlockCutShort;
    }
    // The image must end the block exactly. No writer pads a block, so bytes behind the image
    // mean its length is wrong, and then so may be the image.
    if (uint64_t{length} > in.left()) return kBlockCutShort;
    if (length > kMaxBlockBytes) return kTooLarge;
    if (length == 0) return kNoImage;
    if (uint64_t{length} < in.left()) return kBytesAfterImage;
    read.data.assign(in.here(), in.here() + length);

    picture = std::move(read);
    return {};
}

std::vector<uint8_t> buildBlock(const Picture& picture) {
    std::vector<uint8_t> block;
    if (!checkPicture(picture).empty()) return block;
    // The checks above keep every length within 32 bits.
    block.reserve(kBlockFieldCount * 4 + picture.mime.size() + picture.description.size() + picture.data.size());
    putBe32(block, picture.type);
    putBe32(block, static_cast<uint32_t>(picture.mime.size()));
    block.insert(block.end(), picture.mime.begin(), picture.mime.end());
    putBe32(block, static_cast<uint32_t>(picture.description.size()));
    block.insert(block.end(), picture.description.begin(), picture.description.end());
    putBe32(block, picture.width);
    putBe32(block, picture.height);
    putBe32(block, picture.depth);
    putBe32(block, picture.colours);
    putBe32(block, static_cast<uint32_t>(picture.data.size()));
    block.insert(block.end(), picture.data.begin(), picture.data.end());
    return block;
}

CommentKind kindOf(std::string_view comment) {
    const size_t equals = comment.find('=');
    if (equals == std::string_view::npos) return CommentKind::Other;
    return kindOfName(comment.substr(0, equals));
}

CommentKind kindOfName(std::string_view name) {
    if (sameNameAscii(name, kBlockPictureName)) return CommentKind::BlockPicture;
    if (sameNameAscii(name, kCoverArtName)) return CommentKind::LegacyCoverArt;
    if (sameNameAscii(name, kCoverArtMimeName)) return CommentKind::LegacyCoverArtMime;
    return CommentKind::Other;
}

Problem pictureFromBlockComment(std::string_view value, Picture& picture) {
    std::vector<uint8_t> block;
    if (Problem problem = decodeBase64(value, block, kMaxBlockBytes + kMaxBlockFieldBytes); !problem.empty()) {
        return problem;
    }
    return parseBlock(block.data(), block.size(), picture);
}

std::string blockComment(const Picture& picture) {
    const std::vector<uint8_t> block = buildBlock(picture);
    if (block.empty()) return {};
    return std::string(kBlockPictureName) + "=" + encodeBase64(block.data(), block.size());
}

Problem pictureFromLegacyComment(std::string_view coverArt, std::string_view mime, Picture& picture) {
    if (Problem problem = checkMime(mime); !problem.empty()) return problem;
    Picture read;
    if (Problem problem = decodeBase64(coverArt, read.data); !problem.empty()) return problem;
    if (read.data.empty()) return kNoCoverArt;
    const ImageFacts facts = readImageFacts(read.data.data(), read.data.size());
    read.mime = mime.empty() ? facts.mime : std::string(mime);
    read.width = facts.width;
    read.height = facts.height;
    read.depth = facts.depth;
    read.colours = facts.colours;
    picture = std::move(read);
    return {};
}

ImageFacts readImageFacts(const uint8_t* bytes, size_t count) {
    ImageFacts facts;
    if (startsWith(bytes, count, kPngSignature, sizeof kPngSignature)) {
        facts.mime = kPngMime;
        return readPng(bytes, count, facts);
    }
    if (startsWith(bytes, count, "\xFF\xD8", 2)) {
        facts.mime = kJpegMime;
        return readJpeg(bytes, count, facts);
    }
    if (startsWith(bytes, count, "GIF87a", 6) || startsWith(bytes, count, "GIF89a", 6)) {
        facts.mime = kGifMime;
        return readGif(bytes, count, facts);
    }
    if (startsWith(bytes, count, "BM", 2)) {
        facts.mime = kBmpMime;
        return readBmp(bytes, count, facts);
    }
    return facts;
}

}  // namespace picture
