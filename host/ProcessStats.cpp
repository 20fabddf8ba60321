#include "host/ProcessStats.h"

#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

namespace {

// Handle values are multiples of 4; this counts the ones that name an open handle. Wine's
// GetProcessHandleCount always reports 0, so the count falls back on this there.
unsigned long countHandlesByValue() {
    constexpr ULONG_PTR kLastValue = 0x40000;
    unsigned long count = 0;
    for (ULONG_PTR value = 4; value < kLastValue; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++count;
        }
    }
    return count;
}

unsigned long countThreads() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    const DWORD self = GetCurrentProcessId();
    unsigned long count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) {
            ++count;
        }
        entry.dwSize = sizeof entry;
    }
    CloseHandle(snapshot);
    return count;
}

}  // namespace

ProcessStats sampleProcessStats() {
    ProcessStats stats;
    // Counted first, so that the snapshot handle taken for the thread count is not among them.
    DWORD handles = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &handles) && handles > 0) {
        stats.handles = handles;
    } else {
        stats.handles = countHandlesByValue();
    }
    stats.threads = countThreads();
    stats.privateBytes = privateBytesNow();
    return stats;
}

uint64_t privateBytesNow() {
    PROCESS_MEMORY_COUNTERS_EX memory{};
    memory.cb = sizeof memory;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                              sizeof memory)) {
        return 0;
    }
    // Windows reports the commit charge in both fields; Wine fills in only the second.
    return memory.PrivateUsage != 0 ? memory.PrivateUsage : memory.PagefileUsage;
}
