// The timing model of the stand-in sound device, as plain arithmetic over byte counts and a time
// in seconds that the caller reads from its own clock. A real device plays its buffer at the
// sample rate; this one works out how much has played whenever it is asked, so it needs no
// thread of its own.
#pragma once

#include <cstdint>

#include "host/Options.h"

class DeviceClock {
public:
    DeviceClock(DrainMode mode, double speed);

    // Starts a new stream: empty buffer, output and written time 0, not paused.
    void start(int64_t bytesPerSecond, int64_t capacityBytes, double now);

    // Drops the buffered audio; output and written time continue from positionMs.
    void restartAt(int positionMs, double now);

    // While paused the buffer does not drain.
    void setPaused(bool paused, double now);

    void add(int64_t bytes, double now);

    int64_t freeBytes(double now);
    bool hasQueuedAudio(double now);
    int outputMs(double now);
    int writtenMs() const;

private:
    void drainUntil(double now);
    int toMs(int64_t bytes) const;

    DrainMode mode_;
    double speed_;
    int64_t bytesPerSecond_ = 0;
    int64_t capacity_ = 0;
    int baseMs_ = 0;
    int64_t written_ = 0;
    double played_ = 0;  // fractional so that frequent small steps lose no time
    double lastDrain_ = 0;
    bool paused_ = false;
};
