// The float-to-integer conversion: the hottest loop of the plug-in, run once per output sample.
// Everything that depends on settings or the format is decided once per call. The samples then
// pass in chunks through a few simple loops over scratch memory that stays in the cache, each a
// straight run of arithmetic that the processor (and SSE2, where the target has it) can overlap:
//   1. output frames from the decoder's per-channel arrays, mixed where the layout asks for it;
//   2. gain, limiter and scaling, giving the 32-bit float y of each sample;
//   3. truncation or dither to integers;
//   4. storing the integers as 8-, 16- or 24-bit little-endian samples (together with step 3
//      when there is no dither).
// Every step computes exactly what the conversion's arithmetic prescribes for each sample, in
// the same precision and order; only the order in which samples are visited and the instructions
// differ.
#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "plugin/DecodeContext.h"
#include "plugin/Limiter.h"
#include "settings/Settings.h"

namespace {

// Samples per chunk: small enough for the scratch memory to stay in the first-level cache.
constexpr uint32_t kChunkSamples = 1024;

// Step 2 for one setting of the limiter, and for a gain of exactly 1, whose product changes no
// value and is left out.
template <bool Limit, bool UnitGain>
class Scaling {
public:
    Scaling(double gain, double scale) : gain_(gain), scale_(scale) {}

    float operator()(float value) const {
        double x = value;
        if constexpr (!UnitGain) x *= gain_;
        if constexpr (Limit) x = limit(x);
        return static_cast<float>(x * scale_);
    }

#if defined(__SSE2__)
    // Four values at once into y. Packed doubles give the same products and roundings as scalar
    // ones. The limiter leaves every x within half of full scale unchanged, so four values whose
    // x all lie there need no tanh; otherwise this returns false and leaves y alone.
    bool four(__m128 values, __m128& y) const {
        __m128d low = _mm_cvtps_pd(values);
        __m128d high = _mm_cvtps_pd(_mm_movehl_ps(values, values));
        if constexpr (!UnitGain) {
            const __m128d gains = _mm_set1_pd(gain_);
            low = _mm_mul_pd(low, gains);
            high = _mm_mul_pd(high, gains);
        }
        if constexpr (Limit) {
            const __m128d magnitudeMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
            const __m128d knee = _mm_set1_pd(0.5);
            const __m128d beyond = _mm_or_pd(_mm_cmpgt_pd(_mm_and_pd(low, magnitudeMask), knee),
                                             _mm_cmpgt_pd(_mm_and_pd(high, magnitudeMask), knee));
            if (_mm_movemask_pd(beyond) != 0) return false;
        }
        const __m128d scales = _mm_set1_pd(scale_);
        y = _mm_movelh_ps(_mm_cvtpd_ps(_mm_mul_pd(low, scales)), _mm_cvtpd_ps(_mm_mul_pd(high, scales)));
        return true;
    }
#endif

private:
    double gain_;
    double scale_;
};

// Step 2 in place.
template <class Scale>
void scaleSamples(float* samples, uint32_t count, const Scale scale) {
    uint32_t i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= count; i += 4) {
        __m128 y;
        if (scale.four(_mm_loadu_ps(samples + i), y)) {
            _mm_storeu_ps(samples + i, y);
        } else {
            for (uint32_t k = i; k < i + 4; ++k) samples[k] = scale(samples[k]);
        }
    }
#endif
    for (; i < count; ++i) samples[i] = scale(samples[i]);
}

struct Conversion {
    const float* const* pcm;
    const ChannelMix* mix;
    bool direct;  // output channel k is source channel k
    uint32_t outChannels;
    int32_t clipMin;
    int32_t clipMax;
    int32_t offset;
    DitherGenerator* dither;
};

