/*
 * Deadline and StallWatch compare a wrapped 32-bit difference against their limit. ReconnectPlan
 * counts tries both over the whole play and per drop, and gives them all back after settled audio.
 */
#include "net/TimeLimits.h"

void Deadline::start(uint32_t nowMs, uint32_t limitMs) {
    startMs_ = nowMs;
    limitMs_ = limitMs;
    running_ = true;
}

bool Deadline::expired(uint32_t nowMs) const {
    // Unsigned subtraction gives the time passed also when the clock wrapped in between.
    return running_ && static_cast<uint32_t>(nowMs - startMs_) >= limitMs_;
}

void StallWatch::start(uint32_t nowMs, uint32_t limitMs) {
    lastMs_ = nowMs;
    limitMs_ = limitMs;
    running_ = true;
}

bool StallWatch::expired(uint32_t nowMs) const {
    return running_ && static_cast<uint32_t>(nowMs - lastMs_) >= limitMs_;
}

uint32_t reconnectPauseMs(int32_t tryOfDrop) {
    if (tryOfDrop <= 1) return 0;
    uint32_t pause = ReconnectPlan::kFirstPauseMs;
    // Doubling stops at the cap, so pause cannot overflow; for try 4 it goes 1000, 2000 (n=2),
    // 4000 (n=3) and returns 4000.
    for (int32_t n = 2; n < tryOfDrop && pause < ReconnectPlan::kLongestPauseMs; ++n) pause *= 2;
    return pause < ReconnectPlan::kLongestPauseMs ? pause : ReconnectPlan::kLongestPauseMs;
}

ReconnectPlan::ReconnectPlan(int32_t retries) : retries_(retries < 0 ? 0 : retries) {}

bool ReconnectPlan::dropped(int64_t positionMs) {
    // Only after a reconnection: 60000 ms of audio since then give every try back.
    if (reconnectedAtMs_ >= 0 && positionMs - reconnectedAtMs_ >= kSettledAudioMs) used_ = 0;
    triesThisDrop_ = 0;
    return used_ < retries_;
}

bool ReconnectPlan::nextTry() {
    if (used_ >= retries_) return false;
    ++used_;
    ++triesThisDrop_;
    return true;
}

uint32_t ReconnectPlan::pauseBeforeTryMs() const {
    return reconnectPauseMs(triesThisDrop_);
}

void ReconnectPlan::reconnected(int64_t positionMs) {
    reconnectedAtMs_ = positionMs;
}
