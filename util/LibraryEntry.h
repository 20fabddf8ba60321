// Binding an entry of a library loaded at run time to a typed function pointer.
#pragma once

#include <windows.h>

// Sets `entry` to the library's export `name`; false (and a null entry) when it has none.
template <typename Entry>
bool bindLibraryEntry(HMODULE library, const char* name, Entry& entry) {
    entry = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(library, name)));
    return entry != nullptr;
}
