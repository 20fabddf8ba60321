// Keeps a Wine session's desktop open for as long as it runs. Wine closes a desktop a moment
// after the last program that uses it has ended, and starts it again for the next one; under the
// 32-bit test bed's emulation that start is slow, and a program that comes while the old
// desktop is closing cannot create its windows. scripts/wine32.sh runs this for the bed's
// lifetime, and its stop ends it.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // A message-only window ties this thread to the desktop without showing anything.
    GetDesktopWindow();
    if (!CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr)) return 1;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    return 0;
}
