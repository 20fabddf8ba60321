/*
 * Tests TextBuffer and WideTextBuffer through one typed fixture. It covers growth from 128 units
 * by doubling, the rule that a terminator always sits at length inside the block, truncation,
 * clearing, moves and appending or assigning from the buffer's own text. Separate tests cover
 * TextBuffer::format and its 1024-byte cap, UTF-8 decoding into WideTextBuffer with replacement
 * characters, release, whose block the caller frees with std::free, copyTextNoTerminator and
 * wideLength.
 */
#include "util/TextBuffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>

namespace {

// The behaviour shared by both buffer types is tested once for each.
template <typename Buffer>
class BufferTest : public testing::Test {
protected:
    using Unit = std::remove_cv_t<std::remove_pointer_t<decltype(std::declval<const Buffer&>().data())>>;
    using Text = std::basic_string<Unit>;

    // Builds literals of either unit type from plain chars, so one test body serves both buffer
    // types.
    static Text repeat(size_t count, char c) { return Text(count, static_cast<Unit>(c)); }
    static Text text(const char* ascii) {
        Text result;
        for (; *ascii; ++ascii) result.push_back(static_cast<Unit>(*ascii));
        return result;
    }
    // Copies exactly length() units, so the comparison checks the length as well as the text.
    static Text content(const Buffer& buffer) { return Text(buffer.data(), buffer.length()); }

