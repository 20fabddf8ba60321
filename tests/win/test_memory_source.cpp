// The memory image source that "fullbuf" puts under the decoder: its seek and read answers at
// and beyond the ends of the image, which vorbisfile relies on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>

#include "source/LocalSources.h"

namespace {

constexpr uint32_t kImageSize = 100;
constexpr uint32_t kStart = 40;

std::unique_ptr<MemorySource> makeImage() {
    auto* image = static_cast<unsigned char*>(std::malloc(kImageSize));
    for (uint32_t i = 0; i < kImageSize; ++i) image[i] = static_cast<unsigned char>(i + 1);
    auto source = std::make_unique<MemorySource>(image, kImageSize, "image.ogg", OpenPurpose::InfoOnly);
    EXPECT_EQ(source->seek(kStart, 0), 0);
    return source;
}

struct SeekCase {
    int64_t offset;
    int origin;
    int result;
    uint32_t position;
};

void PrintTo(const SeekCase& c, std::ostream* os) {
    *os << "offset " << c.offset << " from origin " << c.origin;
}

class MemorySourceSeek : public ::testing::TestWithParam<SeekCase> {};

TEST_P(MemorySourceSeek, FromTheMiddle) {
    const SeekCase c = GetParam();
    auto source = makeImage();
    EXPECT_EQ(source->seek(c.offset, c.origin), c.result);
    EXPECT_EQ(source->tell(), c.position);
}

INSTANTIATE_TEST_SUITE_P(Cases, MemorySourceSeek,
                         ::testing::Values(
                             // vorbisfile takes a successful seek by 0 from the current position as "seekable".
                             SeekCase{0, 1, 0, kStart}, SeekCase{10, 1, 0, kStart + 10}, SeekCase{-40, 1, 0, 0},
                             SeekCase{0, 2, 0, kImageSize}, SeekCase{-10, 2, 0, kImageSize - 10},
                             SeekCase{kImageSize, 0, 0, kImageSize}, SeekCase{0, 0, 0, 0},
                             // Past the end: the position stays at the end and the seek fails.
                             SeekCase{kImageSize + 1, 0, -1, kImageSize}, SeekCase{1, 2, -1, kImageSize},
                             SeekCase{kImageSize - kStart + 1, 1, -1, kImageSize},
                             // Before the start, seen as a 32-bit unsigned position, is past the end as well.
                             SeekCase{-1, 0, -1, kImageSize}, SeekCase{-41, 1, -1, kImageSize}));

TEST(MemorySourceRead, AtTheEndGivesNothing) {
    auto source = makeImage();
    ASSERT_EQ(source->seek(0, 2), 0);
    unsigned char buffer[16];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(source->read(sizeof buffer, buffer), 0u);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(source->tell(), kImageSize);
}

TEST(MemorySourceRead, NearTheEndGivesWhatIsLeft) {
    auto source = makeImage();
    ASSERT_EQ(source->seek(-3, 2), 0);
    unsigned char buffer[16];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(source->read(sizeof buffer, buffer), 3u);
    EXPECT_EQ(buffer[0], 98);
    EXPECT_EQ(buffer[2], 100);
    EXPECT_EQ(buffer[3], 0xEE);
    EXPECT_EQ(source->tell(), kImageSize);
    EXPECT_EQ(source->read(sizeof buffer, buffer), 0u);
}

TEST(MemorySourceRead, InTheMiddleCopiesAndAdvances) {
    auto source = makeImage();
    unsigned char buffer[5];
    EXPECT_EQ(source->read(sizeof buffer, buffer), 5u);
    EXPECT_EQ(buffer[0], kStart + 1);
    EXPECT_EQ(buffer[4], kStart + 5);
    EXPECT_EQ(source->tell(), kStart + 5);
    EXPECT_EQ(source->read(0, buffer), 0u);
    EXPECT_EQ(source->tell(), kStart + 5);
    EXPECT_EQ(source->size(), kImageSize);
}

}  // namespace
