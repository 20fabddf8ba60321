// Requantisation of scaled float samples to integers. The dither generator feeds each channel's
// rounding error back into that channel's next sample, so that the output averages to the
// input instead of always rounding the same way, and can add triangular noise before rounding.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

class DitherGenerator {
public:
    static constexpr int32_t kNoiseEntries = 65536;

    // channels: how many independent error histories to keep. clipMin and clipMax bound every
    // output. amplitude: the peak of the triangular noise in output units; 0 adds no noise.
    DitherGenerator(unsigned channels, int32_t clipMin, int32_t clipMax, double amplitude);

    // y is a sample already scaled to the integer range; channel must be below the channel
    // count given at creation. Returns the rounded, clipped value.
    int32_t process(float y, unsigned channel);

    // The noise entry the next call uses; always below kNoiseEntries.
    int32_t noiseCounter() const { return noiseCounter_; }

private:
    std::vector<double> lastError_;
    int32_t clipMin_;
    int32_t clipMax_;
    // Null when the amplitude is 0: every entry would be 0 and adding it changes no output.
    std::unique_ptr<float[]> noise_;
    int32_t noiseCounter_ = 0;
};

inline int32_t DitherGenerator::process(float y, unsigned channel) {
    double& error = lastError_[channel];
    const double u = static_cast<double>(y) - error;
    double v = u;
    if (noise_) {
        v += noise_[noiseCounter_];
    }
    // Wrapping here rather than taking the counter modulo the table size keeps the index valid
    // however long a stream plays without a seek.
    noiseCounter_ = (noiseCounter_ + 1) & (kNoiseEntries - 1);

    if (!std::isfinite(u)) {
        // An infinite or NaN sample from a damaged stream must neither reach the integer
        // conversion nor stay in the error history, where it would pin every later sample of
        // the channel.
        error = 0.0;
        return u > 0.0 ? clipMax_ : (u < 0.0 ? clipMin_ : 0);
    }
    if (v < clipMin_) {
        v = clipMin_;
    } else if (v > clipMax_) {
        v = clipMax_;
    }
    const int32_t r = static_cast<int32_t>(v >= 0.0 ? v + 0.5 : v - 0.5);
    error = static_cast<double>(r) - u;
    return r;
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