    // Checks the invariant every operation must keep: a terminator at `length`, inside the block.
    static void expectTerminated(const Buffer& buffer) {
        // Stops here if length reached capacity, so the next line never reads data()[length]
        // outside the block.
        ASSERT_LT(buffer.length(), buffer.capacity());
        EXPECT_EQ(buffer.data()[buffer.length()], Unit{0});
        // Equal lengths mean no zero unit appears before position length.
        EXPECT_EQ(std::char_traits<Unit>::length(buffer.data()), buffer.length());
    }
};

using BufferTypes = testing::Types<TextBuffer, WideTextBuffer>;
TYPED_TEST_SUITE(BufferTest, BufferTypes);

TYPED_TEST(BufferTest, FreshBufferIsEmptyWithRoomFor128Units) {
    TypeParam buffer;
    EXPECT_EQ(buffer.capacity(), 128u);
    EXPECT_EQ(buffer.length(), 0u);
    EXPECT_TRUE(buffer.empty());
    this->expectTerminated(buffer);
}

// 200 units plus the terminator need 201 units, more than 128, so one doubling gives 256.
TYPED_TEST(BufferTest, Appending200UnitsDoublesTo256) {
    TypeParam buffer;
    const auto text = this->repeat(200, 'x');
    buffer.append(text.c_str());
    EXPECT_EQ(buffer.capacity(), 256u);
    EXPECT_EQ(this->content(buffer), text);
    this->expectTerminated(buffer);
}

// Capacity doubles 128, 256, 512, 1024, and 1024 is still below 1025, so it ends at 2048. A later
// smaller reserve never shrinks the block, and the content survives the growth.
TYPED_TEST(BufferTest, ReserveDoublesUntilLargeEnough) {
    TypeParam buffer;
    buffer.append(this->text("keep").c_str());
    buffer.reserve(1025);
    EXPECT_EQ(buffer.capacity(), 2048u);
    EXPECT_EQ(this->content(buffer), this->text("keep"));
    buffer.reserve(100);
    EXPECT_EQ(buffer.capacity(), 2048u);
}

// 127 units leave index 127 for the terminator inside 128. The 128th unit leaves no room for it,
// so the buffer doubles only then.
TYPED_TEST(BufferTest, GrowsOnlyWhenTheTerminatorNoLongerFits) {
    TypeParam buffer;
    buffer.append(this->repeat(126, 'a').c_str());
    buffer.appendChar(static_cast<typename TestFixture::Unit>('b'));
    EXPECT_EQ(buffer.length(), 127u);
    EXPECT_EQ(buffer.capacity(), 128u);
    buffer.appendChar(static_cast<typename TestFixture::Unit>('c'));
    EXPECT_EQ(buffer.length(), 128u);
    EXPECT_EQ(buffer.capacity(), 256u);
    EXPECT_EQ(this->content(buffer), this->repeat(126, 'a') + this->text("bc"));
    this->expectTerminated(buffer);
}

// 300 units plus the terminator exceed 256, so capacity becomes 512, and neither assign nor
// truncate gives it back. Truncating to 9 or 5 leaves "hello" unchanged, and truncating to 0
// empties it.
TYPED_TEST(BufferTest, TruncateShortensOnlyLongerTexts) {
    struct Case {
        uint32_t n;
        const char* expected;
    };
    const Case cases[] = {{5, "hello"}, {9, "hello"}, {3, "hel"}, {0, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        TypeParam buffer;
        buffer.append(this->repeat(300, 'z').c_str());
        buffer.assign(this->text("hello").c_str());
        buffer.truncate(c.n);
        EXPECT_EQ(this->content(buffer), this->text(c.expected));
        EXPECT_EQ(buffer.capacity(), 512u);
        this->expectTerminated(buffer);
    }
}

// 601 units exceed 512, so capacity reaches 1024, and clear keeps that block for later appends.
TYPED_TEST(BufferTest, ClearedBufferIsRefilledWithoutShrinking) {
    TypeParam buffer;
    buffer.append(this->repeat(600, 'q').c_str());
    buffer.clear();
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.capacity(), 1024u);
    buffer.append(this->text("again").c_str());
    EXPECT_EQ(this->content(buffer), this->text("again"));
    EXPECT_EQ(buffer.capacity(), 1024u);
}

// The count limits how many units are read, so only "cd" of "cdef" is added.
TYPED_TEST(BufferTest, AppendOfACountedPieceStopsAtTheCount) {
    TypeParam buffer(this->text("ab").c_str());
    buffer.append(this->text("cdef").c_str(), 2);
    EXPECT_EQ(this->content(buffer), this->text("abcd"));
    this->expectTerminated(buffer);
}

// The argument points into the buffer's own block, and the 201 units needed force growth to 256.
// The expected 200 'm's require the 100 source units to be read correctly even though the block
// may move.
TYPED_TEST(BufferTest, OwnTextCanBeAppendedAcrossAGrowth) {
    TypeParam buffer;
    buffer.append(this->repeat(100, 'm').c_str());
    buffer.append(buffer.data());
    EXPECT_EQ(buffer.capacity(), 256u);
    EXPECT_EQ(this->content(buffer), this->repeat(200, 'm'));
    this->expectTerminated(buffer);
}

// Source and destination overlap within the same block, and the result must still be exactly the
// four units that began at offset 7.
TYPED_TEST(BufferTest, OwnTailCanBeAssigned) {
    TypeParam buffer(this->text("prefix:tail").c_str());
    buffer.assign(buffer.data() + 7);
    EXPECT_EQ(this->content(buffer), this->text("tail"));
    this->expectTerminated(buffer);
}

// The move hands over the same block pointer, not a copy. The source is left at length 0 with a
// terminator, and it can grow again.
TYPED_TEST(BufferTest, MoveHandsOverTheBlockAndLeavesAUsableEmptyBuffer) {
    TypeParam source;
    source.append(this->repeat(300, 'v').c_str());
    const auto* block = source.data();

    TypeParam target(std::move(source));
    EXPECT_EQ(target.data(), block);
    EXPECT_EQ(this->content(target), this->repeat(300, 'v'));
    EXPECT_EQ(source.length(), 0u);
    EXPECT_EQ(source.data()[0], typename TestFixture::Unit{0});

    source.append(this->text("reused").c_str());
    EXPECT_EQ(this->content(source), this->text("reused"));
    this->expectTerminated(source);

    TypeParam assigned(this->text("old").c_str());
    // Move assignment replaces "old" with the target's text. The moved-from target still accepts
    // appends afterwards.
    assigned = std::move(target);
    EXPECT_EQ(this->content(assigned), this->repeat(300, 'v'));
    target.appendChar(static_cast<typename TestFixture::Unit>('t'));
    EXPECT_EQ(this->content(target), this->text("t"));
}

// copyTextNoTerminator returns the position after the last unit copied and writes no terminator.
// The '#' fill past unit 5 stays, and an empty text leaves the position unchanged.
TYPED_TEST(BufferTest, CopyWithoutTerminatorBuildsATextPieceByPiece) {
    using Unit = typename TestFixture::Unit;
    Unit block[8];
    std::char_traits<Unit>::assign(block, 8, static_cast<Unit>('#'));
    Unit* end = copyTextNoTerminator(block, this->text("ab").c_str());
    EXPECT_EQ(end, block + 2);
    end = copyTextNoTerminator(end, this->text("").c_str());
    end = copyTextNoTerminator(end, this->text("cde").c_str());
    EXPECT_EQ(end, block + 5);
    EXPECT_EQ(typename TestFixture::Text(block, 8), this->text("abcde###"));
}

TEST(TextBufferFormat, FormatsLikePrintf) {
    const TextBuffer text = TextBuffer::format("prebuffering : %u%%, %s", 42u, "stream");
    EXPECT_STREQ(text.data(), "prebuffering : 42%, stream");
    EXPECT_EQ(text.length(), 26u);
}

// The formatted text would be 3002 bytes, but only the first 1024 are kept: "<" and 1023 'w's, so
// the closing '>' is lost.
TEST(TextBufferFormat, LongResultIsCutAt1024Bytes) {
    const std::string piece(3000, 'w');
    const TextBuffer text = TextBuffer::format("<%s>", piece.c_str());
    EXPECT_EQ(text.length(), 1024u);
    EXPECT_EQ(std::string(text.data()), "<" + std::string(1023, 'w'));
}

// A result of exactly 1024 bytes is the boundary and is kept whole.
TEST(TextBufferFormat, ResultOfExactlyTheRoomIsKept) {
    const std::string piece(1024, 'k');
    const TextBuffer text = TextBuffer::format("%s", piece.c_str());
    EXPECT_EQ(std::string(text.data(), text.length()), piece);
}

TEST(WideTextBufferUtf8, AssignDecodesAndReplacesTheContent) {
    WideTextBuffer buffer(u"a much longer previous content");
    // The two-byte sequence decodes to one unit, and the shorter result fully replaces the longer
    // old content.
    buffer.assignFromUtf8("caf\xC3\xA9");
    EXPECT_EQ(std::u16string(buffer.data(), buffer.length()), u"caf\u00E9");
    EXPECT_EQ(buffer.data()[buffer.length()], u'\0');
}

TEST(WideTextBufferUtf8, AssignReplacesMalformedPartsAndKeepsTheRest) {
    WideTextBuffer buffer;
    // The malformed pair of bytes gives two U+FFFD units, and the text after it is still decoded.
    buffer.assignFromUtf8("ok\xC0\x80 kept");
    EXPECT_EQ(std::u16string(buffer.data(), buffer.length()), u"ok\uFFFD\uFFFD kept");
    // A multibyte sequence cut off by the end of the text becomes one U+FFFD.
    buffer.assignFromUtf8("cut \xE0");
    EXPECT_EQ(std::u16string(buffer.data(), buffer.length()), u"cut \uFFFD");
    EXPECT_EQ(buffer.data()[buffer.length()], u'\0');
}

TEST(WideTextBufferUtf8, CharactersAboveFFFFBecomeSurrogatePairs) {
    WideTextBuffer buffer;
    buffer.assignFromUtf8("Caf\xC3\xA9 \xF0\x9F\x8E\xB5 live");
    EXPECT_EQ(std::u16string(buffer.data(), buffer.length()), u"Caf\u00E9 \U0001F3B5 live");
}

// The decoding goes into room for one unit per byte, which four bytes that make two units never
// exceed.
TEST(WideTextBufferUtf8, TextOfOnlyFourByteSequencesDecodesWhole) {
    // 100 four-byte sequences are 400 bytes, which decode to 200 units: a high and a low surrogate
    // for each.
    std::string emoji;
    for (int i = 0; i < 100; ++i) emoji += "\xF0\x9F\x8E\xB5";
    WideTextBuffer buffer;
    buffer.assignFromUtf8(emoji.c_str());
    EXPECT_EQ(buffer.length(), 200u);
    EXPECT_EQ(buffer.data()[0], char16_t(0xD83C));
    EXPECT_EQ(buffer.data()[199], char16_t(0xDFB5));
    EXPECT_EQ(buffer.data()[200], u'\0');
}

TEST(WideTextBufferUtf8, AssignOfAnEmptyTextEmptiesTheBuffer) {
    WideTextBuffer buffer(u"something");
    buffer.assignFromUtf8("");
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.data()[0], u'\0');
}

