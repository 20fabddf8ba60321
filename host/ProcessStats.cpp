#include "host/ProcessStats.h"

#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

// The system's table of open handles, as NtQuerySystemInformation gives it (information class
// 16). The layout is fixed by the system; the SDK headers do not declare it.
struct SystemHandleEntry {
    ULONG ownerPid;
    BYTE objectType;
    BYTE flags;
    USHORT value;
    PVOID object;
    ULONG access;
};

struct SystemHandleTable {
    ULONG count;
    SystemHandleEntry entries[1];
};

using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

// The handles of this process in the system's handle table, with one query however many
// handles there are; false when the system does not answer it. Wine answers it, and this is
// much cheaper there than probing every handle value, which takes a server call per value.
bool countHandlesInSystemTable(unsigned long& count) {
    constexpr ULONG kSystemHandleInformation = 16;
    constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
    constexpr ULONG kLargestBuffer = 64u << 20;
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const FARPROC address = ntdll == nullptr ? nullptr : GetProcAddress(ntdll, "NtQuerySystemInformation");
    if (address == nullptr) {
        return false;
    }
    const auto query = reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void*>(address));
    std::vector<unsigned char> buffer(256 * 1024);
    for (;;) {
        ULONG needed = 0;
        const LONG status =
            query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == kInfoLengthMismatch && buffer.size() < kLargestBuffer) {
            buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed));
            continue;
        }
        if (status < 0) {
            return false;
        }
        break;
    }
    const auto* table = reinterpret_cast<const SystemHandleTable*>(buffer.data());
    const std::size_t room = (buffer.size() - offsetof(SystemHandleTable, entries)) / sizeof(SystemHandleEntry);
    const DWORD self = GetCurrentProcessId();
    count = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(table->count, room); ++i) {
        if (table->entries[i].ownerPid == self) {
            ++count;
        }
    }
    return count > 0;
}

// Handle values are multiples of 4; this counts the ones that name an open handle, for a
// system that answers neither GetProcessHandleCount nor the handle table query.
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

uint64_t heapBytesInUse() {
    // The list of heaps is allocated before the walk: its block counts, at the same size in
    // every sample.
    std::vector<HANDLE> heaps(64);
    for (;;) {
        const DWORD count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
        if (count <= heaps.size()) {
            heaps.resize(count);
            break;
        }
        heaps.resize(count + 16);
    }
    uint64_t total = 0;
    for (const HANDLE heap : heaps) {
        const bool locked = HeapLock(heap) != FALSE;
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heap, &entry)) {
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) {
                total += entry.cbData;
            }
        }
        if (locked) {
            HeapUnlock(heap);
        }
    }
    return total;
}

}  // namespace

ProcessStats sampleProcessStats() {
    ProcessStats stats;
    // Counted first, so that the snapshot handle taken for the thread count is not among them.
    // Wine's GetProcessHandleCount always reports 0; its handle table query is the next best.
    DWORD handles = 0;
    unsigned long counted = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &handles) && handles > 0) {
        stats.handles = handles;
    } else if (countHandlesInSystemTable(counted)) {
        stats.handles = counted;
    } else {
        stats.handles = countHandlesByValue();
    }
    stats.threads = countThreads();
    stats.heapBytes = heapBytesInUse();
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
