// The bench command: what the plug-in's playback path costs beyond decoding alone, and what a
// play costs in memory. The figures are described at the top of Benchmark.cpp.
#pragma once

#include "host/HostWindow.h"
#include "host/Options.h"
#include "host/Player.h"
#include "plugin/PluginRecord.h"

// Runs the benchmark on a record whose output device takes everything at once and that init has
// been called on. Between its plays it calls quit and init and rewrites the settings key; it
// leaves the record initialised with the settings of the command line.
RunResult runBenchmark(PluginRecord& record, HostWindow& window, const Options& options);

// The infobench command: getFileInfo over every .ogg file of a folder, against opening each file
// with the decoder and asking for its length, the floor that any title query pays. Given pairs of
// a file and the same file without its picture (Options::pictureTwins), getFileInfo over the one
// against the other, pair by pair (see Benchmark.cpp).
RunResult runInfoBenchmark(PluginRecord& record, const Options& options);
