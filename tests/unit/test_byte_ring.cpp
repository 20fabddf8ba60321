/*
 * Unit tests for ByteRing, a fixed block of bytes read and written as a ring. Most tests first
 * call startAt to put the oldest position near the end of the block, so that puts, copies,
 * contiguous runs and line reads must cross the wrap. They check counts and free space, the
 * all-or-nothing put, peekByte's -1 outside the held bytes, how CR, LF, CRLF and LFCR end lines,
 * cuts at a maximum line length, clear, and a ring with no block at all.
 */
#include "net/ByteRing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Moves the oldest position `offset` bytes into the block and leaves the ring empty, so that
// what comes next wraps where a test wants it to.
void startAt(ByteRing& ring, uint32_t offset) {
    const std::string filler(offset, '.');
    ASSERT_TRUE(ring.put(filler.data(), offset));
    // take with a null destination discards; its result must equal offset, or later tests would
    // wrap at the wrong place.
    ASSERT_EQ(ring.take(nullptr, offset), offset);
}

bool putText(ByteRing& ring, const std::string& text) {
    return ring.put(text.data(), static_cast<uint32_t>(text.size()));
}

// peek copies without consuming, so count() is unchanged and this can be called between steps of a
// test.
std::string peekAll(const ByteRing& ring) {
    std::string held(ring.count(), '\0');
    EXPECT_EQ(ring.peek(held.data(), ring.count()), ring.count());
    return held;
}

// readRun hands back a pointer into the block and the length of the contiguous held bytes only,
// not everything held.
std::string readRunText(const ByteRing& ring) {
    uint32_t length = 0;
    const uint8_t* run = ring.readRun(length);
    return std::string(reinterpret_cast<const char*>(run), length);
}

TEST(ByteRing, PutWrapsAndComesOutOldestFirst) {
    ByteRing ring(8);
    startAt(ring, 5);
    // With 8 bytes and the oldest at 5, "abc" lands at 5..7 and "def" at 0..2: 6 held, 2 free.
    ASSERT_TRUE(putText(ring, "abcdef"));
    EXPECT_EQ(ring.count(), 6u);
    EXPECT_EQ(ring.space(), 2u);
    EXPECT_EQ(peekAll(ring), "abcdef");

    // The run for a send call stops at the end of the block; after dropping it the rest is one
    // run from the start.
    EXPECT_EQ(readRunText(ring), "abc");
    ring.drop(3);
    EXPECT_EQ(readRunText(ring), "def");

    char taken[4] = {};
    EXPECT_EQ(ring.take(taken, 2), 2u);
    EXPECT_EQ(std::string(taken, 2), "de");
    EXPECT_EQ(peekAll(ring), "f");
}

TEST(ByteRing, PeekAndTakeCopyAcrossTheEnd) {
    ByteRing ring(8);
    startAt(ring, 6);
    ASSERT_TRUE(putText(ring, "wxyz"));
    char copy[8] = {};
    // peek copies at most count() bytes even when asked for more; with a null destination it still
    // reports the number it would copy.
    EXPECT_EQ(ring.peek(copy, 8), 4u);
    EXPECT_EQ(std::string(copy, 4), "wxyz");
    EXPECT_EQ(ring.count(), 4u);
    EXPECT_EQ(ring.peek(nullptr, 3), 3u);

    std::memset(copy, 0, sizeof copy);
    EXPECT_EQ(ring.take(copy, 3), 3u);
    EXPECT_EQ(std::string(copy, 3), "wxy");
    EXPECT_EQ(peekAll(ring), "z");
    // take is capped at what is held: asking for 10 with 1 held gives 1.
    EXPECT_EQ(ring.take(nullptr, 10), 1u);
    EXPECT_EQ(ring.count(), 0u);
}

