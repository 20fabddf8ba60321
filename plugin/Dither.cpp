#include "plugin/Dither.h"

#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The linear congruential generator of the C standard's example rand(), seeded with 1, so that
// the noise table is the same on every platform and in every run. Values 0..32767.
class SmallRandom {
public:
    int next() {
        state_ = state_ * 1103515245u + 12345u;
        return static_cast<int>((state_ >> 16) & 0x7FFFu);
    }

private:
    uint32_t state_ = 1;
};

// Draws through a pool of 97 values refilled at random slots, which breaks up the short-range
// correlation of successive values of the generator above.
class ShufflePool {
public:
    ShufflePool() {
        for (int& slot : pool_) {
            slot = random_.next();
        }
    }

    int draw() {
        int& slot = pool_[random_.next() % kSlots];
        const int value = slot;
        slot = random_.next();
        return value;
    }

private:
    static constexpr int kSlots = 97;
    SmallRandom random_;
    int pool_[kSlots];
};

// processFrames works in fixed point wherever that gives exactly what process gives.
//
// The error feedback of process is a first-order sigma-delta loop. Suppose the errors and the
// samples are multiples of 2^-F, |y| < 2^(51-F), and every u = y - e keeps |u| <= 2^(53-F) - 1.
// Then each double operation of process is exact: u = y - e, the rounding sum u +/- 0.5 and the
// new error r - u are multiples of 2^-F of at most 2^(53-F) in magnitude, which a double holds.
// So the clamp aside, r is u rounded half away from zero, and the same values follow from 64-bit
// integers counting units of 2^-F, where that rounding is a shift. Each channel's loop-carried
// dependency becomes a few integer operations instead of floating-point latencies through a
// conversion to integer and back.
//
// In units of 2^-F, with H = 2^(F-1), a channel keeps g = H - e. For a sample y, w = y + g is
// u + H; with s = 1 for u < 0 (w < H) and 0 otherwise, r = (w - s) >> F, which is floor(u + 1/2)
// for u >= 0 and ceil(u - 1/2) for u < 0, and the next g is ((w - s) mod 2^F) + s = H - (r - u).
// s only matters when u is a half: elsewhere both roundings agree.
//
// A run of frames takes that form when its exactness is shown before or after computing it:
//  - every error is a multiple of 2^-F below 2^53 units in magnitude;
//  - every y is zero or a normal float whose last bit is 2^-F or coarser, with |y| < 2^(51-F);
//  - every r lies within [max(clipMin, -R), min(clipMax, R)], R = 2^(53-F) - 1, which keeps
//    |u| within R + 1/2. That also makes the clamp change nothing: a u beyond clipMin or clipMax
//    by less than one half rounds to that bound with or without it.
// A run that fails is done again from its start in the double arithmetic of process.
//
// F is 51 - k for outputs within [-2^k, 2^k - 1] (36 for 16 bits, 28 for 24), which admits every
// sample above about 2^-28 of full scale at any width. An error with a finer last bit, left by a
// smaller sample that took the double path, raises F for the run, up to 52, at the cost of a
// smaller range of samples; the double path, rounding u to its own precision, coarsens the error
// again as louder samples pass.
constexpr int kExactBits = 53;
constexpr int kSampleBits = 51;
constexpr int kFinestFraction = 52;
// With F at least 24 every result fits a 32-bit integer (see resultsFit); so the form serves
// outputs of up to 28 bits.
constexpr int kCoarsestFraction = 24;
// Samples per run: a failed run costs its samples once more in double arithmetic.
constexpr uint32_t kRunSamples = 512;

// The smallest k such that [clipMin, clipMax] lies within [-2^k, 2^k - 1].
int magnitudeBits(int32_t clipMin, int32_t clipMax) {
    int k = 0;
    while (k < 32 && (clipMax > (int64_t{1} << k) - 1 || clipMin < -(int64_t{1} << k))) {
        ++k;
    }
    return k;
}

// The bits after the binary point that the finite double e needs; 0 for integers.
int fractionBitsOf(double e) {
    const uint64_t bits = std::bit_cast<uint64_t>(e);
    const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    if (exponent == 0) {
        return fraction == 0 ? 0 : 1074 - std::countr_zero(fraction);
    }
    return 1075 - exponent - std::countr_zero(fraction | (uint64_t{1} << 52));
}

