// The picture pane's decoder against the system's own decoders: GDI+ by default, OLE's picture
// loader alone as on a system without GDI+, and the caps that keep large pictures from being
// decoded at all.
#include "dialogs/PictureDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "picture/PictureBlock.h"

namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A PNG of one colour, stored (zlib without compression), with correct checksums.
std::vector<uint8_t> png(uint32_t width, uint32_t height) {
    auto crc = [](const uint8_t* p, size_t n) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return ~c;
    };
    auto chunk = [&](std::vector<uint8_t>& out, const char* kind, const std::vector<uint8_t>& data) {
        put32(out, static_cast<uint32_t>(data.size()));
        std::vector<uint8_t> body(kind, kind + 4);
        body.insert(body.end(), data.begin(), data.end());
        out.insert(out.end(), body.begin(), body.end());
        put32(out, crc(body.data(), body.size()));
    };
    std::vector<uint8_t> raw;
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);
        for (uint32_t x = 0; x < width; ++x) raw.insert(raw.end(), {200, 40, 40});
    }
    // zlib: a header, stored blocks of at most 65535 bytes, then the Adler-32 of the data.
    std::vector<uint8_t> z = {0x78, 0x01};
    for (size_t at = 0; at < raw.size() || at == 0;) {
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        const bool last = at + n == raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + n));
        at += n;
        if (last) break;
    }
    uint32_t a = 1, b = 0;
    for (uint8_t v : raw) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    put32(z, (b << 16) | a);
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> header;
    put32(header, width);
    put32(header, height);
    header.insert(header.end(), {8, 2, 0, 0, 0});
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", {});
    return out;
}

// A baseline grey JPEG of one flat level: each 8 x 8 block is its DC value (a difference of 0
// after the first) and an end of block, with Huffman tables of just those codes.
std::vector<uint8_t> jpeg(uint16_t width, uint16_t height) {
    const int blocks = ((width + 7) / 8) * ((height + 7) / 8);
    const int dc = (200 - 128) * 8;  // 576: category 10
    std::string bits = "10";
    for (int bit = 9; bit >= 0; --bit) bits += ((dc >> bit) & 1) ? '1' : '0';
    bits += "0";
    for (int i = 1; i < blocks; ++i) bits += "00";
    while (bits.size() % 8) bits += '1';
    std::vector<uint8_t> out = {0xFF, 0xD8};
    auto segment = [&](uint8_t marker, const std::vector<uint8_t>& data) {
        out.insert(out.end(), {0xFF, marker, static_cast<uint8_t>((data.size() + 2) >> 8), static_cast<uint8_t>(data.size() + 2)});
        out.insert(out.end(), data.begin(), data.end());
    };
    std::vector<uint8_t> quant(65, 1);
    quant[0] = 0;
    segment(0xDB, quant);
    segment(0xC0, {8, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height), static_cast<uint8_t>(width >> 8),
                   static_cast<uint8_t>(width), 1, 1, 0x11, 0});
    std::vector<uint8_t> dcTable = {0x00, 1, 1};
    dcTable.resize(17, 0);
    dcTable.insert(dcTable.end(), {0, 10});
    segment(0xC4, dcTable);
    std::vector<uint8_t> acTable = {0x10, 1};
    acTable.resize(17, 0);
    acTable.push_back(0);
    segment(0xC4, acTable);
    segment(0xDA, {1, 1, 0x00, 0, 63, 0});
    for (size_t i = 0; i < bits.size(); i += 8) {
        const auto byte = static_cast<uint8_t>(std::stoi(bits.substr(i, 8), nullptr, 2));
        out.push_back(byte);
        if (byte == 0xFF) out.push_back(0);
    }
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

class PictureDecoderTest : public ::testing::Test {
protected:
    void TearDown() override { choosePictureDecoders(PictureDecoders::Best); }
};

TEST_F(PictureDecoderTest, DecodesWithTheSystemAndFitsTheBox) {
    const COLORREF grey = RGB(240, 240, 240);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t width, height;
        int fittedWidth, fittedHeight;
    };
    const std::vector<Case> cases = {
        {"a wide PNG fills the box's width", png(120, 60), 120, 60, 100, 50},
        {"a tall JPEG fills its height", jpeg(16, 48), 16, 48, 33, 100},
        {"a small picture grows to fit", png(10, 10), 10, 10, 100, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ShownPicture shown = decodePictureForView(c.bytes.data(), c.bytes.size(), 100, 100, grey);
        EXPECT_EQ(shown.problem, "");
        EXPECT_NE(shown.bitmap.get(), nullptr);
        EXPECT_EQ(shown.imageWidth, c.width);
        EXPECT_EQ(shown.imageHeight, c.height);
        EXPECT_EQ(shown.width, c.fittedWidth);
        EXPECT_EQ(shown.height, c.fittedHeight);
    }
}

// Without GDI+ the OLE picture loader reads JPEG (and GIF and BMP) but not PNG, and says so.
TEST_F(PictureDecoderTest, WithoutGdiPlusJpegShowsAndPngSaysWhyNot) {
    choosePictureDecoders(PictureDecoders::OleOnly);
    const std::vector<uint8_t> photo = jpeg(40, 24);
    const ShownPicture shown = decodePictureForView(photo.data(), photo.size(), 80, 80, RGB(0, 0, 0));
    EXPECT_EQ(shown.problem, "");
    EXPECT_EQ(shown.imageWidth, 40u);
    EXPECT_EQ(shown.imageHeight, 24u);
    EXPECT_EQ(shown.width, 80);
    EXPECT_EQ(shown.height, 48);
    const std::vector<uint8_t> drawing = png(8, 8);
    EXPECT_EQ(decodePictureForView(drawing.data(), drawing.size(), 80, 80, 0).problem, "this system cannot show PNG pictures");
}

// What is not decoded at all: too many bytes, too many pixels by the header's own word, data
// that is no picture, and a header that lies about its size.
TEST_F(PictureDecoderTest, CapsAndLiesAreRefusedBeforeDecoding) {
    std::vector<uint8_t> huge = png(8, 8);
    huge.resize(kMaxShownPictureBytes + 1, 0);
    EXPECT_EQ(decodePictureForView(huge.data(), huge.size(), 50, 50, 0).problem, "too large");
    std::vector<uint8_t> wide = png(8, 8);
    wide[16] = 0;
    wide[17] = 0;
    wide[18] = 0xEA;
    wide[19] = 0x60;  // 60,000
    wide[20] = 0;
    wide[21] = 0;
    wide[22] = 0xEA;
    wide[23] = 0x60;
    EXPECT_EQ(decodePictureForView(wide.data(), wide.size(), 50, 50, 0).problem, "too many pixels");
    const std::string text = "not a picture at all";
    EXPECT_EQ(decodePictureForView(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 50, 50, 0).problem,
              "not a JPEG, PNG, GIF or BMP picture");
    std::vector<uint8_t> cut = jpeg(16, 16);
    cut.resize(30);  // before its frame header
    EXPECT_EQ(decodePictureForView(cut.data(), cut.size(), 50, 50, 0).problem, "image header is cut short");
}

}  // namespace
