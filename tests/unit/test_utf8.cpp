/*
 * Tests the UTF-8 helpers: decoding bytes into UTF-16 units with one U+FFFD per maximal malformed
 * subpart, encoding single scalar values and whole UTF-16 text, and keeping within the caller's
 * buffer limits. The helpers decodeAll and encodeAll fill their buffers with '#' beforehand, so a
 * test sees exactly which units were written and whether a terminator follows the stored count.
 * Table-driven cases cover each sequence length at its bounds, overlong forms, encoded surrogates,
 * values above U+10FFFF, cut sequences and embedded 0 bytes. Round-trip tests pass every scalar
 * value through utf8EncodeOne and utf8DecodeOne, and the whole repertoire through the string
 * functions in both directions.
 */
#include "util/Utf8.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// U+FFFD as one UTF-16 unit; every malformed part of the input must decode to exactly one of
// these.
constexpr char16_t kFffd = 0xFFFD;

// No sequence yields more units than it has bytes: two, three or four bytes give one or two units,
// and a malformed part of n bytes gives one. So bytes.size() units always hold the result, and the
// extra unit is room for the terminator.
std::u16string decodeAll(const std::string& bytes) {
    std::vector<char16_t> units(bytes.size() + 1, u'#');
    const uint32_t stored = utf8ToWide(bytes.data(), static_cast<uint32_t>(bytes.size()), units.data(),
                                       static_cast<uint32_t>(units.size()));
    // The returned count excludes the 0 unit written behind the text, so units[stored] still
    // holding '#' means the terminator was left out.
    EXPECT_EQ(units[stored], u'\0') << "terminator behind the decoded units";
    return std::u16string(units.data(), stored);
}

std::string encodeAll(const std::u16string& text) {
    // Three bytes per unit is the most any unit needs: a BMP character takes at most three, a
    // surrogate pair takes four for two units, and a lone surrogate becomes U+FFFD, which takes
    // three. The extra byte leaves room for the terminator.
    std::vector<char> bytes(text.size() * 3 + 1, '#');
    const uint32_t stored = wideToUtf8(text.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()));
    // As in decodeAll, the stored count excludes the terminator, which must sit right behind the
    // text.
    EXPECT_EQ(bytes[stored], '\0') << "terminator behind the encoded bytes";
    return std::string(bytes.data(), stored);
}

// `count` replacement characters.
std::u16string fffd(size_t count) { return std::u16string(count, kFffd); }

// The name becomes the suffix of the generated test name through the lambda at the end of the
// instantiation. Each name must therefore be unique and hold only letters, digits and underscores.
struct DecodeCase {
    const char* name;
    std::string bytes;
    std::u16string expected;
};

class Utf8Decoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8Decoding, DecodesEveryByteAndReplacesEachMalformedPart) {
    EXPECT_EQ(decodeAll(GetParam().bytes), GetParam().expected);
}

