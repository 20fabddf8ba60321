/*
 * Stands in for the player's output device. The plug-in gets a record of plain functions that
 * forward, through guarded calls, to the device registered in active_. Each device method takes
 * the mutex, reads the time once and logs events stamped with the output time. That time comes
 * from the clock while open and from the value saved at close afterwards. open sizes a buffer from
 * the latency setting and starts the clock; write checks room against that buffer, may append to a
 * numbered WAV file, and feeds the clock.
 */
#include "host/OutputDevice.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "host/Clock.h"
#include "host/Guard.h"

namespace {

}  // namespace

// Set by the constructor and cleared by the destructor; the slots reach the device only through
// it.
OutputDevice* OutputDevice::active_ = nullptr;

// The record's slots: plain functions that forward to the one live device.
struct OutputSlots {
    // Gives guarded a log pointer apart from device(), so it gets null rather than a throw when no
    // device is live.
    static EventLog* log() { return OutputDevice::active_ ? &OutputDevice::active_->log_ : nullptr; }

    // A plug-in that calls the device after the host has let it go gets the fallback value.
    static OutputDevice& device() {
        if (OutputDevice::active_ == nullptr) {
            throw std::logic_error("no output device");
        }
        return *OutputDevice::active_;
    }

    // The record's last two open arguments are ignored; the result is the latency in milliseconds,
    // or -1.
    static int open(int rate, int channels, int bits, int, int) {
        return guarded(log(), "open", -1, [&] { return device().open(rate, channels, bits); });
    }
    static void close() {
        guardedVoid(log(), "close", [] { device().close(); });
    }
    static int write(char* buffer, int bytes) {
        return guarded(log(), "write", -1, [&] { return device().write(buffer, bytes); });
    }
    static int canWrite() {
        return guarded(log(), "canWrite", 0, [] { return device().canWrite(); });
    }
    static int isPlaying() {
        return guarded(log(), "isPlaying", 0, [] { return device().isPlaying(); });
    }
    static int pause(int pause) {
        return guarded(log(), "pause", 0, [&] { return device().pause(pause); });
    }
    static void setVolume(int volume) {
        guardedVoid(log(), "setVolume", [&] { device().setVolume(volume); });
    }
    static void setPan(int pan) {
        guardedVoid(log(), "setPan", [&] { device().setPan(pan); });
    }
    static void flush(int positionMs) {
        guardedVoid(log(), "flush", [&] { device().flush(positionMs); });
    }
    static int getOutputTime() {
        return guarded(log(), "getOutputTime", 0, [] { return device().outputTimeMs(); });
    }
    static int getWrittenTime() {
        return guarded(log(), "getWrittenTime", 0, [] { return device().getWrittenTime(); });
    }
};

// Every slot of plugin_ is filled before the device makes itself active.
OutputDevice::OutputDevice(const DeviceSettings& settings, EventLog& log)
    : settings_(settings), log_(log), clock_(settings.drain, settings.speed) {
    plugin_.open = &OutputSlots::open;
    plugin_.close = &OutputSlots::close;
    plugin_.write = &OutputSlots::write;
    plugin_.canWrite = &OutputSlots::canWrite;
    plugin_.isPlaying = &OutputSlots::isPlaying;
    plugin_.pause = &OutputSlots::pause;
    plugin_.setVolume = &OutputSlots::setVolume;
    plugin_.setPan = &OutputSlots::setPan;
    plugin_.flush = &OutputSlots::flush;
    plugin_.getOutputTime = &OutputSlots::getOutputTime;
    plugin_.getWrittenTime = &OutputSlots::getWrittenTime;
    active_ = this;
}

OutputDevice::~OutputDevice() {
    active_ = nullptr;
}

int OutputDevice::outputTimeMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputTimeLocked(secondsNow());
}

// Once closed, the output time stays where close left it, e.g. 3200 until the next open.
int OutputDevice::outputTimeLocked(double now) {
    return open_ ? clock_.outputMs(now) : closedOutputMs_;
}

// The lock is dropped before close() because close takes the same non-recursive mutex.
void OutputDevice::closeIfLeftOpen() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_) {
            return;
        }
        log_.errorAt(outputTimeLocked(secondsNow()), "left-open");
    }
    close();
}

