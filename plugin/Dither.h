// Requantisation of scaled float samples to integers. The dither generator feeds each channel's
// rounding error back into that channel's next sample, so that the output averages to the
// input instead of always rounding the same way, and can add triangular noise before rounding.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

// v rounded half away from zero; |v| must be below 2^31.
//
// This gives exactly the integer of (int32_t)(v >= 0.0 ? v + 0.5 : v - 0.5), without the branch,
// which mispredicts on noisy signals. For every v other than -0.0, copysign(0.5, v) is 0.5 when
// v >= 0.0 and -0.5 when v < 0.0, and v + (-0.5) is the same operation as v - 0.5, so both forms
// round the same sum the same way (to double, or to any wider format the compiler evaluates in)
// and truncate it alike. For -0.0 the branch forms 0.5 and this form -0.5, and both truncate to 0.
inline int32_t roundHalfAwayFromZero(double v) {
    return static_cast<int32_t>(v + std::copysign(0.5, v));
}

class DitherGenerator {
public:
    static constexpr int32_t kNoiseEntries = 65536;

    // channels: how many independent error histories to keep. clipMin and clipMax bound every
    // output. amplitude: the peak of the triangular noise in output units; 0 adds no noise.
    DitherGenerator(unsigned channels, int32_t clipMin, int32_t clipMax, double amplitude);

    // y is a sample already scaled to the integer range; channel must be below the channel
    // count given at creation. Returns the rounded, clipped value.
    int32_t process(float y, unsigned channel);

    // Requantises `frames` frames of interleaved samples, one per channel given at creation, into
    // out. The outputs, the errors left behind and the noise counter are exactly those of calling
    // process on every sample in turn; only faster.
    void processFrames(const float* y, uint32_t frames, int32_t* out);

    // The noise entry the next call uses; always below kNoiseEntries.
    int32_t noiseCounter() const { return noiseCounter_; }
    // The error that the next sample of channel is corrected by.
    double lastError(unsigned channel) const { return lastError_[channel]; }

private:
    // One step of the error feedback for one channel: the arithmetic of process. The bounds are
    // passed in so that a loop can keep them in registers.
    template <bool WithNoise>
    static int32_t requantise(double& error, float y, float noise, double clipMin, double clipMax);

    template <unsigned Channels>
    void processFramesAs(const float* y, uint32_t frames, int32_t* out);
    template <unsigned Channels>
    bool processFixedPoint(const float* y, uint32_t frames, int32_t* out);
    template <unsigned Channels>
    void processExactly(const float* y, uint32_t frames, int32_t* out);

    std::vector<double> lastError_;
    int32_t clipMin_;
    int32_t clipMax_;
    // Null when the amplitude is 0: every entry would be 0 and adding it changes no output.
    std::unique_ptr<float[]> noise_;
    int32_t noiseCounter_ = 0;
    // Bits after the binary point of the fixed-point form of processFrames (see Dither.cpp) for
    // this output range, and that form's per-channel state for channel counts above two.
    int defaultFraction_;
    std::vector<int64_t> fixedState_;
};

template <bool WithNoise>
inline int32_t DitherGenerator::requantise(double& error, float y, float noise, double clipMin, double clipMax) {
    const double u = static_cast<double>(y) - error;
    double v = u;
    if constexpr (WithNoise) {
        v += noise;
    }
    if (!std::isfinite(u)) {
        // An infinite or NaN sample from a damaged stream must neither reach the integer
        // conversion nor stay in the error history, where it would pin every later sample of
        // the channel.
        error = 0.0;
        return static_cast<int32_t>(u > 0.0 ? clipMax : (u < 0.0 ? clipMin : 0.0));
    }
    // Clipping is rare, so branches predict well here and keep the clamp off the chain of
    // latencies from one sample of a channel to the next, where a minimum and maximum would sit.
    if (v < clipMin) {
        v = clipMin;
    } else if (v > clipMax) {
        v = clipMax;
    }
    const int32_t r = roundHalfAwayFromZero(v);
    error = static_cast<double>(r) - u;
    return r;
}

inline int32_t DitherGenerator::process(float y, unsigned channel) {
    const float noise = noise_ ? noise_[noiseCounter_] : 0.0f;
    // Wrapping here rather than taking the counter modulo the table size keeps the index valid
    // however long a stream plays without a seek.
    noiseCounter_ = (noiseCounter_ + 1) & (kNoiseEntries - 1);
    return noise_ ? requantise<true>(lastError_[channel], y, noise, clipMin_, clipMax_)
                  : requantise<false>(lastError_[channel], y, noise, clipMin_, clipMax_);
}

// The conversion's path without dither: y truncated toward zero and clipped to the integer
// range. NaN gives 0, because converting it to an integer is undefined.
inline int32_t truncateToRange(float y, int32_t clipMin, int32_t clipMax) {
    // The bounds are compared in double: 2^31 - 1 has no exact float.
    const double value = y;
    if (value < clipMin) {
        return clipMin;
    }
    if (value > clipMax) {
        return clipMax;
    }
    if (std::isnan(y)) {
        return 0;
    }
    return static_cast<int32_t>(value);
}
