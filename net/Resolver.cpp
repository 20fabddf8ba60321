#include "net/Resolver.h"

#include <atomic>
#include <ctime>

#include "net/SocketLibrary.h"

// What the resolver and its worker share. The last of them to let go deletes it.
struct Resolver::Shared {
    explicit Shared(int entries) : table(entries) {}

    void release() {
        if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    ResolverTable table;
    std::atomic<int> references{1};
    // 1 while no worker runs, 0 while one does; set back to 1 by the resolver to ask a running
    // worker to stop after its current lookup.
    std::atomic<int> idle{1};
};

namespace {

// What a worker holds on to for as long as it runs.
struct WorkerStart {
    void* shared;
    HMODULE module;   // this module, pinned
    HMODULE sockets;  // the socket library, pinned
};

int32_t secondsNow() {
    const int32_t now = static_cast<int32_t>(std::time(nullptr));
    // 0 marks a free entry.
    return now > 0 ? now : 1;
}

}  // namespace

Resolver::Resolver(int entries) : shared_(new Shared(entries)) {}

Resolver::~Resolver() {
    shared_->idle.store(1, std::memory_order_release);
    if (worker_) CloseHandle(worker_);
    shared_->release();
}

int Resolver::lookup(const char* name, uint32_t& address) {
    const uint32_t dotted = socketApi.inet_addr(name);
    if (dotted != kNoAddress) {
        address = dotted;
        return 0;
    }
    switch (shared_->table.lookup(name, secondsNow(), address)) {
    case ResolverTable::Answer::Resolved:
        return 0;
    case ResolverTable::Answer::Failed:
        return -1;
    case ResolverTable::Answer::Pending:
        break;
    }
    startWorker();
    return 1;
}

void Resolver::startWorker() {
    if (shared_->idle.load(std::memory_order_acquire) == 0) return;
    if (worker_) {
        // The last worker has finished its pass; it only has to leave.
        WaitForSingleObject(worker_, INFINITE);
        CloseHandle(worker_);
        worker_ = nullptr;
    }
    WorkerStart* start = new WorkerStart{shared_, nullptr, nullptr};
    // The worker may outlive this resolver, a stop and even the plug-in's use of the network, so
    // it holds the module and the socket library until it has left.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&Resolver::workerMain),
                            &start->module)) {
        delete start;
        return;
    }
    start->sockets = pinSocketLibrary();
    shared_->references.fetch_add(1, std::memory_order_relaxed);
    shared_->idle.store(0, std::memory_order_release);
    worker_ = CreateThread(nullptr, 0, workerMain, start, 0, nullptr);
    if (!worker_) {
        // The pending entry stays pending; the next lookup of it tries again.
        shared_->idle.store(1, std::memory_order_release);
        shared_->references.fetch_sub(1, std::memory_order_relaxed);
        if (start->sockets) FreeLibrary(start->sockets);
        FreeLibrary(start->module);
        delete start;
    }
}

DWORD WINAPI Resolver::workerMain(void* parameter) {
    const WorkerStart start = *static_cast<WorkerStart*>(parameter);
    delete static_cast<WorkerStart*>(parameter);
    Shared& shared = *static_cast<Shared*>(start.shared);

    const bool started = start.sockets && startSockets();
    ResolverTable& table = shared.table;
    for (int i = 0; i < table.entryCount() && shared.idle.load(std::memory_order_acquire) == 0; ++i) {
        if (!table.isPending(i)) continue;
        uint32_t address = kNoAddress;
        if (started) {
            const hostent* host = socketApi.gethostbyname(table.nameAt(i));
            if (host && host->h_addrtype == AF_INET && host->h_length == 4 && host->h_addr_list &&
                host->h_addr_list[0]) {
                CopyMemory(&address, host->h_addr_list[0], 4);
            }
        }
        table.resolve(i, address);
    }
    if (started) stopSockets();
    shared.idle.store(1, std::memory_order_release);
    shared.release();
    if (start.sockets) FreeLibrary(start.sockets);
    FreeLibraryAndExitThread(start.module, 0);
}
