// The table behind the name resolver: host names waiting for an address, and the answers kept
// as a small cache. The connection's thread asks (lookup) and a worker thread answers (resolve)
// at the same time without a lock: each side writes only entries in its own state, and an
// answer's address is stored before the entry is marked resolved.
#pragma once

#include <atomic>
#include <cstdint>

// The IPv4 address value that means "none" (INADDR_NONE, all bits set).
constexpr uint32_t kNoAddress = 0xFFFFFFFFu;

class ResolverTable {
public:
    static constexpr int kDefaultEntries = 64;
    static constexpr uint32_t kMaxNameLength = 255;

    enum class Answer {
        Resolved,  // the address is written
        Pending,   // an entry waits for the worker: start one if none runs, ask again later
        Failed,    // the name does not resolve, or the table is full of pending names
    };

    // A table of `entries` free entries (at least 1).
    explicit ResolverTable(int entries = kDefaultEntries);
    ~ResolverTable();
    ResolverTable(const ResolverTable&) = delete;
    ResolverTable& operator=(const ResolverTable&) = delete;

    // The cache step of a lookup; dotted addresses never reach the table. `now` is the time in
    // whole seconds since 1970 (never 0), which marks the entry as used.
    // - A name already in the table (ASCII letter case ignored) is marked used now and answers
    //   from its entry: Resolved with its address, Failed when its lookup failed, or Pending.
    // - A new name takes the first free entry, else the resolved entry used longest ago (lower
    //   index on equal times), never a pending one; it is then Pending. Failed when every entry
    //   is pending, or when the name is empty or longer than kMaxNameLength.
    Answer lookup(const char* name, int32_t now, uint32_t& address);

    // The worker's side, in index order.
    int entryCount() const { return count_; }
    // True when the entry is in use and its lookup has not been answered yet.
    bool isPending(int index) const;
    // The host name of a pending entry; stays unchanged until the entry is answered.
    const char* nameAt(int index) const;
    // Answers a pending entry: the address (kNoAddress for a failure), then the resolved mark.
    void resolve(int index, uint32_t address);

private:
    // Every field the worker reads is atomic: lastUsed and resolved tell it which entries are
    // pending, and the release stores that make an entry pending come after its name is written.
    struct Entry {
        std::atomic<int32_t> lastUsed{0};  // 0 = free
        std::atomic<uint8_t> resolved{0};
        std::atomic<uint32_t> address{kNoAddress};
        char name[kMaxNameLength + 1] = {};
    };

    Entry* entries_;
    int count_;
};
