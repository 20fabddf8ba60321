#include "util/Utf8.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::u16string decodeAll(const std::string& bytes) {
    std::vector<char16_t> units(bytes.size() + 1, u'#');
    const uint32_t stored = utf8ToWide(bytes.data(), static_cast<uint32_t>(bytes.size()), units.data(),
                                       static_cast<uint32_t>(units.size()));
    EXPECT_EQ(units[stored], u'\0') << "terminator behind the decoded units";
    return std::u16string(units.data(), stored);
}

struct DecodeCase {
    const char* name;
    std::string bytes;
    std::u16string expected;
};

class Utf8Decoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8Decoding, DecodesUpToTheFirstRefusedSequence) {
    EXPECT_EQ(decodeAll(GetParam().bytes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Decoding,
    testing::Values(
        DecodeCase{"plain", "Ogg Vorbis", u"Ogg Vorbis"},
        DecodeCase{"two_bytes", "caf\xC3\xA9", u"caf\u00E9"},
        DecodeCase{"overlong_nul", "a\xC0\x80z", u"a"},
        DecodeCase{"overlong_c1", "a\xC1\xBFz", u"a"},
        DecodeCase{"three_bytes_without_payload", "a\xE0\x80\x85z", u"a"},
        DecodeCase{"three_bytes_overlong_space_accepted", "a\xE0\x80\xA0z", u"a z"},
        DecodeCase{"three_bytes_lowest", "\xE0\xA0\x80", u"\u0800"},
        DecodeCase{"three_bytes_highest", "\xEF\xBF\xBF", u"\uFFFF"},
        DecodeCase{"surrogate_half_accepted", "\xED\xA0\xBD", std::u16string(1, char16_t(0xD83D))},
        DecodeCase{"four_bytes_overlong_accepted", "\xF0\x80\xA0\x80", u"\u0800"},
        DecodeCase{"four_bytes_without_payload", "x\xF0\x80\x80\xBFy", u"x"},
        DecodeCase{"above_bmp", "x\xF0\x9F\x8E\xB5y", u"x"},
        DecodeCase{"five_bytes_above_bmp", "x\xF8\x88\x80\x80\x80y", u"x"},
        DecodeCase{"continuation_lead_80", "x\x80y", u"x"},
        DecodeCase{"continuation_lead_bf", "x\xBFy", u"x"},
        DecodeCase{"lead_fe", "x\xFEy", u"x"},
        DecodeCase{"lead_ff", "x\xFFy", u"x"},
        DecodeCase{"missing_continuation", "x\xC3y", u"x"},
        DecodeCase{"truncated_at_end", "x\xE2\x82", u"x"},
        DecodeCase{"nul_ends_text", std::string("ab\0cd", 5), u"ab"}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(Utf8DecodeOne, ReturnsLengthAndValueOfEverySequenceLength) {
    struct Case {
        std::string bytes;
        int length;
        uint32_t value;
    };
    const Case cases[] = {
        {"\x7F", 1, 0x7F},
        {"\xC2\x80", 2, 0x80},
        {"\xDF\xBF", 2, 0x7FF},
        {"\xE2\x82\xAC", 3, 0x20AC},
        {"\xF0\x9F\x8E\xB5", 4, 0x1F3B5},
        {"\xF8\x88\x80\x80\x80", 5, 0x200000},
        {"\xFC\x84\x80\x80\x80\x80", 6, 0x4000000},
        {"\xFD\xBF\xBF\xBF\xBF\xBF", 6, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        uint32_t value = 0;
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
        EXPECT_EQ(utf8DecodeOne(&value, bytes, static_cast<uint32_t>(c.bytes.size())), c.length);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(utf8DecodeOne(nullptr, bytes, static_cast<uint32_t>(c.bytes.size())), c.length);
        EXPECT_EQ(utf8DecodeOne(&value, bytes, static_cast<uint32_t>(c.bytes.size()) - 1), 0)
            << "one byte short of the sequence";
    }
}

TEST(Utf8DecodeOne, RefusedSequenceLeavesTheOutputAlone) {
    uint32_t value = 1234;
    const unsigned char bytes[] = {0xC0, 0x80};
    EXPECT_EQ(utf8DecodeOne(&value, bytes, 2), 0);
    EXPECT_EQ(value, 1234u);
}

TEST(Utf8EncodeOne, UsesTheShortestFormUpTo31Bits) {
    struct Case {
        uint32_t value;
        std::string bytes;
    };
    const Case cases[] = {
        {0x01, "\x01"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0xE9, "\xC3\xA9"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
        {0x200000, "\xF8\x88\x80\x80\x80"},
        {0x3FFFFFF, "\xFB\xBF\xBF\xBF\xBF"},
        {0x4000000, "\xFC\x84\x80\x80\x80\x80"},
        {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        unsigned char out[8] = {};
        const int length = utf8EncodeOne(out, c.value, 6);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), c.bytes);
        EXPECT_EQ(utf8EncodeOne(nullptr, c.value, 6), length);

        uint32_t decoded = 0;
        EXPECT_EQ(utf8DecodeOne(&decoded, out, 6), length);
        EXPECT_EQ(decoded, c.value);

        unsigned char small[8];
        std::memset(small, 0x55, sizeof small);
        EXPECT_EQ(utf8EncodeOne(small, c.value, length - 1), 0) << "room one byte short";
        EXPECT_EQ(small[0], 0x55) << "nothing written without room";
    }
}

TEST(Utf8EncodeOne, RefusesValuesAbove31Bits) {
    unsigned char out[8] = {};
    EXPECT_EQ(utf8EncodeOne(out, 0x80000000u, 8), 0);
    EXPECT_EQ(utf8EncodeOne(nullptr, 0xFFFFFFFFu, 8), 0);
}

TEST(Utf8RoundTrip, EveryNonZeroUnitSurvivesEncodeThenDecode) {
    for (uint32_t unit = 1; unit <= 0xFFFF; ++unit) {
        unsigned char bytes[4];
        const int length = utf8EncodeOne(bytes, unit, 3);
        ASSERT_GT(length, 0) << unit;
        uint32_t decoded = 0;
        ASSERT_EQ(utf8DecodeOne(&decoded, bytes, static_cast<uint32_t>(length)), length) << unit;
        ASSERT_EQ(decoded, unit);
    }
}

TEST(Utf8RoundTrip, TextOfAllUnitsSurvivesWideToUtf8ThenBack) {
    std::u16string all;
    for (uint32_t unit = 1; unit <= 0xFFFF; ++unit) all.push_back(static_cast<char16_t>(unit));
    std::vector<char> bytes(all.size() * 3 + 1);
    const uint32_t stored = wideToUtf8(all.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()));
    const uint32_t oneByte = 0x7F, twoBytes = 0x800 - 0x80, threeBytes = 0x10000 - 0x800;
    ASSERT_EQ(stored, oneByte + 2 * twoBytes + 3 * threeBytes);
    std::vector<char16_t> back(all.size() + 1);
    const uint32_t units = utf8ToWide(bytes.data(), stored, back.data(), static_cast<uint32_t>(back.size()));
    EXPECT_EQ(std::u16string(back.data(), units), all);
}

TEST(Utf8ToWide, StopsAtTheUnitLimitWithoutTerminator) {
    struct Case {
        uint32_t dstUnits;
        uint32_t stored;
        std::u16string expected;  // the whole destination afterwards
    };
    const Case cases[] = {
        {0, 0, u"#####"},
        {2, 2, u"ab###"},
        {3, 3, u"abc##"},
        {4, 3, std::u16string(u"abc\0#", 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dstUnits);
        std::u16string dst(5, u'#');
        EXPECT_EQ(utf8ToWide("abc", 3, dst.data(), c.dstUnits), c.stored);
        EXPECT_EQ(dst, c.expected);
    }
}

TEST(Utf8ToWide, StopsAtTheByteLimit) {
    std::u16string dst(8, u'#');
    EXPECT_EQ(utf8ToWide("abcdef", 3, dst.data(), 8), 3u);
    EXPECT_EQ(dst, std::u16string(u"abc\0####", 8));
    EXPECT_EQ(utf8ToWide("\xC3\xA9", 1, dst.data(), 8), 0u) << "sequence cut by the byte limit";
    EXPECT_EQ(dst[0], u'\0');
}

TEST(WideToUtf8, NeverWritesAPartialSequence) {
    struct Case {
        const char16_t* src;
        uint32_t dstBytes;
        uint32_t stored;
        std::string expected;  // the whole destination afterwards
    };
    const Case cases[] = {
        {u"\u00E9", 0, 0, "#####"},
        {u"\u00E9", 1, 0, std::string("\0####", 5)},
        {u"\u00E9", 2, 2, "\xC3\xA9###"},
        {u"\u00E9", 3, 2, std::string("\xC3\xA9\0##", 5)},
        {u"a\u00E9", 2, 1, std::string("a\0###", 5)},
        {u"a\u20AC", 3, 1, std::string("a\0###", 5)},
        {u"abc", 3, 3, "abc##"},
        {u"", 5, 0, std::string("\0####", 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dstBytes);
        std::string dst(5, '#');
        EXPECT_EQ(wideToUtf8(c.src, dst.data(), c.dstBytes), c.stored);
        EXPECT_EQ(dst, c.expected);
    }
}

TEST(WideToUtf8, EncodesEachSurrogateHalfByItself) {
    char dst[16];
    const char16_t pair[] = {0xD83C, 0xDFB5, 0};
    EXPECT_EQ(wideToUtf8(pair, dst, sizeof dst), 6u);
    EXPECT_STREQ(dst, "\xED\xA0\xBC\xED\xBE\xB5");
}

}  // namespace
