#include "bench/MicroBench.h"

#include <windows.h>

#include <cstdio>

#include "settings/Setting.h"

double now() {
    static const LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

void resetAllSettingsToDefaults() {
    for (Setting* s = Setting::head(); s; s = s->next()) s->resetToDefault();
}

int main() {
    runConvertBenchmark();
    std::printf("\n");
    runFormatBenchmark();
    return 0;
}
