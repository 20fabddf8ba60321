// The sample conversion checked byte for byte against a plain restatement of its arithmetic: every
// sample width, with and without limiter and dither, for every way of building output channels,
// over long inputs full of the values where the arithmetic is delicate, converted in pieces of
// every size. The restatement below is naive on purpose: one sample at a time, each step in the
// order it is described, nothing hoisted, nothing vectorised, so that it can serve as the oracle
// for however the conversion itself is organised.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "plugin/DecodeContext.h"
#include "settings/Settings.h"

namespace {

struct Layout {
    unsigned sourceChannels;
    int mc6Mode;  // "mc6_dm"
    int mc6Map;   // "_mc6_map"
    bool mono;    // "mono"
};

struct Case {
    Layout layout;
    unsigned bits;
    bool limit;
    bool dither;
    float gain;
    uint32_t seed;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.layout.sourceChannels << " channels, mc6_dm " << c.layout.mc6Mode << ", _mc6_map " << c.layout.mc6Map
        << (c.layout.mono ? ", mono" : "") << ", " << c.bits << " bits" << (c.limit ? ", limiter" : "")
        << (c.dither ? ", dither" : "") << ", gain " << c.gain;
}

// The conversion of one stream, written out step by step.
class PlainConversion {
public:
    PlainConversion(const Layout& layout, unsigned bits, float gain)
        : layout_(layout),
          bits_(bits),
          gain_(gain),
          clipMin_(-(1 << (bits - 1))),
          clipMax_((1 << (bits - 1)) - 1),
          outChannels_(outputCount(layout)) {}

    unsigned outChannels() const { return outChannels_; }
    bool hasGenerator() const { return hasGenerator_; }
    double error(unsigned channel) const { return errors_[channel]; }
    int32_t noiseCounter() const { return noiseCounter_; }

    void startBlock(const float* const* pcm, int frames) {
        pcm_ = pcm;
        frameIndex_ = 0;
        remaining_ = frames * static_cast<int32_t>(outChannels_);
    }
    int32_t remaining() const { return remaining_; }

    uint32_t convert(uint32_t maxBytes, unsigned char* destination, bool limit, bool dither) {
        const uint32_t bytes = bits_ / 8;
        if (maxBytes == 0 || remaining_ == 0) return 0;
        uint32_t n = std::min(maxBytes / bytes, static_cast<uint32_t>(remaining_));
        n -= n % outChannels_;
        if (n == 0) return 0;
        remaining_ -= static_cast<int32_t>(n);
        const double scale = static_cast<double>((1 << (bits_ - 1)) - 1);
        const int32_t offset = bits_ == 8 ? 128 : 0;
        for (uint32_t written = 0; written < n; written += outChannels_) {
            const std::vector<float> values = frame(frameIndex_);
            for (unsigned ch = 0; ch < outChannels_; ++ch) {
                double x = static_cast<double>(values[ch]) * static_cast<double>(gain_);
                if (limit) x = limited(x);
                const float y = static_cast<float>(x * scale);
                if (dither && !hasGenerator_) {
                    hasGenerator_ = true;
                    errors_.assign(outChannels_, 0.0);
                    noiseCounter_ = 0;
                }
                int32_t v = dither ? requantise(y, ch) : truncated(y);
                v += offset;
                for (uint32_t b = 0; b < bytes; ++b) {
                    *destination++ = static_cast<unsigned char>(static_cast<uint32_t>(v) >> (8 * b));
                }
            }
            ++frameIndex_;
        }
        return n * bytes;
    }

private:
    static unsigned outputCount(const Layout& layout) {
        if (layout.mono) return 1;
        if (layout.sourceChannels != 6) return layout.sourceChannels;
        switch (layout.mc6Mode) {
        case 2: return 4;
        case 3:
        case 4: return 2;
        case 5: return 1;
        default: return 6;
        }
    }

