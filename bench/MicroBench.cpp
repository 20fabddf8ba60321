#include "bench/MicroBench.h"

#include <windows.h>

#include <cstdio>

#include "settings/Setting.h"

void resetAllSettingsToDefaults() {
    for (Setting* s = Setting::head(); s; s = s->next()) s->resetToDefault();
}

// micro_bench [FILE.ogg [FILE.opus]]: the files, when given, are the streams of the saving
// benchmark. The exit status is 1 when that benchmark could not run, so that scripts/bench.sh
// stops there.
int main(int argc, char** argv) {
    runConvertBenchmark();
    std::printf("\n");
    runFormatBenchmark();
    if (argc > 1) {
        std::printf("\n");
        std::fflush(stdout);
        if (!runSaveBenchmark(argv[1], argc > 2 ? argv[2] : nullptr)) return 1;
    }
    return 0;
}
