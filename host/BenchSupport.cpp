#include "host/BenchSupport.h"

#include <cstdint>
#include <cstdio>

double threadCpuMs(HANDLE thread) {
    FILETIME created;
    FILETIME exited;
    FILETIME kernel;
    FILETIME user;
    if (!GetThreadTimes(thread, &created, &exited, &kernel, &user)) {
        return -1.0;
    }
    const auto units = [](const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
    return static_cast<double>(units(kernel) + units(user)) / 10000.0;
}

double processCpuMs() {
    FILETIME created;
    FILETIME exited;
    FILETIME kernel;
    FILETIME user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        return -1.0;
    }
    const auto units = [](const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
    return static_cast<double>(units(kernel) + units(user)) / 10000.0;
}

// The main thread has run for a good while by the time a benchmark starts (the plug-in is
// loaded, the window made); a system that reports thread times gives it more than nothing.
bool threadTimesReported() {
    return threadCpuMs(GetCurrentThread()) > 0.0;
}

void printLine(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string storedSettingsText(const Options& options) {
    std::string text;
    for (const StoredValue& value : options.storedValues) {
        text += (text.empty() ? "" : " ") + value.name + "=" +
                (value.kind == StoredKind::Text ? value.text : std::to_string(value.number));
    }
    return text.empty() ? "defaults" : text;
}
