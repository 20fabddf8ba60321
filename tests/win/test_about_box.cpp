// The About box's spinning logo, step by step on a simulated clock: clicks, friction, the turn
// through the frames, the speed labels' rules and "TILT".
#include <gtest/gtest.h>

#include <vector>

#include "dialogs/AboutBox.h"

namespace {

// A logo at rest on a clock at `start`.
LogoMotion resting(uint32_t start = 1000, int32_t best = 0) {
    LogoMotion logo;
    logo.lastTick = logo.lastRpmUpdate = start;
    logo.bestRpm = best;
    return logo;
}

TEST(LogoMotion, ClicksSetTheSpeedAndFrictionTakesItAway) {
    const struct {
        const char* what;
        std::vector<int> clicks;  // -1 left, +1 right, 0 middle
        int32_t speed;
        int32_t rpm;
    } cases[] = {
        {"one right click", {1}, 1000, 76},
        {"two right clicks", {1, 1}, 2000, 153},
        {"a left click on a resting logo turns it backward", {-1}, -1000, 76},
        {"a left click brakes a forward turn", {1, 1, -1}, 1000, 76},
        {"the middle button stops it", {1, 1, 0}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogoMotion logo = resting();
        for (int click : c.clicks) logo.kick(click);
        EXPECT_EQ(logo.speed, c.speed);
        EXPECT_EQ(logo.step(1010).rpm, c.rpm);
    }

    // A sixty-fourth per step; a small forward speed creeps to 0 one unit at a time, a small
    // backward one gains one unit per step.
    LogoMotion logo = resting();
    logo.speed = 6400;
    logo.step(1010);
    EXPECT_EQ(logo.speed, 6300);
    logo.speed = 40;
    logo.step(1020);
    EXPECT_EQ(logo.speed, 39);
    logo.speed = -40;
    logo.step(1030);
    EXPECT_EQ(logo.speed, -39);
    logo.speed = -6400;
    logo.step(1040);
    EXPECT_EQ(logo.speed, -6300);
}

TEST(LogoMotion, TheAngleTurnsThroughTheFramesBothWays) {
    LogoMotion logo = resting();
    logo.speed = 65536 / 10;  // a frame every 10 ms, before friction
    const LogoMotion::StepResult first = logo.step(1010);
    EXPECT_EQ(logo.frame(), 0);  // 10 x 6553 stays within frame 0
    EXPECT_FALSE(first.redraw);
    logo.angle = LogoMotion::kTurn - 1;
    logo.speed = 1;
    EXPECT_TRUE(logo.step(1020).redraw);
    EXPECT_EQ(logo.frame(), 0) << "wrapped around to the first frame";
    EXPECT_EQ(logo.angle, 9);
    logo.angle = 5;
    logo.speed = -1000;
    logo.step(1030);
    EXPECT_EQ(logo.angle, LogoMotion::kTurn - 9995);
    EXPECT_EQ(logo.frame(), 11);
    // A long pause at a high speed neither overflows nor leaves the turn.
    logo.speed = 2000000;
    logo.step(1030 + 100000);
    EXPECT_GE(logo.angle, 0);
    EXPECT_LT(logo.angle, LogoMotion::kTurn);
}

TEST(LogoMotion, TheLabelsAppearAbove150RpmAndKeepTheBest) {
    LogoMotion logo = resting(6400, 120);
    logo.kick(1);
    LogoMotion::StepResult r = logo.step(6464);
    EXPECT_EQ(r.rpm, 76);
    EXPECT_FALSE(r.showRpm);
    EXPECT_FALSE(logo.labelsOn) << "76 RPM shows nothing";
    EXPECT_EQ(logo.bestRpm, 120);

    logo.speed = 2000;
    r = logo.step(6528);
    EXPECT_TRUE(logo.labelsOn);
    EXPECT_TRUE(r.showRpm);
    EXPECT_EQ(r.rpm, 153);
    EXPECT_TRUE(r.showBest);
    EXPECT_EQ(logo.bestRpm, 153);

    // Within the same 64 ms slice nothing is written; a falling speed shows only after 333 ms.
    r = logo.step(6530);
    EXPECT_FALSE(r.showRpm);
    r = logo.step(6600);
    EXPECT_FALSE(r.showRpm) << "falling, and only 72 ms after the last update";
    r = logo.step(6900);
    EXPECT_TRUE(r.showRpm);
    EXPECT_LT(r.rpm, 153);
    EXPECT_FALSE(r.showBest);

    // A best value from an earlier run is shown the first time the labels appear.
    LogoMotion later = resting(6400, 3000);
    later.speed = 3000;
    r = later.step(6464);
    EXPECT_TRUE(r.showBest);
    EXPECT_EQ(later.bestRpm, 3000);
}

TEST(LogoMotion, TiltBlinksFromTwoThousandRpmUntilTheLogoStops) {
    LogoMotion logo = resting(0);
    logo.speed = 26215;  // 2,000 RPM
    LogoMotion::StepResult r = logo.step(10);
    EXPECT_EQ(r.rpm, 2000);
    EXPECT_TRUE(logo.tiltArmed);
    EXPECT_FALSE(logo.tiltVisible) << "the blinking starts with the next step";
    r = logo.step(20);  // bit 8 of the tick is 0: shown
    EXPECT_TRUE(logo.tiltVisible);
    EXPECT_TRUE(r.redraw);
    logo.step(256 + 20);  // bit 8 set: hidden
    EXPECT_FALSE(logo.tiltVisible);
    // Slow, but still turning: it goes on blinking.
    logo.speed = 100;
    logo.step(512 + 20);
    EXPECT_TRUE(logo.tiltVisible);
    // Stopped: hidden and disarmed.
    logo.kick(0);
    r = logo.step(512 + 30);
    EXPECT_FALSE(logo.tiltVisible);
    EXPECT_FALSE(logo.tiltArmed);
    EXPECT_TRUE(r.redraw);
}

}  // namespace
