// Micro-benchmarks of the hot parts of the plug-in, run in-process on synthetic input. They print
// figures and assert nothing.
#pragma once

// Seconds on a high-resolution clock.
double now();
void resetAllSettingsToDefaults();

void runConvertBenchmark();
void runFormatBenchmark();