// The constants of the fixed-point form with F bits after the binary point, and its step.
struct FixedPointForm {
    FixedPointForm(int f, int32_t clipMin, int32_t clipMax)
        : fraction(f),
          half(int64_t{1} << (f - 1)),
          mask((int64_t{1} << f) - 1),
          unit(std::bit_cast<float>(static_cast<uint32_t>(127 + f) << 23)),
          inverseUnit(std::bit_cast<double>(static_cast<uint64_t>(1023 - f) << 52)),
          magic(std::bit_cast<double>(static_cast<uint64_t>(1023 + 52 - f) << 52 | uint64_t{1} << 51)),
          low(std::max<int64_t>(clipMin, -((int64_t{1} << (kExactBits - f)) - 1))),
          high(std::min<int64_t>(clipMax, (int64_t{1} << (kExactBits - f)) - 1)),
          smallestBits(static_cast<uint32_t>(150 - f) << 23),
          boundBits(static_cast<uint32_t>(127 + kSampleBits - f) << 23) {}

    // One sample of the channel whose state is g.
    int32_t step(int64_t& g, float y) const {
        const int64_t w = static_cast<int64_t>(y * unit) + g;
        const int64_t negative = static_cast<int64_t>(static_cast<uint64_t>(w - half) >> 63);
        const int64_t biased = w - negative;
        g = (biased & mask) + negative;
        return static_cast<int32_t>(biased >> fraction);
    }

    int fraction;
    int64_t half;
    int64_t mask;
    float unit;          // 2^F
    double inverseUnit;  // 2^-F
    // 1.5 x 2^(52-F): a sample added to it leaves its count of units in the low bits.
    double magic;
    int64_t low;  // the range of r within which the form is exact
    int64_t high;
    // The float bit patterns admitted besides zero, sign cleared: [smallestBits, boundBits).
    uint32_t smallestBits;
    uint32_t boundBits;
};

enum class SampleFit { None, Some, WithZeros };

// Whether every sample is one the fixed-point form holds exactly, and whether there are zeros.
SampleFit samplesFit(const float* y, uint32_t count, const FixedPointForm& form) {
    uint32_t i = 0;
    bool fit = true;
    bool zeros = false;
#if defined(__SSE2__)
    // Zero is admitted by testing magnitude - 1 as unsigned (0 wraps to the top); flipping the
    // sign bit turns the unsigned comparison into the signed one SSE2 has.
    const __m128i magnitudeMask = _mm_set1_epi32(0x7FFFFFFF);
    const __m128i one = _mm_set1_epi32(1);
    const __m128i signBit = _mm_set1_epi32(static_cast<int32_t>(0x80000000u));
    const __m128i belowSmallest = _mm_set1_epi32(static_cast<int32_t>((form.smallestBits - 1) ^ 0x80000000u));
    const __m128i bound = _mm_set1_epi32(static_cast<int32_t>(form.boundBits));
    __m128i fits = _mm_set1_epi32(-1);
    __m128i zero = _mm_setzero_si128();
    const auto check = [&](const float* from) {
        const __m128i magnitude =
            _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)), magnitudeMask);
        const __m128i lower = _mm_xor_si128(_mm_sub_epi32(magnitude, one), signBit);
        fits = _mm_and_si128(fits, _mm_and_si128(_mm_cmpgt_epi32(lower, belowSmallest), _mm_cmpgt_epi32(bound, magnitude)));
        zero = _mm_or_si128(zero, _mm_cmpeq_epi32(magnitude, _mm_setzero_si128()));
    };
    for (; i + 8 <= count; i += 8) {
        check(y + i);
        check(y + i + 4);
    }
    for (; i + 4 <= count; i += 4) {
        check(y + i);
    }
    fit = _mm_movemask_epi8(fits) == 0xFFFF;
    zeros = _mm_movemask_epi8(zero) != 0;