TEST(ByteRing, WriteRunFillsUpToTheEndThenFromTheStart) {
    ByteRing ring(8);
    startAt(ring, 3);
    ASSERT_TRUE(putText(ring, "abc"));  // held at 3..5

    uint32_t length = 0;
    uint8_t* run = ring.writeRun(length);
    // "abc" occupies 3..5, so the free run from 6 to the block end is 2 bytes.
    ASSERT_EQ(length, 2u);
    std::memcpy(run, "de", 2);
    ring.commit(2);

    // The free bytes before the oldest one are the next run.
    run = ring.writeRun(length);
    // The write position has wrapped to 0 and the oldest byte is at 3, so 0..2 are free; only 2
    // are committed, which leaves 1 free.
    ASSERT_EQ(length, 3u);
    std::memcpy(run, "fg", 2);
    ring.commit(2);
    EXPECT_EQ(peekAll(ring), "abcdefg");

    run = ring.writeRun(length);
    ASSERT_EQ(length, 1u);
    *run = 'h';
    ring.commit(1);
    // A full ring offers a run of length 0.
    ring.writeRun(length);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(ring.space(), 0u);
    EXPECT_EQ(peekAll(ring), "abcdefgh");
}

TEST(ByteRing, ExactFitPutSucceedsAndOneMoreByteQueuesNothing) {
    ByteRing ring(8);
    startAt(ring, 5);
    ASSERT_TRUE(putText(ring, "abc"));
    // 3 held in 8 leaves 5 free: 6 bytes fail as a whole and nothing is queued, while 5 fit
    // exactly.
    EXPECT_FALSE(putText(ring, "123456"));
    EXPECT_EQ(peekAll(ring), "abc");
    EXPECT_TRUE(putText(ring, "12345"));
    EXPECT_EQ(ring.space(), 0u);
    EXPECT_FALSE(putText(ring, "x"));
    // An empty put succeeds even on a full ring.
    EXPECT_TRUE(ring.put(nullptr, 0));
    EXPECT_EQ(peekAll(ring), "abc12345");
}

TEST(ByteRing, PeekByteGivesEveryValueAndMinusOneOutside) {
    ByteRing ring(4);
    startAt(ring, 3);
    const uint8_t bytes[] = {0xFF, 0x00, 0x80};
    ASSERT_TRUE(ring.put(bytes, 3));
    // Bytes come back as 0 to 255, so 0xFF reads as 255 and only an index outside the held bytes
    // gives -1, including negative and very large ones.
    EXPECT_EQ(ring.peekByte(0), 255);
    EXPECT_EQ(ring.peekByte(1), 0);
    EXPECT_EQ(ring.peekByte(2), 128);
    EXPECT_EQ(ring.peekByte(3), -1);
    EXPECT_EQ(ring.peekByte(-1), -1);
    EXPECT_EQ(ring.peekByte(int64_t{1} << 40), -1);
}

// CR, LF, CRLF and LFCR each end one line, so "\n\r\n" is LFCR then LF: 2 lines; "x\n\ry\r" is x
// with LFCR and y with CR: 2 lines.
TEST(ByteRing, LineCountTable) {
    const struct {
        const char* bytes;
        uint32_t lines;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"a\r\nb\n", 2},
        {"\r\r", 2},
        {"\n\n", 2},
        {"\r\n", 1},
        {"\n\r", 1},
        {"\r", 1},
        {"a\rb", 1},
        {"\r\n\r\n", 2},  // the end of a header block: a line and an empty line
        {"\n\r\n", 2},
        {"x\n\ry\r", 2},
    };
    for (const auto& c : cases) {
        // Starting near the end of the block puts the walk across the wrap.
        ByteRing ring(8);
        startAt(ring, 6);
        ASSERT_TRUE(putText(ring, c.bytes));
        EXPECT_EQ(ring.lineCount(), c.lines) << "bytes: " << testing::PrintToString(std::string(c.bytes));
        // The count is what readLine delivers.
        uint32_t read = 0;
        // The maximum passed is 7, one less than the buffer, leaving room for the terminator.
        char buffer[8];
        while (ring.lineCount() > 0 && ring.readLine(buffer, sizeof buffer - 1) == 0) ++read;
        EXPECT_EQ(read, c.lines) << "bytes: " << testing::PrintToString(std::string(c.bytes));
    }
}

TEST(ByteRing, FindLineEndLooksOnlyWithinTheLimit) {
    ByteRing ring(16);
    startAt(ring, 14);
    ASSERT_TRUE(putText(ring, "abcd\nx"));
    // The result is the offset of the end byte from the oldest: LF sits at 4, so a limit of 5
    // reaches it and a limit of 4 does not.
    EXPECT_EQ(ring.findLineEnd(16), 4);
    EXPECT_EQ(ring.findLineEnd(5), 4);
    EXPECT_EQ(ring.findLineEnd(4), -1);
    ring.drop(5);
    EXPECT_EQ(ring.findLineEnd(16), -1);
}

