/*
 * Keeps byte counts for a model sound device. add raises the written count, and each query first
 * calls drainUntil, which moves the fractional played count forward by elapsed seconds times speed
 * times byte rate, capped at what was written. In Instant mode nothing drains with time: add sets
 * played to written, and freeBytes reports a fixed large room. start must come first, because it
 * sets the rate and capacity that the rest divide by and compare against.
 */
#include "host/DeviceClock.h"

#include <algorithm>

namespace {

// What an instant device reports as free: more than any block the plug-in can ask room for.
constexpr int64_t kInstantRoom = 64 * 1024 * 1024;

}  // namespace

DeviceClock::DeviceClock(DrainMode mode, double speed) : mode_(mode), speed_(speed) {}

void DeviceClock::start(int64_t bytesPerSecond, int64_t capacityBytes, double now) {
    // Clamped to at least 1 so that toMs never divides by zero.
    bytesPerSecond_ = std::max<int64_t>(bytesPerSecond, 1);
    capacity_ = capacityBytes;
    baseMs_ = 0;
    written_ = 0;
    played_ = 0;
    lastDrain_ = now;
    paused_ = false;
}

void DeviceClock::restartAt(int positionMs, double now) {
    // Draining first moves lastDrain_ to now, so time that passed before the restart does not play
    // into the new stream.
    drainUntil(now);
    baseMs_ = positionMs;
    written_ = 0;
    played_ = 0;
}

void DeviceClock::setPaused(bool paused, double now) {
    // Drains under the old state, so time before a pause still plays and time during it does not.
    drainUntil(now);
    paused_ = paused;
}

void DeviceClock::add(int64_t bytes, double now) {
    drainUntil(now);
    written_ += bytes;
    if (mode_ == DrainMode::Instant) {
        played_ = static_cast<double>(written_);
    }
}

int64_t DeviceClock::freeBytes(double now) {
    if (mode_ == DrainMode::Instant) {
        return kInstantRoom;
    }
    drainUntil(now);
    // Example: with capacity 1000, written 700 and played 250.6, queued is 450 and free is 550.
    const int64_t queued = written_ - static_cast<int64_t>(played_);
    return std::max<int64_t>(capacity_ - queued, 0);
}

bool DeviceClock::hasQueuedAudio(double now) {
    drainUntil(now);
    return static_cast<int64_t>(played_) < written_;
}

int DeviceClock::outputMs(double now) {
    drainUntil(now);
    return toMs(static_cast<int64_t>(played_));
}

int DeviceClock::writtenMs() const {
    return toMs(written_);
}

void DeviceClock::drainUntil(double now) {
    const double elapsed = std::max(now - lastDrain_, 0.0);
    lastDrain_ = now;
    if (mode_ == DrainMode::Instant || paused_) {
        return;
    }
    // An empty buffer plays nothing, so time spent empty is not made up later.
    played_ = std::min(played_ + elapsed * speed_ * static_cast<double>(bytesPerSecond_),
                       static_cast<double>(written_));
}

int DeviceClock::toMs(int64_t bytes) const {
    // Example: with base 5000 and 88200 bytes at 176400 bytes per second, this gives 5000 + 500 =
    // 5500 ms.
    return baseMs_ + static_cast<int>(bytes * 1000 / bytesPerSecond_);
}
