// The float-to-integer conversion: the hottest loop of the plug-in, run once per output sample.
// Everything that depends on settings or the format is decided once per call and baked into a
// specialised loop, so that the per-sample work is plain arithmetic.
#include <cmath>
#include <cstring>

#include "plugin/DecodeContext.h"
#include "plugin/Limiter.h"
#include "settings/Settings.h"

namespace {

struct Conversion {
    const float* const* pcm;
    int32_t frameIndex;
    uint32_t frames;
    uint32_t sourceChannels;  // channels of each pcm frame
    uint32_t outChannels;
    const ChannelMix* mix;
    double gain;
    double scale;
    int32_t clipMin;
    int32_t clipMax;
    int32_t offset;
    DitherGenerator* dither;
    float* frame;  // outChannels floats of scratch space
};

template <uint32_t Bytes>
inline void store(unsigned char* dst, int32_t v) {
    dst[0] = static_cast<unsigned char>(v);
    if constexpr (Bytes >= 2) dst[1] = static_cast<unsigned char>(v >> 8);
    if constexpr (Bytes >= 3) dst[2] = static_cast<unsigned char>(v >> 16);
}

template <uint32_t Bytes, bool Limit, bool Dither, bool Direct>
unsigned char* convertFrames(const Conversion& c, unsigned char* dst) {
    for (uint32_t f = 0; f < c.frames; ++f) {
        const int32_t index = c.frameIndex + static_cast<int32_t>(f);
        if constexpr (!Direct) buildFrame(*c.mix, c.pcm, index, c.frame);
        for (uint32_t ch = 0; ch < c.outChannels; ++ch) {
            const float sample = Direct ? c.pcm[ch][index] : c.frame[ch];
            double x = static_cast<double>(sample) * c.gain;
            if constexpr (Limit) x = limit(x);
            const float y = static_cast<float>(x * c.scale);
            int32_t v;
            if constexpr (Dither) {
                v = c.dither->process(y, ch);
            } else {
                v = truncateToRange(y, c.clipMin, c.clipMax);
            }
            store<Bytes>(dst, v + c.offset);
            dst += Bytes;
        }
    }
    return dst;
}

template <uint32_t Bytes, bool Limit, bool Dither>
void convertWith(const Conversion& c, unsigned char* dst) {
    if (c.mix->kind == ChannelMixKind::PassThrough && c.outChannels == c.sourceChannels) {
        convertFrames<Bytes, Limit, Dither, true>(c, dst);
    } else {
        convertFrames<Bytes, Limit, Dither, false>(c, dst);
    }
}

template <uint32_t Bytes>
void convertBytes(const Conversion& c, unsigned char* dst, bool useLimit, bool useDither) {
    if (useLimit) {
        useDither ? convertWith<Bytes, true, true>(c, dst) : convertWith<Bytes, true, false>(c, dst);
    } else {
        useDither ? convertWith<Bytes, false, true>(c, dst) : convertWith<Bytes, false, false>(c, dst);
    }
}

}  // namespace

uint32_t DecodeContext::convert(uint32_t maxBytes, unsigned char* destination) {
    if (!destination || maxBytes == 0 || remaining <= 0 || outChannels == 0) return 0;
    const uint32_t bytesPerSample = bitsPerSample / 8;
    uint32_t n = maxBytes / bytesPerSample;
    if (n > static_cast<uint32_t>(remaining)) n = static_cast<uint32_t>(remaining);
    n -= n % outChannels;
    if (n == 0) return 0;
    remaining -= static_cast<int32_t>(n);

    const bool useLimit = settingHardLimit.value() != 0;
    const bool useDither = settingDither.value() != 0;
    if (useDither && !dither) dither = std::make_unique<DitherGenerator>(outChannels, clipMin, clipMax, 0.0);
    if (frameScratch.size() < outChannels) frameScratch.resize(outChannels);

    Conversion c;
    c.pcm = pcm;
    c.frameIndex = frameIndex;
    c.frames = n / outChannels;
    c.sourceChannels = sourceChannels;
    c.outChannels = outChannels;
    c.mix = &mix;
    c.gain = gain;
    c.scale = static_cast<double>((1u << (bitsPerSample - 1)) - 1);
    c.clipMin = clipMin;
    c.clipMax = clipMax;
    c.offset = bitsPerSample == 8 ? 128 : 0;
    c.dither = dither.get();
    c.frame = frameScratch.data();

    switch (bytesPerSample) {
        case 1: convertBytes<1>(c, destination, useLimit, useDither); break;
        case 2: convertBytes<2>(c, destination, useLimit, useDither); break;
        default: convertBytes<3>(c, destination, useLimit, useDither); break;
    }
    frameIndex += static_cast<int32_t>(c.frames);
    return n * bytesPerSample;
}
