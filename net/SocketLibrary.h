// The Windows socket library, loaded when the first HTTP stream opens rather than linked, so
// that nothing of it is loaded while only local files play. Every socket call of the resolver
// and the connection goes through `socketApi`, whose entries have the library's own signatures.
#pragma once

#include <winsock2.h>

struct SocketApi {
    decltype(&::gethostbyaddr) gethostbyaddr;
    decltype(&::gethostbyname) gethostbyname;
    decltype(&::inet_addr) inet_addr;
    decltype(&::ioctlsocket) ioctlsocket;
    decltype(&::htons) htons;
    decltype(&::socket) socket;
    decltype(&::closesocket) closesocket;
    decltype(&::shutdown) shutdown;
    decltype(&::recv) recv;
    decltype(&::send) send;
    decltype(&::__WSAFDIsSet) isInSet;
    decltype(&::select) select;
    decltype(&::WSAGetLastError) lastError;
    decltype(&::connect) connect;
    decltype(&::getsockname) getsockname;
    decltype(&::WSAStartup) startup;
    decltype(&::WSACleanup) cleanup;
    decltype(&::inet_ntoa) inet_ntoa;
};

// Valid while the library is loaded (after loadSocketLibrary succeeded).
extern SocketApi socketApi;

// Loads the library and binds every entry; true at once when it is already loaded. When the
// library or any entry is missing nothing stays loaded and the result is false.
bool loadSocketLibrary();
// Releases the library if it is loaded.
void unloadSocketLibrary();
// Socket start-up (version 1.1) and clean-up; the library counts them per process, so that
// nested pairs are fine.
bool startSockets();
void stopSockets();
// The HTTP source's one start-up per process: done once, undone by shutdownNetwork.
void startSocketsOnce();
// At quit: ends the start-up made by startSocketsOnce and releases the library, and the TLS
// libraries with it.
void shutdownNetwork();

// A reference to the socket library for a thread that may outlive the plug-in's own use of it
// (a name lookup that is still blocked at quit): taken before the thread starts, released by the
// thread when it ends. Null when the library is not loaded.
HMODULE pinSocketLibrary();