// Step 1: `frames` output frames from firstFrame on, interleaved.
void gatherFrames(const Conversion& c, int32_t firstFrame, uint32_t frames, float* out) {
    const uint32_t channels = c.outChannels;
    if (!c.direct) {
        buildFrames(*c.mix, c.pcm, firstFrame, frames, out);
    } else if (channels == 2) {
        const float* left = c.pcm[0] + firstFrame;
        const float* right = c.pcm[1] + firstFrame;
        uint32_t f = 0;
#if defined(__SSE2__)
        for (; f + 4 <= frames; f += 4) {
            const __m128 l = _mm_loadu_ps(left + f);
            const __m128 r = _mm_loadu_ps(right + f);
            _mm_storeu_ps(out + 2 * f, _mm_unpacklo_ps(l, r));
            _mm_storeu_ps(out + 2 * f + 4, _mm_unpackhi_ps(l, r));
        }
#endif
        for (; f < frames; ++f) {
            out[2 * f] = left[f];
            out[2 * f + 1] = right[f];
        }
    } else {
        for (uint32_t ch = 0; ch < channels; ++ch) {
            const float* in = c.pcm[ch] + firstFrame;
            for (uint32_t f = 0; f < frames; ++f) out[static_cast<size_t>(f) * channels + ch] = in[f];
        }
    }
}

// Step 4 for one sample: v + offset, least significant byte first.
template <uint32_t Bytes>
unsigned char* storeSample(unsigned char* dst, int32_t v) {
    dst[0] = static_cast<unsigned char>(v);
    if constexpr (Bytes >= 2) dst[1] = static_cast<unsigned char>(v >> 8);
    if constexpr (Bytes >= 3) dst[2] = static_cast<unsigned char>(v >> 16);
    return dst + Bytes;
}

#if defined(__SSE2__)
// Step 4 for eight samples already within the output range. Three-byte samples are written four
// bytes at a time, each overlapping the next one's first byte, so the caller must leave room for
// one byte more.
template <uint32_t Bytes>
unsigned char* storeEight(unsigned char* dst, __m128i first, __m128i second, __m128i offset) {
    if constexpr (Bytes == 1) {
        const __m128i words = _mm_packs_epi32(_mm_add_epi32(first, offset), _mm_add_epi32(second, offset));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(words, words));
    } else if constexpr (Bytes == 2) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_packs_epi32(first, second));
    } else {
        alignas(16) int32_t v[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(v), first);
        _mm_store_si128(reinterpret_cast<__m128i*>(v + 4), second);
        for (int k = 0; k < 8; ++k) std::memcpy(dst + 3 * k, &v[k], 4);
    }
    return dst + 8 * Bytes;
}

// How many of count samples the groups of eight may store: for three bytes the last sample is
// always left to the one-at-a-time loop, so that no four-byte store reaches past the end.
template <uint32_t Bytes>
uint32_t groupedCount(uint32_t count) {
    return Bytes == 3 && count > 0 ? count - 1 : count;
}
#endif

// Step 4 after dither; every value is within the output range.
template <uint32_t Bytes>
unsigned char* storeSamples(const int32_t* values, uint32_t count, int32_t offset, unsigned char* dst) {
    uint32_t i = 0;
#if defined(__SSE2__)
    const __m128i offsets = _mm_set1_epi32(offset);
    for (const uint32_t grouped = groupedCount<Bytes>(count); i + 8 <= grouped; i += 8) {
        dst = storeEight<Bytes>(dst, _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i)),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i + 4)), offsets);
    }
#endif
    for (; i < count; ++i) dst = storeSample<Bytes>(dst, values[i] + offset);
    return dst;
}

// Steps 3 and 4 without dither: truncation toward zero, clipping and storing.
template <uint32_t Bytes>
unsigned char* truncateSamples(const float* y, uint32_t count, int32_t clipMin, int32_t clipMax, int32_t offset,
                               unsigned char* dst) {
    uint32_t i = 0;
#if defined(__SSE2__)
    // Bounds that floats hold exactly (those of every width up to 24 bits) can be applied in
    // float: clipping first and truncating after gives what truncateToRange gives, and a NaN,
    // which the clipping turns into a bound, is masked to 0 afterwards.
    if (static_cast<int32_t>(static_cast<float>(clipMin)) == clipMin &&
        static_cast<int32_t>(static_cast<float>(clipMax)) == clipMax) {
        const __m128 low = _mm_set1_ps(static_cast<float>(clipMin));
        const __m128 high = _mm_set1_ps(static_cast<float>(clipMax));
        const __m128i offsets = _mm_set1_epi32(offset);
        const auto truncateFour = [&](const float* from) {
            const __m128 v = _mm_loadu_ps(from);
            const __m128i ordered = _mm_castps_si128(_mm_cmpord_ps(v, v));
            return _mm_and_si128(_mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(v, low), high)), ordered);
        };
        for (const uint32_t grouped = groupedCount<Bytes>(count); i + 8 <= grouped; i += 8) {
            dst = storeEight<Bytes>(dst, truncateFour(y + i), truncateFour(y + i + 4), offsets);
        }
    }
