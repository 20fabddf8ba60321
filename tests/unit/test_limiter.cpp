/*
 * Checks limit() at known points and across its range: inputs within ±0.5 pass unchanged, larger
 * ones rise steadily but stay under 1.0, and negative inputs mirror positive ones.
 */
#include <gtest/gtest.h>

#include "plugin/Limiter.h"

namespace {

struct LimiterCase {
    double in;
    double out;
};

TEST(Limiter, MapsKnownPoints) {
    const LimiterCase cases[] = {
        {0.75, 0.7310586}, {1.0, 0.8807971}, {2.0, 0.9975274}, {-1.0, -0.8807971}, {-0.75, -0.7310586},
        {0.5, 0.5},        {-0.5, -0.5},     {0.25, 0.25},     {0.0, 0.0},
    };
    for (const LimiterCase& c : cases) {
        EXPECT_NEAR(limit(c.in), c.out, 5e-8) << "x = " << c.in;
    }
}

TEST(Limiter, JoinsTheStraightPartSmoothlyAndStaysBelowFullScale) {
    // Inputs 1e-6 either side of ±0.5 must still come back as themselves to within 1e-9, so the
    // curve leaves the straight part without a jump.
    const double h = 1e-6;
    for (double edge : {0.5, -0.5}) {
        EXPECT_NEAR(limit(edge + h), edge + h, 1e-9);
        EXPECT_NEAR(limit(edge - h), edge - h, 1e-9);
    }
    double previous = limit(0.5);
    for (double x = 0.51; x < 4.0; x += 0.01) {
        const double y = limit(x);
        EXPECT_GT(y, previous);
        EXPECT_LT(y, 1.0);
        EXPECT_DOUBLE_EQ(limit(-x), -y);
        previous = y;
    }
}

}  // namespace
