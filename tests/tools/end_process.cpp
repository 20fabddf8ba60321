// end_process ends another program from outside, as a crash of the system or a kill by an
// administrator's tool would: it waits for a top-level window with the given caption, then calls
// TerminateProcess on the program that owns it with the given exit status. The tests use it to
// make a run of the stand-in player end without a word of its own, and to check what the tests'
// Wine runner reports about such an end.
//
//   end_process CAPTION STATUS [SECONDS]
//
// SECONDS (default 30) bounds the wait for the window. Exit status 0 once the program was ended;
// otherwise a message on stderr and 1 when no such window showed in time, 2 for bad arguments,
// 3 when the program could not be ended.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace {

constexpr int kNoWindow = 1;
constexpr int kUsage = 2;
constexpr int kNotEnded = 3;

bool number(const wchar_t* text, unsigned long& value) {
    wchar_t* end = nullptr;
    value = std::wcstoul(text, &end, 0);
    return end != text && *end == L'\0';
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    unsigned long status = 0;
    unsigned long seconds = 30;
    if (argc < 3 || argc > 4 || !number(argv[2], status) || (argc == 4 && !number(argv[3], seconds))) {
        std::fprintf(stderr, "usage: end_process CAPTION STATUS [SECONDS]\n");
        return kUsage;
    }
    HWND window = nullptr;
    for (DWORD waited = 0; waited <= seconds * 1000 && window == nullptr; waited += 100) {
        window = FindWindowW(nullptr, argv[1]);
        if (window == nullptr) Sleep(100);
    }
    if (window == nullptr) {
        std::fprintf(stderr, "end_process: no window \"%ls\" showed within %lu s\n", argv[1], seconds);
        return kNoWindow;
    }
    DWORD id = 0;
    GetWindowThreadProcessId(window, &id);
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    if (process == nullptr || !TerminateProcess(process, status)) {
        std::fprintf(stderr, "end_process: cannot end process %lu (error %lu)\n", static_cast<unsigned long>(id),
                     GetLastError());
        return kNotEnded;
    }
    WaitForSingleObject(process, 30000);
    CloseHandle(process);
    std::printf("ended process %lu with status %lu\n", static_cast<unsigned long>(id), status);
    return 0;
}
