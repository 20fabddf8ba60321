// The About box: the product line and credits, and a logo of twelve frames that the user spins
// with the mouse (left button backward, right button forward, middle button stops it). Friction
// slows it down; two labels show its speed in turns per minute and the best speed ever reached,
// which the setting "rpm" keeps across runs; at very high speed it blinks "TILT".
#pragma once

#include <windows.h>

#include <cstdint>

// The logo's motion, one 10 ms timer step at a time; free of windows, so that it can be checked.
struct LogoMotion {
    static constexpr int32_t kTurn = 12 * 65536;  // angle units in one turn; a frame is 65,536

    int32_t angle = 0;     // 0 .. kTurn - 1
    int32_t speed = 0;     // angle units per millisecond, negative backward
    uint32_t lastTick = 0;
    int32_t bestRpm = 0;
    int32_t shownRpm = -1;
    int32_t shownBest = -1;
    uint32_t lastRpmUpdate = 0;
    bool labelsOn = false;
    bool tiltArmed = false;
    bool tiltVisible = false;

    int frame() const { return angle / 65536; }
    // A click: direction -1 (left), +1 (right) or 0 (middle: stop).
    void kick(int direction);

    struct StepResult {
        bool redraw = false;     // the frame or "TILT" changed
        bool showRpm = false;    // the current-speed label gets `rpm`
        bool showBest = false;   // the best-speed label gets `bestRpm`
        int32_t rpm = 0;
    };
    StepResult step(uint32_t now);
};

// The record's about slot: runs the About box modally.
void showAboutBox(HWND parent);
