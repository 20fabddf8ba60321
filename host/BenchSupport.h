// What the benchmark commands share: slots of their own between the plug-in and the output
// device, reading a thread's CPU time, and printing "name: value" lines.
#pragma once

#include <windows.h>

#include <string>

#include "host/Options.h"
#include "plugin/PluginRecord.h"

// Hands the plug-in a copy of the output device's slot record, in which `wrap` has replaced
// some slots (keeping the device's own where the replacements forward to them), for as long
// as it lives; then the device's record again.
class OutputInterposer {
public:
    OutputInterposer(PluginRecord& record, void (*wrap)(OutputPlugin& slots))
        : record_(record), device_(record.outputPlugin), slots_(*record.outputPlugin) {
        wrap(slots_);
        record_.outputPlugin = &slots_;
    }
    ~OutputInterposer() { record_.outputPlugin = device_; }
    OutputInterposer(const OutputInterposer&) = delete;
    OutputInterposer& operator=(const OutputInterposer&) = delete;

private:
    PluginRecord& record_;
    OutputPlugin* device_;
    OutputPlugin slots_;
};

// Kernel plus user time of a thread in ms; negative when the system cannot say. Wine counts
// these times in 10 ms steps and reports none for a thread that has ended.
double threadCpuMs(HANDLE thread);
// The CPU time of every thread of this process so far, ended ones included, in ms; -1 when the
// system does not say.
double processCpuMs();

// Whether the system reports thread times at all.
bool threadTimesReported();

// Prints one line and flushes it, so that a driver reading the output sees each figure at once.
void printLine(const std::string& line);

std::string fixed(double value, int decimals);

// The --set values as "name=value ...", or "defaults".
std::string storedSettingsText(const Options& options);
