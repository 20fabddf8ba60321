// Turns host names into IPv4 addresses without blocking the thread that polls a connection.
// Lookups block, so they run on a worker thread that the resolver starts on demand; the caller
// polls lookup until the answer is there. Answers stay in a small table that doubles as a cache
// for the life of the resolver. Dotted addresses never reach the table.
//
// Destroying a resolver never waits for a lookup in progress (a name server that does not
// answer holds gethostbyname for many seconds): the worker keeps the table alive, and the
// plug-in's module and the socket library mapped, until its lookup returns and it ends.
#pragma once

#include <windows.h>

#include <cstdint>

#include "net/ResolverTable.h"

class Resolver {
public:
    explicit Resolver(int entries = ResolverTable::kDefaultEntries);
    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // 0 = resolved (address written, network byte order), 1 = pending (ask again later),
    // -1 = failed.
    int lookup(const char* name, uint32_t& address);

private:
    struct Shared;
    static DWORD WINAPI workerMain(void* parameter);
    void startWorker();

    Shared* shared_;
    HANDLE worker_ = nullptr;
};
