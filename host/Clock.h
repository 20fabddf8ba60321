// Seconds on the high-resolution performance counter.
#pragma once

#include <windows.h>

// Reads the performance counter and divides by its frequency, which is queried once on the first
// call and kept in a function-local static.
inline double secondsNow() {
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / frequency;
}
