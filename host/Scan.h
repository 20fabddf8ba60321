// The rgscan command: the plug-in's ReplayGain scanner through its tool entry,
// corvalenScanReplayGain, with the entry's lines printed as they come.
#pragma once

#include <windows.h>

#include "host/Options.h"
#include "host/Player.h"

RunResult runScanCommand(HMODULE plugin, const Options& options);