    std::vector<float> frame(int index) const {
        const unsigned sources = layout_.sourceChannels;
        std::vector<float> s(sources);
        for (unsigned k = 0; k < sources; ++k) s[k] = pcm_[k][index];
        if (outChannels_ == 1) {
            float sum = 0.0f;
            for (unsigned k = 0; k < sources; ++k) sum += s[k];
            return {sum / static_cast<float>(sources)};
        }
        if (sources != 6 || (outChannels_ == 6 && layout_.mc6Mode != 1)) return s;

        const double centreWeight = 0.707;
        const double f = 1.1885022274370185;
        const unsigned frontRight = layout_.mc6Map == 0 ? 2 : 1;
        const unsigned frontCentre = layout_.mc6Map == 0 ? 1 : 2;
        const double FL = s[0], FR = s[frontRight], FC = s[frontCentre], BL = s[3], BR = s[4], LFE = s[5];
        switch (outChannels_) {
        case 6:
            return {s[0], s[frontRight], s[frontCentre], s[5], s[3], s[4]};
        case 4:
            return {static_cast<float>(FL + centreWeight * (FC + LFE)), static_cast<float>(FR + centreWeight * (FC + LFE)),
                    static_cast<float>(BL), static_cast<float>(BR)};
        default:
            if (layout_.mc6Mode == 3) {
                return {static_cast<float>(FL + centreWeight * (FC - BL - BR + LFE)),
                        static_cast<float>(FR + centreWeight * (FC + LFE + BR + BL))};
            }
            return {static_cast<float>(FL + centreWeight * (FC - f * BL - BR / f + LFE)),
                    static_cast<float>(FR + centreWeight * (FC + LFE + BL / f + f * BR))};
        }
    }

    static double limited(double x) {
        if (x < -0.5) return 0.5 * std::tanh(2.0 * (x + 0.5)) - 0.5;
        if (x > 0.5) return 0.5 * (std::tanh(2.0 * (x - 0.5)) + 1.0);
        return x;
    }

    // Error feedback with a noise table of zeros (the conversion's amplitude is 0). A sample
    // that is not finite gives the bound of its sign (0 for NaN) and clears the channel's error.
    int32_t requantise(float y, unsigned channel) {
        double& error = errors_[channel];
        const double u = static_cast<double>(y) - error;
        noiseCounter_ = (noiseCounter_ + 1) % 65536;
        if (!std::isfinite(u)) {
            error = 0.0;
            return u > 0.0 ? clipMax_ : (u < 0.0 ? clipMin_ : 0);
        }
        double v = u;
        if (v < clipMin_) v = clipMin_;
        if (v > clipMax_) v = clipMax_;
        const int32_t r = static_cast<int32_t>(v >= 0.0 ? v + 0.5 : v - 0.5);
        error = static_cast<double>(r) - u;
        return r;
    }

    int32_t truncated(float y) const {
        const double value = y;
        if (std::isnan(value)) return 0;
        if (value < clipMin_) return clipMin_;
        if (value > clipMax_) return clipMax_;
        return static_cast<int32_t>(value);
    }

    Layout layout_;
    unsigned bits_;
    float gain_;
    int32_t clipMin_;
    int32_t clipMax_;
    unsigned outChannels_;
    const float* const* pcm_ = nullptr;
    int32_t frameIndex_ = 0;
    int32_t remaining_ = 0;
    bool hasGenerator_ = false;
    std::vector<double> errors_;
    int32_t noiseCounter_ = 0;
};

// Decoder blocks whose content changes from block to block between ordinary signals and the
// values where the conversion has decisions to make.
class BlockMaker {
public:
    BlockMaker(uint32_t seed, unsigned channels, unsigned bits, float gain)
        : random_(seed), channels_(channels), gain_(gain), scale_(static_cast<double>((1 << (bits - 1)) - 1)) {
        const double clipMax = scale_;
        const double clipMin = -scale_ - 1.0;
        // Samples that land on or next to the clipping bounds, the rounding halves and the
        // limiter's knee once gain and scale are applied.
        const double targets[] = {clipMax, clipMax + 0.5, clipMax + 1.0, clipMax - 0.5, clipMin, clipMin - 0.5,
                                  clipMin - 1.0, clipMin + 0.5, 0.5, -0.5, 1.5, -2.5};
        for (double y : targets) addWithNeighbours(static_cast<float>(y / (gain_ * scale_)));
        for (double x : {0.5, -0.5, 1.0, -1.0}) addWithNeighbours(static_cast<float>(x / gain_));
        // Finite samples within a few steps of either bound, in quarter steps.
        for (int quarter = -12; quarter <= 12; ++quarter) {
            nearBounds_.push_back(static_cast<float>((clipMax + quarter / 4.0) / (gain_ * scale_)));
            nearBounds_.push_back(static_cast<float>((clipMin + quarter / 4.0) / (gain_ * scale_)));
        }
        const float inf = std::numeric_limits<float>::infinity();
        const float specials[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                                  inf, -inf, 0.0f, -0.0f, std::numeric_limits<float>::max(),
                                  -std::numeric_limits<float>::max(), 1e30f, -1e30f,
                                  std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
                                  1e-12f, -3e-13f, 1e-9f, 2.5f, -7.0f};
        edges_.insert(edges_.end(), std::begin(specials), std::end(specials));
    }

