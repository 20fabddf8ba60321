/*
 * Loads the socket library by name and fills the process-wide socketApi table by writing each
 * looked-up address at its field's offset, so that callers reach the library only through that
 * table. The table is published only after every name binds, and a partial load frees the library
 * again. startSocketsOnce and shutdownNetwork pair one process start-up, and pinSocketLibrary
 * hands out extra references for threads that may outlive unloadSocketLibrary.
 */
#include "net/SocketLibrary.h"

#include <windows.h>

#include <cstddef>

#include "net/TlsLibrary.h"

SocketApi socketApi{};

namespace {

constexpr const char* kLibraryName = "WS2_32.DLL";

HMODULE library = nullptr;
// Set once the HTTP source has started sockets for the process; cleared at quit.
bool socketsStarted = false;

struct Binding {
    const char* name;
    std::size_t offset;  // of the entry inside SocketApi
};

// The order in which the names are resolved.
constexpr Binding kBindings[] = {
    {"gethostbyaddr", offsetof(SocketApi, gethostbyaddr)},
    {"gethostbyname", offsetof(SocketApi, gethostbyname)},
    {"inet_addr", offsetof(SocketApi, inet_addr)},
    {"ioctlsocket", offsetof(SocketApi, ioctlsocket)},
    {"htons", offsetof(SocketApi, htons)},
    {"socket", offsetof(SocketApi, socket)},
    {"closesocket", offsetof(SocketApi, closesocket)},
    {"shutdown", offsetof(SocketApi, shutdown)},
    {"recv", offsetof(SocketApi, recv)},
    {"send", offsetof(SocketApi, send)},
    {"__WSAFDIsSet", offsetof(SocketApi, isInSet)},
    {"select", offsetof(SocketApi, select)},
    {"WSAGetLastError", offsetof(SocketApi, lastError)},
    {"connect", offsetof(SocketApi, connect)},
    {"getsockname", offsetof(SocketApi, getsockname)},
    {"WSAStartup", offsetof(SocketApi, startup)},
    {"WSACleanup", offsetof(SocketApi, cleanup)},
    {"inet_ntoa", offsetof(SocketApi, inet_ntoa)},
};
// Each entry is one function pointer, so an entry added to SocketApi without a name here no longer
// matches the size and fails to compile.
static_assert(sizeof kBindings / sizeof kBindings[0] * sizeof(FARPROC) == sizeof(SocketApi),
              "every entry of SocketApi is bound");

}  // namespace

bool loadSocketLibrary() {
    if (library) return true;
    HMODULE loaded = LoadLibraryA(kLibraryName);
    if (!loaded) return false;
    // Bound into a local copy, so that socketApi keeps its old entries when any name is missing.
    SocketApi bound{};
    for (const Binding& binding : kBindings) {
        FARPROC address = GetProcAddress(loaded, binding.name);
        if (!address) {
            FreeLibrary(loaded);
            return false;
        }
        *reinterpret_cast<FARPROC*>(reinterpret_cast<char*>(&bound) + binding.offset) = address;
    }
    // Published before library is set, so a true result always comes with a filled table.
    socketApi = bound;
    library = loaded;
    return true;
}

void unloadSocketLibrary() {
    if (!library) return;
    FreeLibrary(library);
    library = nullptr;
}

bool startSockets() {
    WSADATA data;
    return socketApi.startup(MAKEWORD(1, 1), &data) == 0;
}

void stopSockets() {
    socketApi.cleanup();
}

void startSocketsOnce() {
    if (socketsStarted) return;
    // Set before the call, so a failed start-up is not tried again on later calls.
    socketsStarted = true;
    // A failed start-up shows itself in the socket calls that follow.
    startSockets();
}

void shutdownNetwork() {
    if (socketsStarted) {
        socketsStarted = false;
        stopSockets();
    }
    // The TLS libraries are released before the socket library.
    unloadTlsLibrary();
    unloadSocketLibrary();
}

HMODULE pinSocketLibrary() {
    // Each call loads the library again by name and so adds one reference; the library stays
    // mapped until every such reference is freed.
    return library ? LoadLibraryA(kLibraryName) : nullptr;
}
