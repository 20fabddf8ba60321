/*
 * Runs the plug-in's ReplayGain scanner over the files named on the command line. It looks the
 * entry up by name, widens the names from the UTF-8 reading (or from the ANSI one when there is no
 * UTF-8 reading), and turns the album and tag-writing choices into flag bits. printLine prints and
 * flushes each line the entry reports as soon as it arrives. On request, wall and CPU time around
 * the call are printed afterwards.
 */
#include "host/Scan.h"

#include <cstdio>

#include "host/BenchSupport.h"
#include <string>
#include <vector>

namespace {

// The plug-in's entry; see rgscan/ScanEntry.cpp.
using ScanEntry = int (*)(const wchar_t* const* files, int count, int flags, void (*onLine)(void*, const char*),
                          void* context);
// Bits that are ORed together: album and write may both be set, giving 3.
constexpr int kScanAlbum = 1;
constexpr int kScanWrite = 2;

// Converts through the terminator (length -1), so the count includes it; 1 or less means empty
// text or a failed conversion, and the resize drops the NUL.
std::wstring wideFromUtf8(const std::string& text) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (length <= 1) {
        return std::wstring();
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), length);
    wide.resize(static_cast<std::size_t>(length) - 1);
    return wide;
}

// The context pointer is ignored; flushing after every line lets a reader see results while the
// scan is still running.
void printLine(void*, const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

}  // namespace

RunResult runScanCommand(HMODULE plugin, const Options& options) {
    const auto entry =
        reinterpret_cast<ScanEntry>(reinterpret_cast<void*>(GetProcAddress(plugin, "corvalenScanReplayGain")));
    if (entry == nullptr) {
        return {exitcode::kNoPlugin, "the plug-in does not export corvalenScanReplayGain"};
    }
    const std::vector<std::string>& names = options.filesUtf8.empty() ? options.files : options.filesUtf8;
    std::vector<std::wstring> files;
    std::vector<const wchar_t*> pointers;
    // All strings are built before any pointer is taken, since growing the vector can move short
    // strings' inline buffers.
    for (const std::string& name : names) {
        files.push_back(wideFromUtf8(name));
    }
    for (const std::wstring& file : files) {
        pointers.push_back(file.c_str());
    }
    const int flags = (options.album ? kScanAlbum : 0) | (options.writeTags ? kScanWrite : 0);
    LARGE_INTEGER frequency;
    LARGE_INTEGER start;
    LARGE_INTEGER end;
    QueryPerformanceFrequency(&frequency);
    const double cpuBefore = processCpuMs();
    QueryPerformanceCounter(&start);
    const int result = entry(pointers.data(), static_cast<int>(pointers.size()), flags, printLine, nullptr);
    QueryPerformanceCounter(&end);
    // A negative reading marks CPU time as unavailable, and the printed CPU time is then -1.
    const double cpuAfter = processCpuMs();
    if (options.scanTimes) {
        std::printf("scan_wall_ms: %.1f\n",
                    1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart));
        std::printf("scan_cpu_ms: %.1f\n", cpuBefore >= 0 && cpuAfter >= 0 ? cpuAfter - cpuBefore : -1.0);
        std::fflush(stdout);
    }
    // A negative result means the arguments were refused; 0 or any other value besides 1 means a
    // file failed.
    if (result != 1) {
        return {exitcode::kRewriteFailed, result < 0 ? "the scanner refused its arguments"
                                                     : "a file could not be measured or written"};
    }
    return {};
}
