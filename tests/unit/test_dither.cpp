#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "plugin/Dither.h"

namespace {

constexpr int32_t kMin16 = -32768;
constexpr int32_t kMax16 = 32767;

TEST(Dither, ErrorFeedbackAveragesAConstantInput) {
    DitherGenerator dither(1, kMin16, kMax16, 0.0);
    const int32_t expectedStart[] = {100, 101, 100, 101, 100, 100, 101, 100, 101, 100};
    for (int32_t expected : expectedStart) {
        EXPECT_EQ(dither.process(100.4f, 0), expected);
    }

    DitherGenerator fresh(1, kMin16, kMax16, 0.0);
    long long sum = 0;
    const int n = 1000;
    for (int i = 0; i < n; ++i) {
        sum += fresh.process(100.4f, 0);
    }
    EXPECT_NEAR(static_cast<double>(sum) / n, 100.4, 1e-3);
}

TEST(Dither, RoundsHalvesAwayFromZero) {
    const struct {
        float in;
        int32_t out;
    } cases[] = {{2.5f, 3}, {-2.5f, -3}, {0.5f, 1}, {-0.5f, -1}, {2.4f, 2}, {-2.4f, -2}, {0.0f, 0}};
    for (const auto& c : cases) {
        DitherGenerator dither(1, kMin16, kMax16, 0.0);
        EXPECT_EQ(dither.process(c.in, 0), c.out) << "y = " << c.in;
    }
}

TEST(Dither, ClippingCarriesOverIntoTheNextSampleOfTheSameChannel) {
    DitherGenerator dither(2, -128, 127, 0.0);
    EXPECT_EQ(dither.process(130.0f, 0), 127);
    EXPECT_EQ(dither.process(100.0f, 1), 100);  // the other channel keeps its own history
    EXPECT_EQ(dither.process(100.0f, 0), 103);
    EXPECT_EQ(dither.process(100.0f, 0), 100);

    EXPECT_EQ(dither.process(-140.0f, 1), -128);
    EXPECT_EQ(dither.process(-100.0f, 1), -112);
}

TEST(Dither, ChannelsKeepSeparateErrors) {
    DitherGenerator interleaved(2, kMin16, kMax16, 0.0);
    DitherGenerator alone(1, kMin16, kMax16, 0.0);
    for (int i = 0; i < 20; ++i) {
        const int32_t left = interleaved.process(100.4f, 0);
        EXPECT_EQ(interleaved.process(-7.0f, 1), -7);
        EXPECT_EQ(left, alone.process(100.4f, 0)) << "sample " << i;
    }
}

TEST(Dither, NonFiniteSamplesGiveBoundedOutputAndLeaveNoTrace) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float in;
        int32_t out;
    } cases[] = {{inf, kMax16}, {-inf, kMin16}, {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const auto& c : cases) {
        DitherGenerator dither(1, kMin16, kMax16, 0.0);
        EXPECT_EQ(dither.process(1.4f, 0), 1);
        EXPECT_EQ(dither.process(c.in, 0), c.out);
        EXPECT_EQ(dither.process(10.0f, 0), 10);
    }
}

TEST(Dither, NoiseIsRepeatableAndKeepsTheAverage) {
    DitherGenerator first(1, kMin16, kMax16, 1.0);
    DitherGenerator second(1, kMin16, kMax16, 1.0);
    DitherGenerator plain(1, kMin16, kMax16, 0.0);
    const int n = 10000;
    long long sum = 0;
    int differences = 0;
    for (int i = 0; i < n; ++i) {
        const int32_t r = first.process(100.4f, 0);
        ASSERT_EQ(r, second.process(100.4f, 0));
        ASSERT_GE(r, 98);
        ASSERT_LE(r, 103);
        if (r != plain.process(100.4f, 0)) {
            ++differences;
        }
        sum += r;
    }
    EXPECT_GT(differences, n / 10);
    // The error feedback keeps the output sum within one error of the input sum.
    EXPECT_NEAR(static_cast<double>(sum) / n, 100.4, 2.0 / n);
}

TEST(Dither, NoiseCounterWrapsAtTheTableSize) {
    DitherGenerator dither(2, kMin16, kMax16, 0.5);
    for (int32_t i = 0; i < DitherGenerator::kNoiseEntries - 1; ++i) {
        dither.process(0.0f, static_cast<unsigned>(i % 2));
    }
    EXPECT_EQ(dither.noiseCounter(), DitherGenerator::kNoiseEntries - 1);
    dither.process(0.0f, 1);
    EXPECT_EQ(dither.noiseCounter(), 0);
    dither.process(0.0f, 0);
    EXPECT_EQ(dither.noiseCounter(), 1);
}

TEST(TruncateToRange, TruncatesTowardZeroAndClips) {
    const struct {
        float in;
        int32_t out;
    } cases[] = {
        {100.9f, 100}, {-100.9f, -100}, {127.9f, 127}, {128.0f, 127},
        {-128.5f, -128}, {-129.0f, -128}, {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 127}, {-std::numeric_limits<float>::infinity(), -128},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(truncateToRange(c.in, -128, 127), c.out) << "y = " << c.in;
    }
    EXPECT_EQ(truncateToRange(2147483648.0f, std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::max()),
              std::numeric_limits<int32_t>::max());
}

}  // namespace