// "x=" plus one unit, a two-unit pair and four letters make 9 units. Adding 300 gives 309, and 310
// units with the terminator exceed 256, so capacity is 512.
TEST(WideTextBufferUtf8, AppendAddsTheDecodedText) {
    WideTextBuffer buffer(u"x=");
    buffer.appendFromUtf8("\xE2\x82\xAC\xF0\x9F\x8E\xB5tail");
    EXPECT_EQ(std::u16string(buffer.data(), buffer.length()), u"x=\u20AC\U0001F3B5tail");
    buffer.appendFromUtf8(std::string(300, 'y').c_str());
    EXPECT_EQ(buffer.length(), 309u);
    EXPECT_EQ(buffer.capacity(), 512u);
    EXPECT_EQ(buffer.data()[309], u'\0');
}

TEST(WideTextBufferRelease, HandsOverTheTextAndLeavesTheBufferEmpty) {
    WideTextBuffer buffer(u"handed over");
    const char16_t* const block = buffer.data();
    // release returns the block itself, which the caller then owns and frees with std::free. The
    // buffer is left empty but still terminated.
    char16_t* text = buffer.release();
    EXPECT_EQ(text, block) << "the block itself, not a copy";
    EXPECT_EQ(std::u16string(text), u"handed over");
    std::free(text);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.data()[0], u'\0');

    // An emptied buffer still hands out a text of its own, and grows again.
    char16_t* empty = buffer.release();
    // Even an empty buffer's release returns a real terminated block that the caller must free.
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], u'\0');
    std::free(empty);
    buffer.append(u"again");
    EXPECT_EQ(std::u16string(buffer.data(), buffer.length()), u"again");
}

// wideLength counts units before the terminator; each accented letter here is one unit.
TEST(WideLength, CountsUnitsBeforeTheTerminator) {
    EXPECT_EQ(wideLength(u""), 0u);
    EXPECT_EQ(wideLength(u"\u00E9t\u00E9"), 3u);
}

}  // namespace
