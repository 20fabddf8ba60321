// Resource use of this process, sampled to show whether repeated playback leaks.
#pragma once

#include <cstdint>

struct ProcessStats {
    unsigned long handles = 0;
    unsigned long threads = 0;
    uint64_t privateBytes = 0;
};

ProcessStats sampleProcessStats();

// The process's private bytes alone, cheap enough to sample every few milliseconds.
uint64_t privateBytesNow();