int OutputDevice::open(int sampleRate, int channels, int bitsPerSample) {
    std::lock_guard<std::mutex> lock(mutex_);
    const double now = secondsNow();
    const int timeMs = outputTimeLocked(now);
    ++opens_;
    // opens_ counts failed opens too. With failOpenFrom 2, the first open succeeds and the second
    // and every later one fail.
    if (settings_.failOpenFrom > 0 && opens_ >= settings_.failOpenFrom) {
        log_.writeAt(timeMs, eventText("openfail", sampleRate, channels, bitsPerSample));
        return -1;
    }
    if (open_) {
        log_.errorAt(timeMs, "open-while-open");
        wav_.close();
    }
    // Example: 44100 Hz, 2 channels, 16 bits gives frameBytes 4 and bytesPerSecond 176400. At 500
    // ms latency that is 88200 bytes, rounded down to whole frames. A zero rate or channel count
    // counts as 1, and fewer than 8 bits as one byte.
    const int64_t frameBytes = int64_t{std::max(channels, 1)} * std::max(bitsPerSample / 8, 1);
    const int64_t bytesPerSecond = int64_t{std::max(sampleRate, 1)} * frameBytes;
    const int64_t capacity = int64_t{settings_.latencyMs} * bytesPerSecond / 1000 / frameBytes * frameBytes;
    clock_.start(bytesPerSecond, capacity, now);
    open_ = true;
    paused_ = false;
    // Each successful open gets its own numbered WAV path. Its event is stamped 0 because the
    // clock has just started.
    ++wavFiles_;
    log_.writeAt(0, eventText("open", sampleRate, channels, bitsPerSample));
    if (!settings_.wavPath.empty()) {
        const std::string path = numberedPath(settings_.wavPath, wavFiles_);
        if (!wav_.create(path, sampleRate, channels, bitsPerSample)) {
            log_.errorAt(0, "wav-failed", path);
        }
    }
    return settings_.latencyMs;
}

void OutputDevice::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    const double now = secondsNow();
    const int timeMs = outputTimeLocked(now);
    if (!open_) {
        log_.errorAt(timeMs, "close-while-closed");
        return;
    }
    closedOutputMs_ = timeMs;
    // Both times are kept so getOutputTime and getWrittenTime still answer after close.
    closedWrittenMs_ = clock_.writtenMs();
    open_ = false;
    wav_.close();
    log_.writeAt(timeMs, "close");
}

int OutputDevice::write(const char* buffer, int bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    const double now = secondsNow();
    const int timeMs = outputTimeLocked(now);
    if (!open_) {
        log_.errorAt(timeMs, "write-after-close", std::to_string(bytes));
        return -1;
    }
    // A null buffer is accepted only for a zero-byte write.
    if (bytes < 0 || (bytes > 0 && buffer == nullptr)) {
        log_.errorAt(timeMs, "bad-write", std::to_string(bytes));
        return -1;
    }
    if (log_.enabled()) {
        log_.writeAt(timeMs, eventText("write", bytes));
    }
    const int64_t room = clock_.freeBytes(now);
    // Overflow is only logged; the bytes are still taken by the WAV and the clock.
    if (bytes > room) {
        log_.errorAt(timeMs, "write-overflow", eventText(bytes, room));
    }
    // A failed append closes the WAV file, so later writes skip it instead of logging the failure
    // again.
    if (wav_.isOpen() && !wav_.append(buffer, static_cast<std::size_t>(bytes))) {
        log_.errorAt(timeMs, "wav-failed", numberedPath(settings_.wavPath, wavFiles_));
        wav_.close();
    }
    clock_.add(bytes, now);
    return 0;
}

int OutputDevice::canWrite() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) {
        return 0;
    }
    // Free bytes are 64-bit, so the count is clamped to fit the int the slot returns.
    return static_cast<int>(std::min<int64_t>(clock_.freeBytes(secondsNow()), INT_MAX));
}

int OutputDevice::isPlaying() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_ && clock_.hasQueuedAudio(secondsNow()) ? 1 : 0;
}

// Logs and updates the clock whether or not the device is open, and returns the paused state from
// before the call.
int OutputDevice::pause(int pause) {
    std::lock_guard<std::mutex> lock(mutex_);
    const double now = secondsNow();
    log_.writeAt(outputTimeLocked(now), eventText("pause", pause));
    const int previous = paused_ ? 1 : 0;
    paused_ = pause != 0;
    clock_.setPaused(paused_, now);
    return previous;
}

void OutputDevice::setVolume(int volume) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.writeAt(outputTimeLocked(secondsNow()), eventText("volume", volume));
}

void OutputDevice::setPan(int pan) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.writeAt(outputTimeLocked(secondsNow()), eventText("pan", pan));
}

void OutputDevice::flush(int positionMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    const double now = secondsNow();
    log_.writeAt(outputTimeLocked(now), eventText("flush", positionMs));
    // Only an open device restarts its clock at the flush position; a closed one just logs the
    // call.
    if (open_) {
        clock_.restartAt(positionMs, now);
    }
}

int OutputDevice::getWrittenTime() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_ ? clock_.writtenMs() : closedWrittenMs_;
}