TEST(ByteRing, ReadLineTakesEachKindOfLineEnd) {
    ByteRing ring(16);
    startAt(ring, 12);
    // Eleven bytes from 12 in 16 wrap; "d\n\r" is one line ended by LFCR, and "e\r" ends at its
    // CR.
    ASSERT_TRUE(putText(ring, "a\r\nbc\nd\n\re\r"));
    EXPECT_EQ(ring.lineCount(), 4u);
    const char* expected[] = {"a", "bc", "d", "e"};
    for (const char* line : expected) {
        char buffer[8];
        std::memset(buffer, '#', sizeof buffer);
        ASSERT_EQ(ring.readLine(buffer, sizeof buffer - 1), 0);
        EXPECT_STREQ(buffer, line);
    }
    EXPECT_EQ(ring.count(), 0u);
}

TEST(ByteRing, LateLfAfterAFinalCrReadsAsAnEmptyLine) {
    ByteRing ring(8);
    // The final CR ends "ok" at once; an LF arriving later is not joined to it.
    ASSERT_TRUE(putText(ring, "ok\r"));
    char buffer[8];
    ASSERT_EQ(ring.readLine(buffer, 7), 0);
    EXPECT_STREQ(buffer, "ok");
    ASSERT_TRUE(putText(ring, "\n"));
    ASSERT_EQ(ring.readLine(buffer, 7), 0);
    EXPECT_STREQ(buffer, "");
}

TEST(ByteRing, ReadLineCutsAtTheMaximumAndLeavesTheRest) {
    ByteRing ring(16);
    startAt(ring, 10);
    ASSERT_TRUE(putText(ring, "abcdefg\r\nh\n"));
    char buffer[5];
    std::memset(buffer, '#', sizeof buffer);
    // A cut line returns 1 and copies 4 bytes with no terminator; "efg\r\n" stays for the next
    // read.
    ASSERT_EQ(ring.readLine(buffer, 4), 1);
    EXPECT_EQ(std::string(buffer, 5), "abcd#");  // not terminated
    ASSERT_EQ(ring.readLine(buffer, 4), 0);
    EXPECT_STREQ(buffer, "efg");
    ASSERT_EQ(ring.readLine(buffer, 4), 0);
    EXPECT_STREQ(buffer, "h");
}

TEST(ByteRing, ReadLineOfExactlyTheMaximumBeforeItsEnd) {
    // The line end is the byte after the maximum, so the line comes out cut and the end reads as
    // an empty line of its own.
    ByteRing ring(8);
    ASSERT_TRUE(putText(ring, "abcd\n"));
    char buffer[5];
    ASSERT_EQ(ring.readLine(buffer, 4), 1);
    ASSERT_EQ(ring.readLine(buffer, 4), 0);
    EXPECT_STREQ(buffer, "");
}

TEST(ByteRing, ClearForgetsAndZeroesEverything) {
    ByteRing ring(4);
    startAt(ring, 2);
    ASSERT_TRUE(putText(ring, "wxyz"));
    ring.clear();
    EXPECT_EQ(ring.count(), 0u);
    EXPECT_EQ(ring.space(), 4u);
    uint32_t length = 0;
    const uint8_t* block = ring.writeRun(length);
    ASSERT_EQ(length, 4u);
    // After clear the whole block is free and the single run starts at the block's first byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), 4), std::string(4, '\0'));
}

TEST(ByteRing, RingWithoutABlockIsFullAndEmpty) {
    ByteRing ring(0);
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_EQ(ring.space(), 0u);
    EXPECT_FALSE(putText(ring, "a"));
    uint32_t length = 7;
    ring.writeRun(length);
    EXPECT_EQ(length, 0u);
    ring.commit(1);
    length = 7;
    ring.readRun(length);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(ring.count(), 0u);
    EXPECT_EQ(ring.peekByte(0), -1);
    EXPECT_EQ(ring.lineCount(), 0u);
    char buffer[2];
    // With no block, readLine is expected to return 1, not a line.
    EXPECT_EQ(ring.readLine(buffer, 1), 1);
    ring.clear();
}

}  // namespace