#endif
    const uint32_t span = form.boundBits - form.smallestBits;
    for (; i < count; ++i) {
        const uint32_t magnitude = std::bit_cast<uint32_t>(y[i]) & 0x7FFFFFFFu;
        fit = fit && (magnitude - form.smallestBits < span || magnitude == 0);
        zeros = zeros || magnitude == 0;
    }
    return !fit ? SampleFit::None : zeros ? SampleFit::WithZeros : SampleFit::Some;
}

// True when every result lies within the range where the fixed-point form is exact. The results
// arrive as 32-bit integers, which hold them whole: |w| < 2^54 keeps |r| below 2^(54-F) <= 2^30.
bool resultsFit(const int32_t* r, uint32_t count, const FixedPointForm& form) {
    const auto low = static_cast<int32_t>(form.low);
    const auto high = static_cast<int32_t>(form.high);
    uint32_t i = 0;
    bool fit = true;
#if defined(__SSE2__)
    const __m128i belowLow = _mm_set1_epi32(low - 1);
    const __m128i aboveHigh = _mm_set1_epi32(high + 1);
    __m128i fits = _mm_set1_epi32(-1);
    for (; i + 4 <= count; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i));
        fits = _mm_and_si128(fits, _mm_and_si128(_mm_cmpgt_epi32(v, belowLow), _mm_cmpgt_epi32(aboveHigh, v)));
    }
    fit = _mm_movemask_epi8(fits) == 0xFFFF;
#endif
    int32_t outside = 0;
    for (; i < count; ++i) {
        outside |= (r[i] - low) | (high - r[i]);
    }
    return fit && outside >= 0;
}

#if defined(__SSE2__)
// The fixed-point step for both channels of stereo frames at once, left and right in the two
// 64-bit lanes. SSE2 has no 64-bit comparison, so s is taken from the sign of y instead of the
// sign of u. Where u is a half that is the same thing as long as |e| <= 1/2, which holds from the
// start of the run (the caller sees to it) and then by the rounding, except for y = 0: u is then
// -e, and s = 0 is wrong for e = +1/2, where g is 0. Such a sample makes the function return
// false, as does an r outside the exact range; Zeros says whether the run has any zero to watch
// for. HighShift: F > 32, where r comes from the upper half of each lane.
template <bool HighShift, bool Zeros>
bool stepStereo(const float* y, uint32_t frames, int32_t* out, int64_t& left, int64_t& right,
                const FixedPointForm& form) {
    __m128i g = _mm_set_epi64x(right, left);
    const __m128d magic = _mm_set1_pd(form.magic);
    const __m128i magicBits = _mm_set1_epi64x(std::bit_cast<int64_t>(form.magic));
    const __m128i mask = _mm_set1_epi64x(form.mask);
    const __m128i one = _mm_set1_epi64x(1);
    const __m128d zero = _mm_setzero_pd();
    const __m128i shift = _mm_cvtsi32_si128(HighShift ? form.fraction - 32 : form.fraction);
    const __m128i belowLow = _mm_set1_epi32(static_cast<int32_t>(form.low) - 1);
    const __m128i aboveHigh = _mm_set1_epi32(static_cast<int32_t>(form.high) + 1);
    __m128i zeroAtHalf = _mm_setzero_si128();
    __m128i inRange = _mm_set1_epi32(-1);
    // One frame: returns w - s, whose bits from F up are r.
    const auto frame = [&](__m128d samples) {
        const __m128i units = _mm_sub_epi64(_mm_castpd_si128(_mm_add_pd(samples, magic)), magicBits);
        const __m128i negative = _mm_castpd_si128(_mm_cmplt_pd(samples, zero));
        const __m128i biased = _mm_add_epi64(_mm_add_epi64(units, negative), g);
        if constexpr (Zeros) {
            zeroAtHalf = _mm_or_si128(
                zeroAtHalf, _mm_and_si128(_mm_castpd_si128(_mm_cmpeq_pd(samples, zero)), _mm_sub_epi64(biased, one)));
        }
        g = _mm_sub_epi64(_mm_and_si128(biased, mask), negative);
        return HighShift ? _mm_sra_epi32(biased, shift) : _mm_srl_epi64(biased, shift);
    };
    uint32_t f = 0;
    for (; f + 2 <= frames; f += 2) {
        const __m128 samples = _mm_loadu_ps(y + 2 * f);
        const __m128 first = _mm_castsi128_ps(frame(_mm_cvtps_pd(samples)));
        const __m128 second = _mm_castsi128_ps(frame(_mm_cvtps_pd(_mm_movehl_ps(samples, samples))));
        const __m128i results =
            _mm_castps_si128(HighShift ? _mm_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1))
                                       : _mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0)));
        inRange = _mm_and_si128(inRange, _mm_and_si128(_mm_cmpgt_epi32(results, belowLow),
                                                       _mm_cmpgt_epi32(aboveHigh, results)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * f), results);
    }
    alignas(16) int64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), g);
    left = lanes[0];
    right = lanes[1];
    if (f < frames) {
        out[2 * f] = form.step(left, y[2 * f]);
        out[2 * f + 1] = form.step(right, y[2 * f + 1]);
        if (!resultsFit(out + 2 * f, 2, form)) {
            return false;
        }
    }
    // The sign bit of w - s - 1 is set where w - s = g = 0.
    return _mm_movemask_pd(_mm_castsi128_pd(zeroAtHalf)) == 0 && _mm_movemask_epi8(inRange) == 0xFFFF;
}
#endif

}  // namespace