    // One block of `frames` frames, one array per channel.
    std::vector<std::vector<float>> next(int frames) {
        std::vector<std::vector<float>> block(channels_, std::vector<float>(static_cast<size_t>(frames)));
        const int kind = pick(0, 8);
        const int edgeOdds = std::array{4, 64, 1024}[static_cast<size_t>(pick(0, 2))];
        const int silenceFrom = pick(0, frames);
        for (unsigned ch = 0; ch < channels_; ++ch) {
            const double f1 = uniform(0.001, 0.2);
            const double f2 = uniform(0.001, 0.2);
            const double a1 = uniform(0.0, 1.1);
            const double a2 = uniform(0.0, 0.3);
            const float constant = static_cast<float>(uniform(-1.2, 1.2));
            for (int i = 0; i < frames; ++i) {
                float& s = block[ch][static_cast<size_t>(i)];
                switch (kind) {
                case 0:  // tones with a little noise, now and then beyond full scale
                    s = static_cast<float>(a1 * std::sin(f1 * (phase_ + i)) + a2 * std::sin(f2 * (phase_ + i)) +
                                           uniform(-1e-3, 1e-3));
                    break;
                case 1:  // multiples of 1/64, so that exact halves reach the rounding
                    s = static_cast<float>(pick(-80, 80)) / 64.0f;
                    break;
                case 2:  // ordinary values with edge values mixed in, densely or sparsely
                    s = pick(1, edgeOdds) == 1 ? edges_[static_cast<size_t>(pick(0, static_cast<int>(edges_.size()) - 1))]
                                               : static_cast<float>(uniform(-1.3, 1.3));
                    break;
                case 3:  // a quiet passage with values far below the smallest step now and then
                    s = pick(0, 200) == 0 ? static_cast<float>(uniform(-1e-12, 1e-12))
                                          : static_cast<float>(a1 * 1e-3 * std::sin(f1 * (phase_ + i)));
                    break;
                case 4:  // a constant, silence included
                    s = pick(0, 1) == 0 ? constant : 0.0f;
                    break;
                case 5:  // full-scale noise
                    s = static_cast<float>(uniform(-1.0, 1.0));
                    break;
                case 6:  // multiples of 1/64, then digital silence, entered with any error history
                    s = i < silenceFrom ? static_cast<float>(pick(-80, 80)) / 64.0f : 0.0f;
                    break;
                case 7:  // tones that now and then end a little inside or beyond a clipping bound
                    s = pick(1, 16) == 1 ? nearBounds_[static_cast<size_t>(pick(0, static_cast<int>(nearBounds_.size()) - 1))]
                                         : static_cast<float>(a1 * std::sin(f1 * (phase_ + i)));
                    break;
                default:  // quiet tones: the error history stays within half a step
                    s = static_cast<float>(a1 * 0.01 * std::sin(f1 * (phase_ + i)));
                    break;
                }
            }
        }
        phase_ += frames;
        return block;
    }

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

private:
    void addWithNeighbours(float v) {
        edges_.push_back(v);
        edges_.push_back(std::nextafter(v, std::numeric_limits<float>::infinity()));
        edges_.push_back(std::nextafter(v, -std::numeric_limits<float>::infinity()));
    }
    double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(random_); }

    std::mt19937 random_;
    unsigned channels_;
    double gain_;
    double scale_;
    std::vector<float> edges_;
    std::vector<float> nearBounds_;
    int64_t phase_ = 0;
};

class ConversionExact : public ::testing::TestWithParam<Case> {
protected:
    void TearDown() override {
        for (IntSetting* s : {&settingHardLimit, &settingDither, &settingMc6Downmix, &settingMc6Map, &settingMono}) {
            s->resetToDefault();
        }
    }
};

constexpr int kFramesPerCase = 40000;