#endif
    for (; i < count; ++i) dst = storeSample<Bytes>(dst, truncateToRange(y[i], clipMin, clipMax) + offset);
    return dst;
}

template <uint32_t Bytes, class Scale>
void convertChunks(const Conversion& c, int32_t firstFrame, uint32_t frames, const Scale scale, float* samples,
                   int32_t* values, unsigned char* dst) {
    const uint32_t chunkFrames = std::max<uint32_t>(1, kChunkSamples / c.outChannels);
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min(chunkFrames, frames - done);
        const uint32_t count = n * c.outChannels;
        gatherFrames(c, firstFrame + static_cast<int32_t>(done), n, samples);
        scaleSamples(samples, count, scale);
        if (c.dither) {
            c.dither->processFrames(samples, n, values);
            dst = storeSamples<Bytes>(values, count, c.offset, dst);
        } else {
            dst = truncateSamples<Bytes>(samples, count, c.clipMin, c.clipMax, c.offset, dst);
        }
        done += n;
    }
}

template <uint32_t Bytes, bool Limit>
void convertWith(const Conversion& c, int32_t firstFrame, uint32_t frames, double gain, double scale, float* samples,
                 int32_t* values, unsigned char* dst) {
    if (gain == 1.0) {
        convertChunks<Bytes>(c, firstFrame, frames, Scaling<Limit, true>(gain, scale), samples, values, dst);
    } else {
        convertChunks<Bytes>(c, firstFrame, frames, Scaling<Limit, false>(gain, scale), samples, values, dst);
    }
}

template <uint32_t Bytes>
void convertBytes(const Conversion& c, int32_t firstFrame, uint32_t frames, bool useLimit, double gain, double scale,
                  float* samples, int32_t* values, unsigned char* dst) {
    if (useLimit) {
        convertWith<Bytes, true>(c, firstFrame, frames, gain, scale, samples, values, dst);
    } else {
        convertWith<Bytes, false>(c, firstFrame, frames, gain, scale, samples, values, dst);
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
    const size_t scratchSamples = std::max(kChunkSamples, outChannels);
    if (sampleScratch.size() < scratchSamples) sampleScratch.resize(scratchSamples);
    if (valueScratch.size() < scratchSamples) valueScratch.resize(scratchSamples);

    Conversion c;
    c.pcm = pcm;
    c.mix = &mix;
    c.direct = mix.kind == ChannelMixKind::PassThrough && outChannels == sourceChannels;
    c.outChannels = outChannels;
    c.clipMin = clipMin;
    c.clipMax = clipMax;
    c.offset = bitsPerSample == 8 ? 128 : 0;
    c.dither = useDither ? dither.get() : nullptr;
    const double scale = static_cast<double>((1u << (bitsPerSample - 1)) - 1);

    const uint32_t frames = n / outChannels;
    float* const samples = sampleScratch.data();
    int32_t* const values = valueScratch.data();
    switch (bytesPerSample) {
        case 1: convertBytes<1>(c, frameIndex, frames, useLimit, gain, scale, samples, values, destination); break;
        case 2: convertBytes<2>(c, frameIndex, frames, useLimit, gain, scale, samples, values, destination); break;
        default: convertBytes<3>(c, frameIndex, frames, useLimit, gain, scale, samples, values, destination); break;
    }
    frameIndex += static_cast<int32_t>(frames);
    return n * bytesPerSample;
}
