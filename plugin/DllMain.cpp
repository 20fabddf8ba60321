/*
 * Stores the module handle at process attach and turns off thread notifications.
 */
#include <windows.h>

#include "plugin/Playback.h"

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        moduleInstance = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}
