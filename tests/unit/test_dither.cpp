/*
 * Tests DitherGenerator, which turns scaled float samples into clipped integers, together with the
 * free helpers roundHalfAwayFromZero and truncateToRange. A generator is built from a channel
 * count, a clip minimum and maximum, and a noise amplitude. process(sample, channel) handles one
 * sample and carries its rounding or clipping error into the next sample of that channel;
 * processFrames does the same over interleaved frames. A noise counter shared by all channels
 * advances once per sample and wraps at kNoiseEntries. A parameterised suite checks that
 * processFrames matches process bit for bit in outputs, stored errors and counter, however the
 * frames are split into calls.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "plugin/Dither.h"

namespace {

constexpr int32_t kMin16 = -32768;
constexpr int32_t kMax16 = 32767;

TEST(Dither, ErrorFeedbackAveragesAConstantInput) {
    // With no noise, each sample's error is added to the next sample of its channel. 100.4 gives
    // 100 (error 0.4), 100.8 gives 101 (−0.2), 100.2 gives 100 (0.2), 100.6 gives 101 (−0.4), and
    // 100.0 gives 100 (0). The cycle of five then repeats with two 101s, averaging 100.4.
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

// Each case uses a fresh generator, so no error is carried in and only the rounding of a first
// sample is seen.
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
    // 130 clips to 127 and leaves an error of 3 on channel 0, so the next 100 on that channel
    // comes out as 103. By then the error is 0, and the following 100 stays 100.
    EXPECT_EQ(dither.process(130.0f, 0), 127);
    EXPECT_EQ(dither.process(100.0f, 1), 100);  // the other channel keeps its own history
    EXPECT_EQ(dither.process(100.0f, 0), 103);
    EXPECT_EQ(dither.process(100.0f, 0), 100);

    // On channel 1, −140 clips to −128 with an error of −12, which turns the next −100 into −112.
    EXPECT_EQ(dither.process(-140.0f, 1), -128);
    EXPECT_EQ(dither.process(-100.0f, 1), -112);
}

TEST(Dither, ChannelsKeepSeparateErrors) {
    // Channel 1 gets an integer every time, so it has no error to pass on. Channel 0 must then
    // match a one-channel generator fed the same values, which would fail if the two channels
    // shared one error.
    DitherGenerator interleaved(2, kMin16, kMax16, 0.0);
    DitherGenerator alone(1, kMin16, kMax16, 0.0);
    for (int i = 0; i < 20; ++i) {
        const int32_t left = interleaved.process(100.4f, 0);
        EXPECT_EQ(interleaved.process(-7.0f, 1), -7);
        EXPECT_EQ(left, alone.process(100.4f, 0)) << "sample " << i;
    }
}

// Infinities clip to the bound and NaN gives 0. The plain 10 after them must come out as 10, so no
// infinite or NaN error is carried forward.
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
    // Two generators with the same amplitude give the same sequence. Outputs stay within 98..103,
    // and more than a tenth of them differ from the noiseless run.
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
    // The counter advances once per processed sample, whichever channel the sample is for. After
    // kNoiseEntries − 1 samples on alternating channels it reads kNoiseEntries − 1; the next
    // sample wraps it to 0 and the one after moves it to 1.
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

TEST(Dither, RoundsLikeTheBranchOnHalvesOnTheSignedZerosAndNextToHalves) {
    // Adding 0.5 to the double just below 0.5 gives a value exactly halfway between 1.0 and the
    // double below it, which rounds to 1.0, so the branch yields 1 there and roundHalfAwayFromZero
    // must too. For −0.0 the test −0.0 >= 0.0 holds, giving 0. The large values put ties next to
    // the int32 bounds, where ±0.5 still lands inside the range.
    const double justBelowHalf = std::nextafter(0.5, 0.0);
    const double values[] = {0.0, -0.0, 0.5, -0.5, 2.5, -2.5, 1.5, -1.5, justBelowHalf, -justBelowHalf,
                             std::nextafter(2.5, 3.0), std::nextafter(-2.5, -3.0), 32766.5, -32767.5,
                             8388606.5, -8388607.5, 2147483646.5, -2147483647.5, 1e-300, -1e-300};
    for (double v : values) {
        const int32_t branch = static_cast<int32_t>(v >= 0.0 ? v + 0.5 : v - 0.5);
        EXPECT_EQ(roundHalfAwayFromZero(v), branch) << "v = " << v;
    }
    EXPECT_EQ(roundHalfAwayFromZero(-0.0), 0);
    EXPECT_EQ(roundHalfAwayFromZero(-2.5), -3);
}

// processFrames against process, sample by sample: outputs, errors and counter must agree
// exactly, however the frames are split into calls.
struct RunCase {
    // Used in printed and generated test names.
    const char* name;
    unsigned channels;
    // Sets the clip range of both generators in the test body.
    int bits;
    double amplitude;
    // Scaled samples, interleaved; each inner list is one call of processFrames.
    std::vector<std::vector<float>> calls;
};

// Lets gtest print a case as its name, channel count and bits.
void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name << ", " << c.channels << " channels, " << c.bits << " bits";
}

class DitherRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(DitherRuns, GiveWhatSingleSamplesGive) {
    const RunCase& c = GetParam();
    // For example, 8 bits gives −128..127, 16 gives −32768..32767, and 24 gives −8388608..8388607.
    const int32_t clipMin = -(1 << (c.bits - 1));
    const int32_t clipMax = (1 << (c.bits - 1)) - 1;
    std::vector<float> all;
    // The concatenated calls form the reference input, so a split changes only how processFrames
    // is called.
    for (const std::vector<float>& call : c.calls) all.insert(all.end(), call.begin(), call.end());

    DitherGenerator single(c.channels, clipMin, clipMax, c.amplitude);
    std::vector<int32_t> expected;
    // Interleaved samples belong to channel i % channels; with 3 channels, for example, sample 7
    // is channel 1.
    for (size_t i = 0; i < all.size(); ++i) expected.push_back(single.process(all[i], static_cast<unsigned>(i % c.channels)));

    const auto check = [&](DitherGenerator& runs, const std::vector<int32_t>& got, const char* split) {
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i], expected[i]) << split << ": sample " << i << ", y = " << all[i];
        }
        EXPECT_EQ(runs.noiseCounter(), single.noiseCounter()) << split;
        for (unsigned ch = 0; ch < c.channels; ++ch) {
            // Errors are compared by bit pattern, so a stored −0.0 and a stored +0.0, which ==
            // treats as equal, count as different.
            EXPECT_EQ(std::bit_cast<uint64_t>(runs.lastError(ch)), std::bit_cast<uint64_t>(single.lastError(ch)))
                << split << ": channel " << ch;
        }
    };
    {
        DitherGenerator runs(c.channels, clipMin, clipMax, c.amplitude);
        std::vector<int32_t> got;
        for (const std::vector<float>& call : c.calls) {
            std::vector<int32_t> out(call.size());
            // Every call list holds whole frames, so dividing by the channel count gives its frame
            // count exactly.
            runs.processFrames(call.data(), static_cast<uint32_t>(call.size() / c.channels), out.data());
            got.insert(got.end(), out.begin(), out.end());
        }
        check(runs, got, "as listed");
    }
    {
        DitherGenerator runs(c.channels, clipMin, clipMax, c.amplitude);
        std::vector<int32_t> got(all.size());
        runs.processFrames(all.data(), static_cast<uint32_t>(all.size() / c.channels), got.data());
        check(runs, got, "in one call");
    }
    {
        DitherGenerator runs(c.channels, clipMin, clipMax, c.amplitude);
        std::vector<int32_t> got(all.size());
        // Passing one frame per call makes every frame boundary a call boundary as well.
        for (size_t i = 0; i < all.size(); i += c.channels) runs.processFrames(&all[i], 1, &got[i]);
        check(runs, got, "frame by frame");
    }
}

// Tiles the pattern and cuts it to exactly count values; a three-value pattern with count 4 gives
// the pattern plus its first value.
std::vector<float> repeated(std::vector<float> pattern, size_t count) {
    std::vector<float> out;
    while (out.size() < count) out.insert(out.end(), pattern.begin(), pattern.end());
    out.resize(count);
    return out;
}

// Interleaved sines: channel ch at frame f is amplitude × sin(fraction × f × (ch+1)), so each
// channel has its own frequency.
std::vector<float> tones(unsigned channels, size_t frames, double amplitude, double fraction) {
    std::vector<float> out;
    for (size_t f = 0; f < frames; ++f) {
        for (unsigned ch = 0; ch < channels; ++ch) {
            out.push_back(static_cast<float>(amplitude * std::sin(fraction * static_cast<double>(f * (ch + 1)))));
        }
    }
    return out;
}

std::vector<RunCase> runCases() {
    std::vector<RunCase> cases;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (int bits : {8, 16, 24}) {
        // top and bottom equal the clip bounds the test body derives from the same bits, for
        // example 127 and −128 for 8 bits.
        const float top = static_cast<float>((1 << (bits - 1)) - 1);
        const float bottom = -top - 1.0f;
        for (unsigned channels : {1u, 2u, 3u}) {
            // 600 frames' worth of samples, a whole number of frames for any channel count.
            const size_t n = 600 * channels;
            cases.push_back({"tones", channels, bits, 0.0, {tones(channels, 600, 0.9 * top, 0.01)}});
            cases.push_back({"tones with noise", channels, bits, 1.0, {tones(channels, 600, 0.9 * top, 0.01)}});
            cases.push_back({"halves", channels, bits, 0.0, {repeated({2.5f, -2.5f, 0.5f, -0.5f, 7.0f, -1.5f, 3.25f}, n)}});
            // A tie leaves an error of one half, which digital silence then turns into +-1.
            cases.push_back({"silence after a half", channels, bits, 0.0,
                             {repeated({2.5f}, channels), repeated({0.0f, -0.0f}, n)}});
            cases.push_back({"silence after a negative half", channels, bits, 0.0,
                             {repeated({-2.5f}, channels), repeated({-0.0f, 0.0f}, n)}});
            // Clipping carries a large error into the next call, which starts next to the bound.
            cases.push_back({"clipped low, then next to the bound", channels, bits, 0.0,
                             {repeated({bottom - 3.0f}, channels),
                              repeated({bottom + 0.25f, bottom + 0.75f, bottom + 0.5f, bottom + 2.0f}, n)}});
            cases.push_back({"clipped high, then next to the bound", channels, bits, 0.0,
                             {repeated({top + 3.0f}, channels),
                              repeated({top - 0.25f, top - 0.75f, top - 0.5f, top + 0.25f, top - 2.0f}, n)}});
            // Values a quarter and a half step past each bound, where rounding and clipping meet
            // within one call.
            cases.push_back({"next to both bounds", channels, bits, 0.0,
                             {repeated({top + 0.25f, top + 0.5f, top - 0.5f, bottom - 0.25f, bottom - 0.5f, bottom + 0.5f}, n)}});
            // A sample far below one step leaves an error that needs many more bits.
            cases.push_back({"tiny, then quiet", channels, bits, 0.0,
                             {repeated({1e-30f, -3e-12f}, channels), tones(channels, 600, 3.0, 0.05)}});
            cases.push_back({"tiny, then loud", channels, bits, 0.0,
                             {repeated({7e-20f}, channels), tones(channels, 600, 0.99 * top, 0.05)}});
            // 300 frames of tones build up errors before NaN, the infinities, an out-of-range
            // 1e30, −0.0 and a tie arrive.
            cases.push_back({"not finite", channels, bits, 0.0,
                             {tones(channels, 300, 100.0, 0.1), repeated({nan, inf, -inf, 1e30f, -0.0f, 5.5f}, n)}});
        }
    }
    return cases;
}

std::string runCaseName(const ::testing::TestParamInfo<RunCase>& info) {
    std::string name;
    // Generated test names may hold only letters, digits and underscores, so other characters of
    // the case name become '_'. The channel count and bits are then appended, as in
    // tones_with_noise_2ch_16bit.
    for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name + "_" + std::to_string(info.param.channels) + "ch_" + std::to_string(info.param.bits) + "bit";
}

INSTANTIATE_TEST_SUITE_P(Sequences, DitherRuns, ::testing::ValuesIn(runCases()), runCaseName);

// Unlike process, truncation drops the fraction toward zero and then clips, so −128.5 becomes −128
// and 128.0 becomes 127; NaN gives 0.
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
    // 2147483648.0f is the smallest float above the int32 maximum and still clips to that maximum.
    EXPECT_EQ(truncateToRange(2147483648.0f, std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::max()),
              std::numeric_limits<int32_t>::max());
}

}  // namespace
