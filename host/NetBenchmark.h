// The netbench command: what playing a stream costs the decode thread while it mostly waits, and
// how long a stream takes to start. The figures are described at the top of NetBenchmark.cpp.
#pragma once

#include "host/HostWindow.h"
#include "host/Options.h"
#include "host/Player.h"
#include "plugin/PluginRecord.h"

// Plays options.file (a URL, or a file) on a record whose output device drains in real time
// and that init has been called on, for options.netBenchSeconds of wall time or until the
// stream ends, stops it and prints the figures.
RunResult runNetBenchmark(PluginRecord& record, HostWindow& window, const Options& options);