DitherGenerator::DitherGenerator(unsigned channels, int32_t clipMin, int32_t clipMax, double amplitude)
    : lastError_(channels, 0.0),
      clipMin_(clipMin),
      clipMax_(clipMax),
      defaultFraction_(kSampleBits - magnitudeBits(clipMin, clipMax)),
      fixedState_(channels > 2 ? channels : 0) {
    if (amplitude == 0.0) {
        return;
    }
    noise_ = std::make_unique<float[]>(kNoiseEntries);
    ShufflePool pool;
    for (int32_t i = 0; i < kNoiseEntries; ++i) {
        const int r1 = pool.draw();
        const int r2 = pool.draw();
        noise_[i] = static_cast<float>(amplitude * (r1 - r2) / 32767.0);
    }
}

void DitherGenerator::processFrames(const float* y, uint32_t frames, int32_t* out) {
    const uint32_t channels = static_cast<uint32_t>(lastError_.size());
    if (channels == 0 || frames == 0) {
        return;
    }
    if (noise_) {
        for (uint32_t i = 0; i < frames * channels; ++i) {
            out[i] = process(y[i], i % channels);
        }
        return;
    }
    switch (channels) {
    case 1: processFramesAs<1>(y, frames, out); break;
    case 2: processFramesAs<2>(y, frames, out); break;
    default: processFramesAs<0>(y, frames, out); break;
    }
    // Without a table the counter only counts samples, and the table size divides 2^32.
    noiseCounter_ = static_cast<int32_t>((static_cast<uint32_t>(noiseCounter_) + frames * channels) &
                                         static_cast<uint32_t>(kNoiseEntries - 1));
}

// Channels is the channel count, or 0 for any count above two, whose state stays in memory.
template <unsigned Channels>
void DitherGenerator::processFramesAs(const float* y, uint32_t frames, int32_t* out) {
    const uint32_t channels = Channels != 0 ? Channels : static_cast<uint32_t>(lastError_.size());
    const uint32_t runFrames = std::max<uint32_t>(1, kRunSamples / channels);
    for (uint32_t done = 0; done < frames;) {
        const uint32_t run = std::min(runFrames, frames - done);
        const size_t first = static_cast<size_t>(done) * channels;
        if (!processFixedPoint<Channels>(y + first, run, out + first)) {
            processExactly<Channels>(y + first, run, out + first);
        }
        done += run;
    }
}

