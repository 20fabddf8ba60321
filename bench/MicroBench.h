// Micro-benchmarks of the hot parts of the plug-in, run in-process on synthetic input. They print
// figures and assert nothing.
#pragma once

#include "host/Clock.h"

void resetAllSettingsToDefaults();

void runConvertBenchmark();
void runFormatBenchmark();
// On an Ogg Vorbis file, when one is given, and then on an Ogg Opus file when that is given too
// (null otherwise). False, with the reason on standard error, when a file cannot be read or
// decoded or the saver cannot write: then no figure of that file is printed.
bool runSaveBenchmark(const char* path, const char* opusPath);
