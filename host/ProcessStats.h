// Resource use of this process, sampled to show whether repeated playback leaks.
#pragma once

#include <cstdint>

struct ProcessStats {
    unsigned long handles = 0;
    unsigned long threads = 0;
    uint64_t privateBytes = 0;
    // Bytes of the blocks in use in the process's heaps (the C library's allocations among
    // them). Unlike the private bytes, which move in steps as heaps grow or give back whole
    // pages, this moves by exactly what is allocated and not freed.
    uint64_t heapBytes = 0;
};

ProcessStats sampleProcessStats();

// The process's private bytes alone, cheap enough to sample every few milliseconds.
uint64_t privateBytesNow();