// In standard_example, F1 80 80 is a valid start of a four-byte sequence that E1 cuts off, so it
// is one part. E1 80 is cut by C2, and C2 is cut by 'b'. That makes three replacements before 'b'.
// The lone 80 after 'b' is one part, and 80 BF after 'c' are two, because no continuation byte can
// start a part of its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Decoding,
    testing::Values(
        DecodeCase{"ascii", "Ogg Vorbis", u"Ogg Vorbis"},
        DecodeCase{"two_bytes", "caf\xC3\xA9", u"caf\u00E9"},
        DecodeCase{"two_bytes_lowest_and_highest", "\xC2\x80\xDF\xBF", u"\u0080\u07FF"},
        DecodeCase{"three_bytes", "\xE2\x82\xAC", u"\u20AC"},
        DecodeCase{"three_bytes_lowest", "\xE0\xA0\x80", u"\u0800"},
        DecodeCase{"three_bytes_below_surrogates", "\xED\x9F\xBF", u"\uD7FF"},
        DecodeCase{"three_bytes_above_surrogates", "\xEE\x80\x80", u"\uE000"},
        DecodeCase{"three_bytes_highest", "\xEF\xBF\xBF", u"\uFFFF"},
        DecodeCase{"four_bytes_to_a_pair", "x\xF0\x9F\x8E\xB5y", u"x\U0001F3B5y"},
        DecodeCase{"four_bytes_lowest", "\xF0\x90\x80\x80", u"\U00010000"},
        DecodeCase{"four_bytes_highest", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        DecodeCase{"text_around_an_emoji", "Caf\xC3\xA9 \xF0\x9F\x8E\xB5 live", u"Caf\u00E9 \U0001F3B5 live"},
        DecodeCase{"replacement_character_itself", "\xEF\xBF\xBD", fffd(1)},
        // Bytes that cannot start a sequence: one replacement each.
        DecodeCase{"continuation_lead_80", "x\x80y", u"x" + fffd(1) + u"y"},
        DecodeCase{"continuation_lead_bf", "x\xBFy", u"x" + fffd(1) + u"y"},
        DecodeCase{"two_continuation_bytes", "x\x80\xBFy", u"x" + fffd(2) + u"y"},
        DecodeCase{"lead_fe_ff", "x\xFE\xFFy", u"x" + fffd(2) + u"y"},
        // Overlong forms: the lead or the second byte is out of range, so every byte is a part.
        DecodeCase{"overlong_nul", "a\xC0\x80z", u"a" + fffd(2) + u"z"},
        DecodeCase{"overlong_c1", "a\xC1\xBFz", u"a" + fffd(2) + u"z"},
        DecodeCase{"overlong_three_bytes", "a\xE0\x80\xA0z", u"a" + fffd(3) + u"z"},
        DecodeCase{"overlong_three_bytes_highest", "a\xE0\x9F\xBFz", u"a" + fffd(3) + u"z"},
        DecodeCase{"overlong_four_bytes", "a\xF0\x80\xA0\x80z", u"a" + fffd(4) + u"z"},
        DecodeCase{"overlong_four_bytes_highest", "a\xF0\x8F\xBF\xBFz", u"a" + fffd(4) + u"z"},
        // Surrogate code points encoded in UTF-8, alone or as a pair.
        DecodeCase{"surrogate_high", "a\xED\xA0\xBDz", u"a" + fffd(3) + u"z"},
        DecodeCase{"surrogate_low", "a\xED\xBF\xBFz", u"a" + fffd(3) + u"z"},
        DecodeCase{"surrogate_pair_encoded_apart", "\xED\xA0\xBC\xED\xBE\xB5", fffd(6)},
        // Values above U+10FFFF, and the five- and six-byte forms.
        DecodeCase{"above_10ffff", "a\xF4\x90\x80\x80z", u"a" + fffd(4) + u"z"},
        DecodeCase{"lead_f5", "a\xF5\x80\x80\x80z", u"a" + fffd(4) + u"z"},
        DecodeCase{"five_bytes", "x\xF8\x88\x80\x80\x80y", u"x" + fffd(5) + u"y"},
        DecodeCase{"six_bytes", "x\xFC\x84\x80\x80\x80\x80y", u"x" + fffd(6) + u"y"},
        // A start of a sequence cut by a byte that cannot follow: one replacement for the start.
        DecodeCase{"missing_continuation", "x\xC3y", u"x" + fffd(1) + u"y"},
        DecodeCase{"three_bytes_cut_after_two", "x\xE2\x82y", u"x" + fffd(1) + u"y"},
        DecodeCase{"four_bytes_cut_after_three", "x\xF0\x9F\x8Ey", u"x" + fffd(1) + u"y"},
        DecodeCase{"lead_after_lead", "\xC3\xC3\xA9", fffd(1) + u"\u00E9"},
        DecodeCase{"emoji_cut_before_emoji", "\xF0\x9F\xF0\x9F\x8E\xB5", fffd(1) + u"\U0001F3B5"},
        // A start cut by the end of the bytes.
        DecodeCase{"truncated_at_end", "x\xE2\x82", u"x" + fffd(1)},
        DecodeCase{"four_bytes_truncated_at_end", "x\xF0\x9F\x8E", u"x" + fffd(1)},
        // The example of the Unicode standard for maximal subparts.
        DecodeCase{"standard_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                   u"a" + fffd(3) + u"b" + fffd(1) + u"c" + fffd(2) + u"d"},
        // A 0 byte ends the text, also in the middle of a sequence.
        DecodeCase{"nul_ends_text", std::string("ab\0cd", 5), u"ab"},
        DecodeCase{"nul_inside_a_sequence", std::string("a\xE2\0\x82z", 5), u"a" + fffd(1)}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// For each well-formed sequence, the decoder must report the full length and the value. The same
// bytes with the last one dropped form a valid but unfinished start, so the whole remainder has to
// come back as a single malformed part of length - 1.
TEST(Utf8DecodeOne, GivesLengthAndValueOfWellFormedSequences) {
    struct Case {
        std::string bytes;
        uint32_t value;
    };
    const Case cases[] = {
        {"\x7F", 0x7F},          {"\xC2\x80", 0x80},         {"\xDF\xBF", 0x7FF},
        {"\xE2\x82\xAC", 0x20AC}, {"\xF0\x9F\x8E\xB5", 0x1F3B5}, {"\xF4\x8F\xBF\xBF", 0x10FFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // utf8DecodeOne reads unsigned bytes, so the std::string data is reinterpreted rather than
        // converted.
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
        const uint32_t length = static_cast<uint32_t>(c.bytes.size());
        const Utf8Sequence sequence = utf8DecodeOne(bytes, length);
        EXPECT_TRUE(sequence.wellFormed);
        EXPECT_EQ(sequence.length, length);
        EXPECT_EQ(sequence.value, c.value);
        // A one-byte sequence has no shorter form; length 0 is the no-byte case tested separately.
        if (length > 1) {
            const Utf8Sequence cut = utf8DecodeOne(bytes, length - 1);
            EXPECT_FALSE(cut.wellFormed) << "one byte short of the sequence";
            EXPECT_EQ(cut.length, length - 1) << "the whole start is one maximal subpart";
            EXPECT_EQ(cut.value, kReplacementCharacter);
        }
    }
}

// A malformed part runs as far as the bytes stay a valid prefix. For example, E2 82 is a good
// start of a three-byte sequence, so both bytes form one part of length 2. E0 9F fails at its
// second byte, because after E0 only A0..BF may follow, so only the lead counts. C0, C1, F5 and FF
// can never begin a sequence.
TEST(Utf8DecodeOne, MaximalSubpartLengths) {
    struct Case {
        std::string bytes;
        uint32_t length;
    };
    const Case cases[] = {
        {"\x80", 1},         {"\xC0\x80", 1},     {"\xC1\xBF", 1},     {"\xF5\x80", 1},
        {"\xFF", 1},         {"\xC3", 1},         {"\xC3\x41", 1},     {"\xE0\x9F\x80", 1},
        {"\xED\xA0\x80", 1}, {"\xF0\x8F\x80", 1}, {"\xF4\x90\x80", 1}, {"\xE2\x82", 2},
        {"\xE2\x82\x41", 2}, {"\xF0\x9F\x8E", 3}, {"\xF0\x9F\x8E\xC0", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const Utf8Sequence sequence = utf8DecodeOne(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                                    static_cast<uint32_t>(c.bytes.size()));
        EXPECT_FALSE(sequence.wellFormed);
        EXPECT_EQ(sequence.length, c.length);
        EXPECT_EQ(sequence.value, kReplacementCharacter);
    }
    // With a length of 0, nothing is read and nothing is consumed, even though the pointer has a
    // byte behind it.
    EXPECT_EQ(utf8DecodeOne(reinterpret_cast<const unsigned char*>("x"), 0).length, 0u) << "no byte available";
}

// Each value sits at the edge of the one-, two-, three- or four-byte range, or just outside the
// surrogate block. A null buffer with room 0 must report the same length as a real encode. Room
// one byte short must return 0 and write nothing, so no partial sequence can appear.
TEST(Utf8EncodeOne, UsesTheShortestFormUpTo10FFFF) {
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
        {0xD7FF, "\xED\x9F\xBF"},
        {0xE000, "\xEE\x80\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1F3B5, "\xF0\x9F\x8E\xB5"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        unsigned char out[8] = {};
        const int length = utf8EncodeOne(out, c.value, 4);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), c.bytes);
        EXPECT_EQ(utf8EncodeOne(nullptr, c.value, 0), length);

        unsigned char small[8];
        // 0x55 is a fill pattern, so any byte the encoder writes shows up as a change.
        std::memset(small, 0x55, sizeof small);
        EXPECT_EQ(utf8EncodeOne(small, c.value, length - 1), 0) << "room one byte short";
        EXPECT_EQ(small[0], 0x55) << "nothing written without room";
    }
}

// Surrogate halves and values above U+10FFFF, up to all bits set, yield 0 with or without a
// buffer, and the buffer stays zero.
TEST(Utf8EncodeOne, RefusesSurrogatesAndValuesAbove10FFFF) {
    for (const uint32_t value : {0xD800u, 0xDBFFu, 0xDC00u, 0xDFFFu, 0x110000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(value);
        unsigned char out[8] = {};
        EXPECT_EQ(utf8EncodeOne(out, value, 8), 0);
        EXPECT_EQ(utf8EncodeOne(nullptr, value, 8), 0);
        EXPECT_EQ(out[0], 0);
    }
}

// Checks all 1,112,064 scalar values (0x110000 minus the 2048 surrogate code points). ASSERT stops
// at the first failure instead of reporting the same fault for every later value.
TEST(Utf8RoundTrip, EveryScalarValueSurvivesEncodeThenDecode) {
    for (uint32_t value = 0; value <= 0x10FFFF; ++value) {
        // Surrogate code points are not scalar values; the encoder refuses them, as the previous
        // test requires.
        if (value >= 0xD800 && value <= 0xDFFF) continue;
        unsigned char bytes[4];
        const int length = utf8EncodeOne(bytes, value, 4);
        ASSERT_GT(length, 0) << value;
        const Utf8Sequence sequence = utf8DecodeOne(bytes, static_cast<uint32_t>(length));
        ASSERT_TRUE(sequence.wellFormed) << value;
        ASSERT_EQ(sequence.length, static_cast<uint32_t>(length)) << value;
        ASSERT_EQ(sequence.value, value);
    }
}

// Every character Unicode has, in order, as wide text and as UTF-8: each form turns into the
// other exactly.
TEST(Utf8RoundTrip, TextOfEveryCharacterIsByteExactBothWays) {
    std::u16string wide;
    std::string utf8;
    // Starts at 1 because a 0 ends the text in both directions, as nul_ends_text shows.
    for (uint32_t value = 1; value <= 0x10FFFF; ++value) {
        if (value >= 0xD800 && value <= 0xDFFF) continue;
        if (value < 0x10000) {
            wide.push_back(static_cast<char16_t>(value));
        } else {
            // For 0x1F3B5: 0x1F3B5 - 0x10000 = 0xF3B5. Shifting right by 10 gives 0x3C, so the
            // high unit is 0xD83C. The low 10 bits give 0x3B5, so the low unit is 0xDFB5.
            wide.push_back(static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF)));
        }
        unsigned char bytes[4];
        // Appends exactly the number of bytes the encoder reports for this value.
        utf8.append(reinterpret_cast<char*>(bytes), utf8EncodeOne(bytes, value, 4));
    }
    // The string functions must agree with the single-value ones over the entire repertoire. Each
    // four-byte sequence comes from two units, so encodeAll's three bytes per unit is enough.
    EXPECT_EQ(encodeAll(wide), utf8);
    EXPECT_EQ(decodeAll(utf8), wide);
}

TEST(Utf8RoundTrip, EmojiAndAccentsSurviveByteExact) {
    // Decoding and then encoding must give back the identical bytes, including four-byte sequences
    // at the lowest and highest supplementary values.
    for (const std::string text : {"Caf\xC3\xA9 \xF0\x9F\x8E\xB5 live",
                                   "\xF0\x9F\x98\x80\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
                                   "\xE2\x98\x95 \xF4\x8F\xBF\xBF \xF0\x90\x80\x80"}) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(encodeAll(decodeAll(text)), text);
    }
    EXPECT_EQ(decodeAll("Caf\xC3\xA9 \xF0\x9F\x8E\xB5 live"), u"Caf\u00E9 \U0001F3B5 live");
}

// In this input, C0 80 is overlong and becomes two replacements. ED A0 BD is an encoded surrogate
// and becomes three. F0 9F 8E is cut by the end and becomes one. Each U+FFFD then encodes as EF BF
// BD.
TEST(Utf8RoundTrip, MalformedTextComesBackWithReplacementCharactersOnly) {
    // What comes back is well-formed and keeps every good character in place.
    EXPECT_EQ(encodeAll(decodeAll("a\xC0\x80" "b\xED\xA0\xBD" "c\xF0\x9F\x8E")),
              "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "c\xEF\xBF\xBD");
}

// dstUnits is the room in units, terminator included. The terminator is written only if a unit is
// still free after the text. Room 3 holds "abc" with no 0 behind it, and room 0 leaves the buffer
// untouched.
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
        // The buffer is larger than the limit passed, so any write past the limit would change a
        // '#'.
        EXPECT_EQ(utf8ToWide("abc", 3, dst.data(), c.dstUnits), c.stored);
        EXPECT_EQ(dst, c.expected);
    }
}

