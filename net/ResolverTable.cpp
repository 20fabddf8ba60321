// The polling thread owns free and resolved entries, the worker owns pending ones. An entry
// changes hands only through the release stores below: lookup writes the name first and then
// makes the entry pending; resolve writes the address first and then marks it resolved.
#include "net/ResolverTable.h"

#include <cstring>
#include <new>

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(const char* a, const char* b) {
    for (; *a != 0 && *b != 0; ++a, ++b) {
        if (lowerAscii(*a) != lowerAscii(*b)) return false;
    }
    return *a == *b;
}

// The length of `name`, or kMaxNameLength + 1 when it is longer than that.
uint32_t boundedLength(const char* name) {
    uint32_t length = 0;
    while (length <= ResolverTable::kMaxNameLength && name[length] != 0) ++length;
    return length;
}

}  // namespace

ResolverTable::ResolverTable(int entries) : entries_(nullptr), count_(0) {
    const int wanted = entries < 1 ? 1 : entries;
    entries_ = new (std::nothrow) Entry[wanted];
    if (entries_ != nullptr) count_ = wanted;
}

ResolverTable::~ResolverTable() { delete[] entries_; }

ResolverTable::Answer ResolverTable::lookup(const char* name, int32_t now, uint32_t& address) {
    if (name == nullptr) return Answer::Failed;
    const uint32_t length = boundedLength(name);
    if (length == 0 || length > kMaxNameLength) return Answer::Failed;
    // A time of 0 would make the entry look free.
    if (now == 0) now = 1;

    for (int i = 0; i < count_; ++i) {
        Entry& entry = entries_[i];
        if (entry.lastUsed.load(std::memory_order_relaxed) == 0 || !sameName(entry.name, name)) continue;
        entry.lastUsed.store(now, std::memory_order_release);
        if (entry.resolved.load(std::memory_order_acquire) == 0) return Answer::Pending;
        const uint32_t found = entry.address.load(std::memory_order_relaxed);
        if (found == kNoAddress) return Answer::Failed;
        address = found;
        return Answer::Resolved;
    }

    int slot = -1;
    for (int i = 0; i < count_; ++i) {
        const Entry& entry = entries_[i];
        const int32_t used = entry.lastUsed.load(std::memory_order_relaxed);
        if (used == 0) {
            slot = i;
            break;
        }
        if (entry.resolved.load(std::memory_order_acquire) == 0) continue;
        if (slot < 0 || used < entries_[slot].lastUsed.load(std::memory_order_relaxed)) slot = i;
    }
    if (slot < 0) return Answer::Failed;

    Entry& entry = entries_[slot];
    std::memcpy(entry.name, name, length);
    entry.name[length] = 0;
    entry.address.store(kNoAddress, std::memory_order_relaxed);
    entry.lastUsed.store(now, std::memory_order_release);
    entry.resolved.store(0, std::memory_order_release);
    return Answer::Pending;
}

bool ResolverTable::isPending(int index) const {
    if (index < 0 || index >= count_) return false;
    const Entry& entry = entries_[index];
    return entry.lastUsed.load(std::memory_order_acquire) != 0 && entry.resolved.load(std::memory_order_acquire) == 0;
}

const char* ResolverTable::nameAt(int index) const {
    if (index < 0 || index >= count_) return "";
    return entries_[index].name;
}

void ResolverTable::resolve(int index, uint32_t address) {
    if (!isPending(index)) return;
    Entry& entry = entries_[index];
    entry.address.store(address, std::memory_order_relaxed);
    entry.resolved.store(1, std::memory_order_release);
}
