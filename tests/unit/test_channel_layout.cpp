/*
 * Checks the six-channel layout helpers on single frames and short blocks. outputChannelsFor
 * derives the output channel count from the source count, the "mc6_dm" mode and a mono flag.
 * chooseMix turns the source count, that output count, the mode and the "_mc6_map" value into a
 * ChannelMix. buildFrame then writes one interleaved output frame from per-channel sample arrays
 * at a frame index. The expected gains are 0.707 for centre and LFE into the fronts,
 * opposite-phase surrounds in the two-channel mixes, and a plain average for mono.
 */
#include <gtest/gtest.h>

#include <vector>

#include "plugin/ChannelLayout.h"

namespace {

// Source channel indices in the default order FL FC FR BL BR LFE.
constexpr unsigned FC = 1, BL = 3, BR = 4, LFE = 5;

// Channel settings as stored: "mc6_dm" values and "_mc6_map" values.
constexpr int kLeave = 0, kRemap = 1, kDown4 = 2, kDs = 3, kDs2 = 4, kMono = 5;
// The tests show what kBroken changes: source channels 1 and 2 trade roles, so index 1 is read as
// front right and index 2 as centre.
constexpr int kCorrect = 0, kBroken = 1;

// A block of decoded samples laid out as the decoder hands it over: one array per channel.
class Block {
public:
    // The pointers are taken only after channels_ holds its final vectors, so each points at the
    // data of an inner vector this object owns; pcm()[c][f] then reads sample f of channel c.
    explicit Block(std::vector<std::vector<float>> channels) : channels_(std::move(channels)) {
        for (const std::vector<float>& c : channels_) {
            pointers_.push_back(c.data());
        }
    }
    // One frame of the given values, placed at frame 1 so that the frame index is exercised.
    static Block frame(const std::vector<float>& values) {
        std::vector<std::vector<float>> channels;
        for (float v : values) {
            // Each channel gets the three samples 99, v, -99, and callers read frame 1, so reading
            // frame 0 or 2 by mistake shows up as ±99 in the output.
            channels.push_back({99.0f, v, -99.0f});
        }
        return Block(std::move(channels));
    }
    // The per-channel pointer table, in the planar form that buildFrame reads.
    const float* const* pcm() const { return pointers_.data(); }
    unsigned channels() const { return static_cast<unsigned>(channels_.size()); }

private:
    std::vector<std::vector<float>> channels_;
    std::vector<const float*> pointers_;
};

// Runs the three helpers in order on one frame, passing the count from outputChannelsFor into
// chooseMix, and returns the output frame.
std::vector<float> mixFrame(const std::vector<float>& source, int mc6Mode, int mc6Map, bool mono) {
    const Block block = Block::frame(source);
    const unsigned out = outputChannelsFor(block.channels(), mc6Mode, mono);
    const ChannelMix mix = chooseMix(block.channels(), out, mc6Mode, mc6Map);
    EXPECT_EQ(mix.outChannels, out);
    // The buffer is one element longer than the chosen count and prefilled with 1234, so any write
    // past the frame changes the last element and fails the check before that element is dropped.
    std::vector<float> result(out + 1, 1234.0f);
    buildFrame(mix, block.pcm(), 1, result.data());
    EXPECT_EQ(result.back(), 1234.0f) << "wrote past the output frame";
    result.pop_back();
    return result;
}

// A six-channel frame with 1.0 in one channel and 0 elsewhere, so each output value is exactly the
// gain that channel receives.
std::vector<float> oneHot(unsigned channel) {
    std::vector<float> frame(6, 0.0f);
    frame[channel] = 1.0f;
    return frame;
}

// Out-of-range modes such as 9 and -1 keep all six channels. Mono gives one channel whatever the
// mode. Any source count other than six keeps its count unless mono is set.
TEST(ChannelLayout, OutputCountFollowsTheSettings) {
    const struct {
        unsigned source;
        int mode;
        bool mono;
        unsigned out;
    } cases[] = {
        {6, kLeave, false, 6}, {6, kRemap, false, 6}, {6, kDown4, false, 4}, {6, kDs, false, 2},
        {6, kDs2, false, 2},   {6, kMono, false, 1},  {6, 9, false, 6},      {6, -1, false, 6},
        {6, kLeave, true, 1},  {6, kDown4, true, 1},  {2, kDs, false, 2},    {5, kDown4, false, 5},
        {8, kMono, false, 8},  {1, kLeave, false, 1}, {2, kLeave, true, 1},  {8, kLeave, true, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outputChannelsFor(c.source, c.mode, c.mono), c.out)
            << c.source << " channels, mode " << c.mode << ", mono " << c.mono;
    }
}

TEST(ChannelLayout, CentreOnlyFrame) {
    const std::vector<float> centre = oneHot(FC);
    // A centre of 1.0 enters both fronts at 0.707 in DS and DS2, and the four-channel downmix
    // leaves its two rear outputs at 0.
    EXPECT_EQ(mixFrame(centre, kDs, kCorrect, false), (std::vector<float>{0.707f, 0.707f}));
    EXPECT_EQ(mixFrame(centre, kDs2, kCorrect, false), (std::vector<float>{0.707f, 0.707f}));
    EXPECT_EQ(mixFrame(centre, kDown4, kCorrect, false), (std::vector<float>{0.707f, 0.707f, 0.0f, 0.0f}));
}

// Under DS each surround adds -0.707 to the left output and +0.707 to the right. Under DS2 the two
// surrounds get unequal weights, 0.8403 and 0.5949, with the larger one on the surround's own side
// and the left contribution still negative.
TEST(ChannelLayout, SurroundsEnterTheTwoChannelMixesInOppositePhase) {
    std::vector<float> ds = mixFrame(oneHot(BL), kDs, kCorrect, false);
    EXPECT_FLOAT_EQ(ds[0], -0.707f);
    EXPECT_FLOAT_EQ(ds[1], 0.707f);
    ds = mixFrame(oneHot(BR), kDs, kCorrect, false);
    EXPECT_FLOAT_EQ(ds[0], -0.707f);
    EXPECT_FLOAT_EQ(ds[1], 0.707f);

    std::vector<float> ds2 = mixFrame(oneHot(BL), kDs2, kCorrect, false);
    EXPECT_NEAR(ds2[0], -0.8402711, 1e-7);
    EXPECT_NEAR(ds2[1], 0.5948664, 1e-7);
    ds2 = mixFrame(oneHot(BR), kDs2, kCorrect, false);
    EXPECT_NEAR(ds2[0], -0.5948664, 1e-7);
    EXPECT_NEAR(ds2[1], 0.8402711, 1e-7);
}

TEST(ChannelLayout, DownmixesAddCentreAndLfeToTheFronts) {
    // FL FC FR BL BR LFE
    const std::vector<float> frame = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    // Expected sums are worked in double from the float inputs and rounded to float once, and the
    // exact EXPECT_EQ requires buildFrame to give that same float. For the four-channel downmix,
    // left is 0.1 + 0.707 × (0.2 + 0.6) ≈ 0.6656, and the rears pass through as 0.4 and 0.5.
    const double fl = 0.1f, fc = 0.2f, fr = 0.3f, bl = 0.4f, br = 0.5f, lfe = 0.6f;
    EXPECT_EQ(mixFrame(frame, kDown4, kCorrect, false),
              (std::vector<float>{static_cast<float>(fl + 0.707 * (fc + lfe)),
                                  static_cast<float>(fr + 0.707 * (fc + lfe)), 0.4f, 0.5f}));
    // DS subtracts both surrounds on the left and adds them on the right. Left = 0.1 + 0.707 ×
    // (0.2 − 0.4 − 0.5 + 0.6) ≈ 0.0293, and right = 0.3 + 0.707 × 1.7 ≈ 1.5019.
    EXPECT_EQ(mixFrame(frame, kDs, kCorrect, false),
              (std::vector<float>{static_cast<float>(fl + 0.707 * (fc - bl - br + lfe)),
                                  static_cast<float>(fr + 0.707 * (fc + lfe + br + bl))}));
    // The broken order swaps what is read as front right and centre.
    EXPECT_EQ(mixFrame(frame, kDs, kBroken, false),
              (std::vector<float>{static_cast<float>(fl + 0.707 * (fr - bl - br + lfe)),
                                  static_cast<float>(fc + 0.707 * (fr + lfe + br + bl))}));
}

TEST(ChannelLayout, RemapFollowsTheSourceOrder) {
    const std::vector<float> frame = {10, 11, 12, 13, 14, 15};
    // With the correct map, remap writes source channels 0, 2, 1, 5, 3, 4 in that order. With the
    // broken map the first three stay in place, because channels 1 and 2 are already read swapped.
    EXPECT_EQ(mixFrame(frame, kRemap, kCorrect, false), (std::vector<float>{10, 12, 11, 15, 13, 14}));
    EXPECT_EQ(mixFrame(frame, kRemap, kBroken, false), (std::vector<float>{10, 11, 12, 15, 13, 14}));
}

TEST(ChannelLayout, LeaveAsIsIgnoresTheSourceOrder) {
    const std::vector<float> frame = {10, 11, 12, 13, 14, 15};
    // Leave-as-is copies the six values through whatever the map value.
    EXPECT_EQ(mixFrame(frame, kLeave, kCorrect, false), frame);
    EXPECT_EQ(mixFrame(frame, kLeave, kBroken, false), frame);
}

// The mono value is the float sum of all six channels divided by 6, LFE included, so a lone LFE of
// 1.0 gives 1/6. The mono flag also wins over a DS2 mode and a broken map.
TEST(ChannelLayout, MonoAveragesEveryChannelIncludingLfe) {
    const std::vector<float> frame = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    float sum = 0.0f;
    for (float v : frame) {
        sum += v;
    }
    const float average = sum / 6.0f;
    EXPECT_EQ(mixFrame(frame, kLeave, kCorrect, true), (std::vector<float>{average}));
    EXPECT_EQ(mixFrame(frame, kDs2, kBroken, true), (std::vector<float>{average}));
    EXPECT_EQ(mixFrame(frame, kMono, kCorrect, false), (std::vector<float>{average}));
    EXPECT_EQ(mixFrame(oneHot(LFE), kMono, kCorrect, false), (std::vector<float>{1.0f / 6.0f}));
}

TEST(ChannelLayout, OtherChannelCountsIgnoreTheSixChannelSettings) {
    // For every count except six, all six modes and both maps copy the frame through unchanged,
    // and the mono flag still averages all channels.
    for (unsigned channels : {1u, 2u, 3u, 4u, 5u, 7u, 8u}) {
        std::vector<float> frame;
        float sum = 0.0f;
        for (unsigned k = 0; k < channels; ++k) {
            frame.push_back(0.05f * static_cast<float>(k + 1));
            sum += frame.back();
        }
        for (int mode : {kLeave, kRemap, kDown4, kDs, kDs2, kMono}) {
            for (int map : {kCorrect, kBroken}) {
                EXPECT_EQ(mixFrame(frame, mode, map, false), frame) << channels << " channels, mode " << mode;
                EXPECT_EQ(mixFrame(frame, mode, map, true),
                          (std::vector<float>{sum / static_cast<float>(channels)}))
                    << channels << " channels, mode " << mode;
            }
        }
    }
}

TEST(ChannelLayout, WalksThroughTheFramesOfABlock) {
    // Channel c holds 3c+1, 3c+2, 3c+3. At frame f the remapped output is therefore f+1 plus 0, 6,
    // 3, 15, 9, 12, which are the offsets of source channels 0, 2, 1, 5, 3, 4.
    const Block block({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, {13, 14, 15}, {16, 17, 18}});
    const ChannelMix mix = chooseMix(6, 6, kRemap, kCorrect);
    float out[6];
    for (int frame = 0; frame < 3; ++frame) {
        buildFrame(mix, block.pcm(), frame, out);
        const float base = static_cast<float>(frame + 1);
        EXPECT_EQ((std::vector<float>(out, out + 6)),
                  (std::vector<float>{base, base + 6, base + 3, base + 15, base + 9, base + 12}));
    }
}

// The output is opened with the count of the settings at that time; a later settings change
// must never make a frame longer or shorter than that count.
TEST(ChannelLayout, AnyOutputCountIsWrittenExactly) {
    const std::vector<float> values = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    // Every pairing of source count, output count from 0 to 8 and mode from -1 to 6 must fill
    // exactly the requested count. This is checked with the same trailing sentinel that mixFrame
    // uses.
    for (unsigned source : {1u, 2u, 6u}) {
        const Block block = Block::frame(std::vector<float>(values.begin(), values.begin() + source));
        for (unsigned out = 0; out <= 8; ++out) {
            for (int mode = -1; mode <= 6; ++mode) {
                const ChannelMix mix = chooseMix(source, out, mode, kBroken);
                std::vector<float> result(out + 1, 1234.0f);
                buildFrame(mix, block.pcm(), 1, result.data());
                EXPECT_EQ(result.back(), 1234.0f) << source << " -> " << out << ", mode " << mode;
            }
        }
    }
    // Six channels opened as two under DS2, then the setting turned to "leave as is".
    const ChannelMix mix = chooseMix(6, 2, kLeave, kCorrect);
    // Six sources opened as two outputs get the DS downmix kind even though the mode is
    // leave-as-is. Here the kind comes from the output count chooseMix is given, not from the
    // mode.
    EXPECT_EQ(mix.kind, ChannelMixKind::DownmixDs);
}

}  // namespace
