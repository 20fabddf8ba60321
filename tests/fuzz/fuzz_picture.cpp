// libFuzzer target for the picture unit: the same bytes are taken as base64 text, as a picture
// block, as an image whose header is read, as the value of a METADATA_BLOCK_PICTURE comment and
// of a COVERART comment, and as an image carried in a COVERART comment.
//
// Besides the sanitizers, the checks are: whatever is refused leaves its output as it was (a
// picture untouched, decoded bytes empty); whatever is taken builds again, and reads back as the
// same picture; a block that parses builds to exactly its own bytes; base64 decoding honours its
// cap and agrees with encoding; and image facts are either sound (a width and a height) or only
// a format with a reason, and never change when bytes follow a sound header.
//
// Run with the argument --make-seeds DIR, it writes small images of the four formats, a picture
// block holding one, and the base64 texts of a block and of an image for the corpus.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "picture/PictureBlock.h"
#include "tests/fuzz/FuzzSeeds.h"

namespace {

using picture::Picture;
using Bytes = std::vector<uint8_t>;

void check(bool condition) {
    if (!condition) std::abort();
}

Picture sentinel() {
    Picture p;
    p.type = 99;
    p.mime = "sentinel";
    p.data = {1};
    return p;
}

// The value part of a comment that blockComment built.
std::string_view valueOf(const std::string& comment) {
    const size_t equals = comment.find('=');
    check(equals != std::string::npos);
    return std::string_view(comment).substr(equals + 1);
}

// A picture that was taken must build, and its comment must read back as the same picture.
void checkRebuilds(const Picture& picture) {
    check(picture::checkPicture(picture).empty());
    const Bytes block = picture::buildBlock(picture);
    check(!block.empty());
    Picture back;
    check(picture::parseBlock(block.data(), block.size(), back).empty());
    check(back == picture);
    const std::string comment = picture::blockComment(picture);
    check(picture::kindOf(comment) == picture::CommentKind::BlockPicture);
    Picture fromComment;
    check(picture::pictureFromBlockComment(valueOf(comment), fromComment).empty());
    check(fromComment == picture);
}

void checkBase64(std::string_view text) {
    Bytes bytes = {7};
    const picture::Problem problem = picture::decodeBase64(text, bytes);
    if (!problem.empty()) {
        check(bytes.empty());
        return;
    }
    check(bytes.size() <= text.size() / 4 * 3);
    const std::string again = picture::encodeBase64(bytes.data(), bytes.size());
    check(again.size() == text.size());
    Bytes back;
    check(picture::decodeBase64(again, back).empty() && back == bytes);

    // A smaller cap takes the same bytes or refuses them as too large.
    const size_t cap = text.size() % 13;
    Bytes capped;
    const picture::Problem cappedProblem = picture::decodeBase64(text, capped, cap);
    if (bytes.size() <= cap) {
        check(cappedProblem.empty() && capped == bytes);
    } else {
        check(cappedProblem == "too large" && capped.empty());
    }
}

void checkBlock(const uint8_t* data, size_t size) {
    Picture picture = sentinel();
    if (!picture::parseBlock(data, size, picture).empty()) {
        check(picture == sentinel());
        return;
    }
    check(picture::buildBlock(picture) == Bytes(data, data + size));
    checkRebuilds(picture);
}

void checkImage(const uint8_t* data, size_t size) {
    const picture::ImageFacts facts = picture::readImageFacts(data, size);
    const uint32_t numbers = facts.width | facts.height | facts.depth | facts.colours;
    if (facts.mime.empty()) {
        check(facts.problem.empty() && numbers == 0);
        return;
    }
    if (!facts.problem.empty()) {
        check(numbers == 0);
        return;
    }
    check(facts.width != 0 && facts.height != 0);
    // A sound header is read to its end and no further.
    Bytes longer(data, data + size);
    longer.insert(longer.end(), {0xFF, 0x00, 0xFF, 0xD9});
    const picture::ImageFacts again = picture::readImageFacts(longer.data(), longer.size());
    check(again.mime == facts.mime && again.problem.empty() && again.width == facts.width &&
          again.height == facts.height && again.depth == facts.depth && again.colours == facts.colours);
}

void checkBlockComment(std::string_view text) {
    Picture picture = sentinel();
    if (!picture::pictureFromBlockComment(text, picture).empty()) {
        check(picture == sentinel());
        return;
    }
    checkRebuilds(picture);
}

void checkLegacy(std::string_view text, const uint8_t* data, size_t size) {
    // The bytes as the text of a COVERART comment.
    Picture picture = sentinel();
    if (picture::pictureFromLegacyComment(text, "", picture).empty()) {
        const picture::ImageFacts facts = picture::readImageFacts(picture.data.data(), picture.data.size());
        check(picture.mime == facts.mime && picture.width == facts.width && picture.height == facts.height);
        checkRebuilds(picture);
    } else {
        check(picture == sentinel());
    }

    // The bytes as the image a COVERART comment carries, the input's text as its COVERARTMIME.
    const std::string coverArt = picture::encodeBase64(data, size);
    Picture carried = sentinel();
    const picture::Problem problem = picture::pictureFromLegacyComment(coverArt, "", carried);
    check(problem.empty() == (size != 0));
    if (size == 0) return;
    const picture::ImageFacts facts = picture::readImageFacts(data, size);
    check(carried.data == Bytes(data, data + size) && carried.mime == facts.mime && carried.width == facts.width &&
          carried.height == facts.height && carried.depth == facts.depth && carried.colours == facts.colours);
    checkRebuilds(carried);

    Picture named = sentinel();
    if (picture::pictureFromLegacyComment(coverArt, text, named).empty()) {
        check(text.empty() ? named.mime == facts.mime : named.mime == text);
        checkRebuilds(named);
    } else {
        check(named == sentinel());
    }
}

// --- seeds ---

void putBe32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void putBytes(Bytes& out, std::initializer_list<int> bytes) {
    for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
}
void putText(Bytes& out, const char* text) { out.insert(out.end(), text, text + std::strlen(text)); }

// Chunks with a zero check value: the reader does not verify it.
void pngChunk(Bytes& out, const char* type, const Bytes& data) {
    putBe32(out, static_cast<uint32_t>(data.size()));
    putText(out, type);
    out.insert(out.end(), data.begin(), data.end());
    putBe32(out, 0);
}

Bytes png(int colourType, int paletteEntries) {
    Bytes out;
    putBytes(out, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
    Bytes ihdr;
    putBe32(ihdr, 64);
    putBe32(ihdr, 48);
    putBytes(ihdr, {8, colourType, 0, 0, 0});
    pngChunk(out, "IHDR", ihdr);
    pngChunk(out, "gAMA", {0, 0, 0xB1, 0x8F});
    if (paletteEntries > 0) pngChunk(out, "PLTE", Bytes(static_cast<size_t>(paletteEntries) * 3, 0x80));
    pngChunk(out, "IDAT", {0x78, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    pngChunk(out, "IEND", {});
    return out;
}

Bytes jpeg(int frameMarker) {
    Bytes out;
    putBytes(out, {0xFF, 0xD8});
    putBytes(out, {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    putBytes(out, {0xFF, 0xDB, 0x00, 0x06, 0, 1, 2, 3});
    putBytes(out, {0xFF, 0xC4, 0x00, 0x05, 0, 1, 1});
    putBytes(out, {0xFF, 0xFF, frameMarker, 0x00, 0x11, 8, 0x01, 0xE0, 0x02, 0x80, 3});
    putBytes(out, {1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
    putBytes(out, {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0, 0, 63, 0, 0x12, 0x34, 0xFF, 0xD9});
    return out;
}

Bytes gif(const char* version, int packed) {
    Bytes out;
    putText(out, version);
    putBytes(out, {40, 0, 30, 0, packed, 0, 0});
    if (packed & 0x80) out.insert(out.end(), size_t{3} << ((packed & 7) + 1), 0x20);
    putBytes(out, {0x2C, 0, 0, 0, 0, 40, 0, 30, 0, 0, 2, 2, 0x44, 0x01, 0, 0x3B});
    return out;
}

Bytes bmp(uint32_t headerSize, int bits) {
    Bytes out;
    putBytes(out, {'B', 'M', 0x80, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0, static_cast<int>(headerSize), 0, 0, 0});
    if (headerSize == 12) {
        putBytes(out, {8, 0, 4, 0, 1, 0, bits, 0});
    } else {
        // Eight pixels wide, four rows stored top-down (a height of -4).
        putBytes(out, {8, 0, 0, 0, 0xFC, 0xFF, 0xFF, 0xFF, 1, 0, bits, 0});
        // Compression, image size and resolution, then two colours used.
        out.insert(out.end(), 16, 0);
        putBytes(out, {2, 0, 0, 0, 0, 0, 0, 0});
    }
    out.insert(out.end(), 16, 0x55);
    return out;
}

Bytes block(const Bytes& image) {
    Bytes out;
    putBe32(out, 3);
    putBe32(out, 9);
    putText(out, "image/png");
    putBe32(out, 5);
    putText(out, "Cover");
    for (uint32_t field : {64u, 48u, 24u, 0u}) putBe32(out, field);
    putBe32(out, static_cast<uint32_t>(image.size()));
    out.insert(out.end(), image.begin(), image.end());
    return out;
}

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

int makeSeeds(const char* folder) {
    const Bytes cover = png(2, 0);
    const Bytes photo = jpeg(0xC0);
    const Bytes blockBytes = block(cover);
    const struct {
        const char* name;
        Bytes bytes;
    } seeds[] = {
        {"rgb.png", cover},
        {"palette.png", png(3, 16)},
        {"baseline.jpg", photo},
        {"progressive.jpg", jpeg(0xC2)},
        {"table.gif", gif("GIF89a", 0xF3)},
        {"no_table.gif", gif("GIF87a", 0x70)},
        {"core.bmp", bmp(12, 8)},
        {"info.bmp", bmp(40, 1)},
        {"block", blockBytes},
        {"block_comment_value", textBytes(picture::encodeBase64(blockBytes.data(), blockBytes.size()))},
        {"coverart_value", textBytes(picture::encodeBase64(photo.data(), photo.size()))},
        {"mime", textBytes("image/jpeg")},
    };
    for (const auto& seed : seeds) {
        if (!writeSeed(folder, seed.name, seed.bytes.data(), seed.bytes.size())) return 1;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    makeSeedsWhenAsked(*argc, *argv, makeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkBase64(text);
    checkBlock(data, size);
    checkImage(data, size);
    checkBlockComment(text);
    checkLegacy(text, data, size);
    picture::kindOf(text);
    if (size >= 4) picture::typeName((uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (data[2] << 8) | data[3]);
    return 0;
}
