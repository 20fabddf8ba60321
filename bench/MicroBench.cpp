#include "bench/MicroBench.h"

#include <windows.h>

#include <cstdio>

#include "settings/Setting.h"

void resetAllSettingsToDefaults() {
    for (Setting* s = Setting::head(); s; s = s->next()) s->resetToDefault();
}

// micro_bench [FILE.ogg]: the file, when given, is the stream of the saving benchmark.
int main(int argc, char** argv) {
    runConvertBenchmark();
    std::printf("\n");
    runFormatBenchmark();
    if (argc > 1) {
        std::printf("\n");
        runSaveBenchmark(argv[1]);
    }
    return 0;
}
