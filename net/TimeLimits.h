// The time limits of a stream and the plan by which a dropped live stream is asked for again.
// Nothing here reads a clock: every call takes the current time in milliseconds from a clock of
// the caller's choosing (GetTickCount on the decode thread, a plain counter in the tests). The
// times are 32-bit and may wrap; every comparison is made on differences, which stay right
// across a wrap as long as no single wait lasts 49 days.
#pragma once

#include <cstdint>

// A limit that runs from a start to a fixed end, whatever happens meanwhile: a server that
// sends its header lines for ever, one byte at a time, still meets it.
class Deadline {
public:
    // Not running: never expires until started.
    Deadline() = default;

    void start(uint32_t nowMs, uint32_t limitMs);
    void stop() { running_ = false; }
    bool running() const { return running_; }
    // True once limitMs have passed since start.
    bool expired(uint32_t nowMs) const;

private:
    uint32_t startMs_ = 0;
    uint32_t limitMs_ = 0;
    bool running_ = false;
};

// A limit on a silence: it runs from the last sign of progress, so a stream that keeps sending
// never meets it however long it lasts.
class StallWatch {
public:
    StallWatch() = default;

    // Starts watching (again) from now.
    void start(uint32_t nowMs, uint32_t limitMs);
    void stop() { running_ = false; }
    bool running() const { return running_; }
    // Something arrived, or nothing could arrive for want of room: the silence starts anew.
    void progress(uint32_t nowMs) { lastMs_ = nowMs; }
    // True once limitMs have passed without progress.
    bool expired(uint32_t nowMs) const;

private:
    uint32_t lastMs_ = 0;
    uint32_t limitMs_ = 0;
    bool running_ = false;
};

// The tries of a live stream that dropped. Tries are counted against "retries" over the whole
// play, not per drop, so that a stream that drops again at once after each reconnection still
// ends; but a reconnection that then plays for kSettledAudioMs of audio gives every try back, so
// that a radio that drops once an hour never runs out of them. The measure is audio played, not
// wall time: a paused player or a stream that only trickles does not count as a settled one.
//
// Within one drop the first try comes at once (a brief glitch costs no pause at all), and each
// further try waits twice as long as the one before: 1, 2, 4, 8 seconds, then 8 seconds each.
class ReconnectPlan {
public:
    static constexpr int64_t kSettledAudioMs = 60000;
    static constexpr uint32_t kFirstPauseMs = 1000;
    static constexpr uint32_t kLongestPauseMs = 8000;

    explicit ReconnectPlan(int32_t retries);

    // The stream dropped with `positionMs` of audio played in all. False when no try is left.
    bool dropped(int64_t positionMs);
    // Takes the next try of the current drop; false when none is left.
    bool nextTry();
    // The try taken last, counted from 1 over the tries since the count last started afresh.
    int32_t tryNumber() const { return used_; }
    int32_t tries() const { return retries_; }
    // How long to wait before the try taken last: 0 for the first of a drop.
    uint32_t pauseBeforeTryMs() const;
    // The try taken last worked; the stream plays again from `positionMs` of audio in all.
    void reconnected(int64_t positionMs);

private:
    int32_t retries_;
    int32_t used_ = 0;
    int32_t triesThisDrop_ = 0;
    // Where the audio stood when the stream last came back; -1 before any reconnection, when
    // nothing is owed back.
    int64_t reconnectedAtMs_ = -1;
};

// The pause before the nth try of one drop (n from 1): 0, then 1, 2, 4 and 8 seconds, then 8.
uint32_t reconnectPauseMs(int32_t tryOfDrop);