template <unsigned Channels>
bool DitherGenerator::processFixedPoint(const float* y, uint32_t frames, int32_t* out) {
    const uint32_t channels = Channels != 0 ? Channels : static_cast<uint32_t>(lastError_.size());
    int fraction = defaultFraction_;
    for (uint32_t c = 0; c < channels; ++c) {
        fraction = std::max(fraction, fractionBitsOf(lastError_[c]));
    }
    if (fraction > kFinestFraction || fraction < kCoarsestFraction) {
        return false;
    }
    const FixedPointForm form(fraction, clipMin_, clipMax_);
    // The errors first: clipping leaves large ones, and checking them is cheap.
    int64_t local[Channels != 0 ? Channels : 1];
    int64_t* const state = Channels != 0 ? local : fixedState_.data();
    const double exactLimit = std::ldexp(1.0, kExactBits);
    for (uint32_t c = 0; c < channels; ++c) {
        const double scaled = lastError_[c] * static_cast<double>(form.unit);
        if (!(std::fabs(scaled) < exactLimit)) {
            return false;
        }
        state[c] = form.half - static_cast<int64_t>(scaled);
    }
    const SampleFit fit = samplesFit(y, frames * channels, form);
    if (fit == SampleFit::None) {
        return false;
    }

    if constexpr (Channels == 1) {
        int64_t g = state[0];
        for (uint32_t f = 0; f < frames; ++f) {
            out[f] = form.step(g, y[f]);
        }
        if (!resultsFit(out, frames, form)) {
            return false;
        }
        state[0] = g;
    } else if constexpr (Channels == 2) {
        // Two locals rather than an array, so that both states stay in registers.
        int64_t left = state[0];
        int64_t right = state[1];
#if defined(__SSE2__)
        const auto withinHalf = [&](int64_t g) { return g >= 0 && g <= 2 * form.half; };
        if (withinHalf(left) && withinHalf(right)) {
            const bool zeros = fit == SampleFit::WithZeros;
            const bool done =
                form.fraction > 32
                    ? (zeros ? stepStereo<true, true> : stepStereo<true, false>)(y, frames, out, left, right, form)
                    : (zeros ? stepStereo<false, true> : stepStereo<false, false>)(y, frames, out, left, right, form);
            if (!done) {
                return false;
            }
        } else
#endif
        {
            for (uint32_t f = 0; f < frames; ++f) {
                out[2 * f] = form.step(left, y[2 * f]);
                out[2 * f + 1] = form.step(right, y[2 * f + 1]);
            }
            if (!resultsFit(out, frames * channels, form)) {
                return false;
            }
        }
        state[0] = left;
        state[1] = right;
    } else {
        for (uint32_t f = 0, i = 0; f < frames; ++f) {
            for (uint32_t c = 0; c < channels; ++c, ++i) {
                out[i] = form.step(state[c], y[i]);
            }
        }
        if (!resultsFit(out, frames * channels, form)) {
            return false;
        }
    }
    for (uint32_t c = 0; c < channels; ++c) {
        lastError_[c] = static_cast<double>(form.half - state[c]) * form.inverseUnit;
    }
    return true;
}

template <unsigned Channels>
void DitherGenerator::processExactly(const float* y, uint32_t frames, int32_t* out) {
    const double clipMin = clipMin_;
    const double clipMax = clipMax_;
    // For one and two channels the errors stay in registers for the run instead of making a
    // round trip through memory on every sample.
    if constexpr (Channels == 1) {
        double error = lastError_[0];
        for (uint32_t f = 0; f < frames; ++f) {
            out[f] = requantise<false>(error, y[f], 0.0f, clipMin, clipMax);
        }
        lastError_[0] = error;
    } else if constexpr (Channels == 2) {
        double left = lastError_[0];
        double right = lastError_[1];
        for (uint32_t f = 0; f < frames; ++f) {
            out[2 * f] = requantise<false>(left, y[2 * f], 0.0f, clipMin, clipMax);
            out[2 * f + 1] = requantise<false>(right, y[2 * f + 1], 0.0f, clipMin, clipMax);
        }
        lastError_[0] = left;
        lastError_[1] = right;
    } else {
        const uint32_t channels = static_cast<uint32_t>(lastError_.size());
        double* const errors = lastError_.data();
        for (uint32_t f = 0, i = 0; f < frames; ++f) {
            for (uint32_t c = 0; c < channels; ++c, ++i) {
                out[i] = requantise<false>(errors[c], y[i], 0.0f, clipMin, clipMax);
            }
        }
    }
}
