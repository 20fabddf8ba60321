// The float-to-integer conversion alone: nanoseconds per output sample for each
// combination of sample width, dither, limiter and channel mix, on synthetic decoder output.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "plugin/DecodeContext.h"
#include "bench/MicroBench.h"
#include "settings/Settings.h"

namespace {

constexpr int kFrames = 4096;

struct Case {
    const char* name;
    unsigned sourceChannels;
    int bps;        // 1 = 16 bits, 2 = 24 bits
    int dither;
    int hardLimit;
    int mc6Downmix;
    int mono;
};

// Writes the case's values into the global settings before building the context, and leaves them
// set; runConvertBenchmark restores the defaults after the last case.
double nanosecondsPerSample(const Case& c) {
    settingBps.set(c.bps);
    settingDither.set(c.dither);
    settingHardLimit.set(c.hardLimit);
    settingMc6Downmix.set(c.mc6Downmix);
    settingMono.set(c.mono);

    // Decoder-like content: a different tone per channel, peaking near full scale.
    std::vector<std::vector<float>> channels(c.sourceChannels, std::vector<float>(kFrames));
    std::vector<float*> pcm(c.sourceChannels);
    for (unsigned ch = 0; ch < c.sourceChannels; ++ch) {
        for (int i = 0; i < kFrames; ++i) {
            // Each channel is a 0.9-amplitude sine whose step per frame grows with its index (0.01
            // rad for channel 0, 0.02 for channel 1), so channels differ and stay inside full
            // scale.
            channels[ch][i] = static_cast<float>(0.9 * std::sin(i * 0.01 * (ch + 1)));
        }
        pcm[ch] = channels[ch].data();
    }

    DecodeContext context;
    context.gain = 1.0f;
    context.sampleRate = 44100;
    context.sourceChannels = c.sourceChannels;
    // bps 1 gives 16 bits and bps 2 gives 24; the clip range follows, e.g. -32768..32767 for 16
    // bits.
    context.bitsPerSample = 8 * (c.bps + 1);
    context.clipMin = -(1 << (context.bitsPerSample - 1));
    context.clipMax = (1 << (context.bitsPerSample - 1)) - 1;
    // Runs after sourceChannels and the settings are in place; the output buffer and the per-pass
    // sample count below are both sized from context.outChannels.
    context.applyChannelMode();
    std::vector<unsigned char> out(static_cast<size_t>(kFrames) * context.outChannels * 4);

    const uint64_t samplesPerPass = static_cast<uint64_t>(kFrames) * context.outChannels;
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const int passes = 200;
        const double start = secondsNow();
        for (int pass = 0; pass < passes; ++pass) {
            // Resetting the source pointer, position and remaining count on every pass makes each
            // pass convert the same whole block from its start.
            context.pcm = pcm.data();
            context.frameIndex = 0;
            context.remaining = static_cast<int32_t>(samplesPerPass);
            context.convert(static_cast<uint32_t>(out.size()), out.data());
        }
        const double elapsed = secondsNow() - start;
        // Time per output sample for this round, e.g. stereo gives 4096 × 2 = 8192 samples per
        // pass, 1,638,400 per round; the minimum over rounds keeps the least disturbed one.
        best = std::min(best, elapsed * 1e9 / (static_cast<double>(passes) * samplesPerPass));
    }
    return best;
}

}  // namespace

void runConvertBenchmark() {
    const Case cases[] = {
        {"stereo 16-bit truncate", 2, 1, 0, 0, 0, 0},
        {"stereo 16-bit dither", 2, 1, 1, 0, 0, 0},
        {"stereo 16-bit limiter", 2, 1, 0, 1, 0, 0},
        {"stereo 16-bit limiter+dither", 2, 1, 1, 1, 0, 0},
        {"stereo 24-bit truncate", 2, 2, 0, 0, 0, 0},
        {"stereo 24-bit dither", 2, 2, 1, 0, 0, 0},
        {"stereo 24-bit limiter", 2, 2, 0, 1, 0, 0},
        {"stereo 24-bit limiter+dither", 2, 2, 1, 1, 0, 0},
        {"stereo->mono 16-bit dither", 2, 1, 1, 0, 0, 1},
        {"5.1 leave 16-bit dither", 6, 1, 1, 0, 0, 0},
        {"5.1 remap 16-bit dither", 6, 1, 1, 0, 1, 0},
        {"5.1 to 4 16-bit dither", 6, 1, 1, 0, 2, 0},
        {"5.1 to 2 DS 16-bit dither", 6, 1, 1, 0, 3, 0},
        {"5.1 to 2 DS2 16-bit dither", 6, 1, 1, 0, 4, 0},
        {"5.1 to mono 16-bit dither", 6, 1, 1, 0, 5, 0},
        {"5.1 to 2 DS 24-bit dither", 6, 2, 1, 0, 3, 0},
        {"5.1 to 2 DS2 24-bit limiter+dither", 6, 2, 1, 1, 4, 0},
    };
    std::printf("conversion, ns per output sample (best of 5 rounds of 200 x %d frames)\n", kFrames);
    for (const Case& c : cases) {
        std::printf("convert_ns_per_sample: %-36s %6.2f\n", c.name, nanosecondsPerSample(c));
    }
    // Returns every setting the cases changed to its default, so the benchmarks that follow start
    // from the same state.
    resetAllSettingsToDefaults();
}
