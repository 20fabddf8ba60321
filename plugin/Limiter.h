// The soft limiter of the sample conversion: samples within half of full scale pass unchanged,
// larger ones are bent towards full scale along a tanh curve that joins the straight part with
// slope 1, so that gain and downmixing cannot push a sample past full scale.
#pragma once

#include <cmath>

// x and the result are in units of full scale. Defined inline because the conversion calls it
// once per sample.
inline double limit(double x) {
    if (x < -0.5) {
        return 0.5 * std::tanh(2.0 * (x + 0.5)) - 0.5;
    }
    if (x > 0.5) {
        return 0.5 * (std::tanh(2.0 * (x - 0.5)) + 1.0);
    }
    return x;
}