// The emoji needs two units. With room 2, only one unit is left after 'a', which cannot hold the
// pair, so decoding stops at 'a' and that unit takes the terminator. With room 3, 'a' and the pair
// fill it exactly, and no terminator is written.
TEST(Utf8ToWide, NeverSplitsASurrogatePair) {
    struct Case {
        uint32_t dstUnits;
        uint32_t stored;
        std::u16string expected;  // the whole destination afterwards
    };
    const Case cases[] = {
        {1, 1, u"a####"},
        {2, 1, std::u16string(u"a\0###", 5)},
        {3, 3, u"a\U0001F3B5##"},
        {4, 3, std::u16string(u"a\U0001F3B5\0#", 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dstUnits);
        std::u16string dst(5, u'#');
        EXPECT_EQ(utf8ToWide("a\xF0\x9F\x8E\xB5", 5, dst.data(), c.dstUnits), c.stored);
        EXPECT_EQ(dst, c.expected);
    }
}

// The byte count bounds reading even when more text follows. C3 A9 limited to one byte is an
// unfinished start, so it becomes one replacement.
TEST(Utf8ToWide, StopsAtTheByteLimit) {
    std::u16string dst(8, u'#');
    EXPECT_EQ(utf8ToWide("abcdef", 3, dst.data(), 8), 3u);
    EXPECT_EQ(dst, std::u16string(u"abc\0####", 8));
    EXPECT_EQ(utf8ToWide("\xC3\xA9z", 1, dst.data(), 8), 1u) << "a sequence cut by the byte limit is one part";
    EXPECT_EQ(dst.substr(0, 2), fffd(1) + std::u16string(1, u'\0'));
}

// dstBytes counts the terminator too, and a character is written only if all its bytes fit. For
// "a€" in room 3, 'a' leaves two bytes, too few for the three bytes of €, so 1 is stored and the
// terminator follows 'a'. Room 0 writes nothing at all.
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
        {u"\U0001F3B5", 3, 0, std::string("\0####", 5)},
        {u"\U0001F3B5", 4, 4, "\xF0\x9F\x8E\xB5#"},
        {u"\U0001F3B5", 5, 4, std::string("\xF0\x9F\x8E\xB5\0", 5)},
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

// A high surrogate directly followed by a low one becomes one four-byte sequence; any other
// surrogate becomes EF BF BD. In D83C D83C DFB5, the first high meets another high and is
// replaced, and the second pairs with DFB5. DBFF DFFF gives U+10FFFF, and the trailing DC00 stands
// alone.
TEST(WideToUtf8, JoinsPairsAndReplacesLoneSurrogates) {
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        std::u16string wide;
        std::string utf8;
    };
    const Case cases[] = {
        {{0xD83C, 0xDFB5}, "\xF0\x9F\x8E\xB5"},
        {{0xD83C}, replacement},
        {{0xDFB5}, replacement},
        {{0xDFB5, 0xD83C}, replacement + replacement},
        {{0xD83C, u'a'}, replacement + "a"},
        {{u'a', 0xD83C}, "a" + replacement},
        {{0xD83C, 0xD83C, 0xDFB5}, replacement + "\xF0\x9F\x8E\xB5"},
        {{0xDBFF, 0xDFFF, 0xDC00}, "\xF4\x8F\xBF\xBF" + replacement},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.utf8));
        EXPECT_EQ(encodeAll(c.wide), c.utf8);
    }
}

}  // namespace