TEST_P(ConversionExact, MatchesThePlainConversionByteForByte) {
    const Case c = GetParam();
    settingMc6Downmix.set(c.layout.mc6Mode);
    settingMc6Map.set(c.layout.mc6Map);
    settingMono.set(c.layout.mono ? 1 : 0);
    settingHardLimit.set(c.limit ? 1 : 0);

    DecodeContext context;
    context.gain = c.gain;
    context.sampleRate = 44100;
    context.sourceChannels = c.layout.sourceChannels;
    context.bitsPerSample = c.bits;
    context.clipMin = -(1 << (c.bits - 1));
    context.clipMax = (1 << (c.bits - 1)) - 1;
    context.applyChannelMode();

    PlainConversion plain(c.layout, c.bits, c.gain);
    ASSERT_EQ(context.outChannels, plain.outChannels());
    const uint32_t bytesPerFrame = c.bits / 8 * plain.outChannels();

    BlockMaker maker(c.seed, c.layout.sourceChannels, c.bits, c.gain);
    constexpr unsigned char kCanary = 0xA5;
    std::vector<unsigned char> expected;
    std::vector<unsigned char> actual;
    int framesDone = 0;
    int calls = 0;
    while (framesDone < kFramesPerCase) {
        const int frames = maker.pick(0, 9) == 0 ? maker.pick(1, 8) : maker.pick(1, 4096);
        std::vector<std::vector<float>> block = maker.next(frames);
        std::vector<float*> pcm;
        for (std::vector<float>& channel : block) pcm.push_back(channel.data());
        plain.startBlock(pcm.data(), frames);
        context.pcm = pcm.data();
        context.frameIndex = 0;
        context.remaining = frames * static_cast<int32_t>(context.outChannels);

        while (plain.remaining() > 0) {
            // Room for anything from less than a frame to the whole block, cut anywhere.
            uint32_t maxBytes;
            switch (maker.pick(0, 5)) {
            case 0: maxBytes = static_cast<uint32_t>(maker.pick(0, static_cast<int>(bytesPerFrame) + 1)); break;
            case 1: maxBytes = static_cast<uint32_t>(plain.remaining()) * (c.bits / 8) + 5; break;
            default: maxBytes = static_cast<uint32_t>(maker.pick(1, 6000)); break;
            }
            // Dither is switched off now and then during playback; the generator keeps its history.
            const bool dither = c.dither && maker.pick(0, 7) != 0;
            settingDither.set(dither ? 1 : 0);

            expected.assign(maxBytes + 8, kCanary);
            actual.assign(maxBytes + 8, kCanary);
            const uint32_t want = plain.convert(maxBytes, expected.data(), c.limit, dither);
            const uint32_t got = context.convert(maxBytes, actual.data());
            ASSERT_EQ(got, want) << "call " << calls << ", maxBytes " << maxBytes;
            for (size_t i = 0; i < actual.size(); ++i) {
                ASSERT_EQ(actual[i], expected[i]) << "byte " << i << " of call " << calls << " (" << got
                                                  << " bytes written), frame " << framesDone;
            }
            ++calls;
        }
        ASSERT_EQ(context.remaining, 0);
        framesDone += frames;
    }

    ASSERT_EQ(context.dither != nullptr, plain.hasGenerator());
    if (plain.hasGenerator()) {
        EXPECT_EQ(context.dither->noiseCounter(), plain.noiseCounter());
        for (unsigned ch = 0; ch < plain.outChannels(); ++ch) {
            EXPECT_EQ(std::bit_cast<uint64_t>(context.dither->lastError(ch)), std::bit_cast<uint64_t>(plain.error(ch)))
                << "channel " << ch << ": " << context.dither->lastError(ch) << " against " << plain.error(ch);
        }
    }
}

std::vector<Case> allCases() {
    std::vector<Layout> layouts;
    for (unsigned channels : {1u, 2u, 3u, 6u, 8u}) {
        layouts.push_back({channels, 0, 0, false});
        layouts.push_back({channels, 0, 0, true});
    }
    // "leave as is" passes six channels in source order whatever the order setting says.
    layouts.push_back({6, 0, 1, false});
    for (int mode = 1; mode <= 5; ++mode) {
        for (int map = 0; map <= 1; ++map) layouts.push_back({6, mode, map, false});
    }
    // Channel counts other than six ignore the 5.1 settings.
    layouts.push_back({2, 3, 1, false});
    layouts.push_back({8, 4, 1, false});

    const float gains[] = {1.0f, 0.5f, 2.5f, 0.7943282f, 3.981072f, 1.0f / 3.0f};
    std::vector<Case> cases;
    for (const Layout& layout : layouts) {
        for (unsigned bits : {8u, 16u, 24u}) {
            for (bool limit : {false, true}) {
                for (bool dither : {false, true}) {
                    const uint32_t index = static_cast<uint32_t>(cases.size());
                    cases.push_back({layout, bits, limit, dither, gains[index % std::size(gains)], 1000 + index});
                }
            }
        }
    }
    return cases;
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    const Case& c = info.param;
    std::string name = "ch" + std::to_string(c.layout.sourceChannels);
    if (c.layout.mono) name += "_mono";
    if (c.layout.mc6Mode != 0) name += "_dm" + std::to_string(c.layout.mc6Mode);
    if (c.layout.mc6Map != 0) name += "_map" + std::to_string(c.layout.mc6Map);
    name += "_" + std::to_string(c.bits) + "bit";
    if (c.limit) name += "_limit";
    if (c.dither) name += "_dither";
    return name;
}

INSTANTIATE_TEST_SUITE_P(AllFormats, ConversionExact, ::testing::ValuesIn(allCases()), caseName);

}  // namespace
