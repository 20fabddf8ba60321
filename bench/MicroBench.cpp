#include "bench/MicroBench.h"

#include <windows.h>

#include <cstdio>

#include "settings/Setting.h"

void resetAllSettingsToDefaults() {
    for (Setting* s = Setting::head(); s; s = s->next()) s->resetToDefault();
}

int main() {
    runConvertBenchmark();
    std::printf("\n");
    runFormatBenchmark();
    return 0;
}
