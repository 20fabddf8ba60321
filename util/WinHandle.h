// A move-only owner of a kernel handle that closes it when it goes.
#pragma once

#include <windows.h>

class WinHandle {
public:
    WinHandle() = default;
    // INVALID_HANDLE_VALUE is stored as null, so both failure values read as empty and reset never
    // passes either to CloseHandle.
    explicit WinHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~WinHandle() { reset(); }
    WinHandle(WinHandle&& other) noexcept : h_(other.release()) {}
    WinHandle& operator=(WinHandle&& other) noexcept {
        // A self-move without this check would close the handle and then keep the closed value.
        if (this != &other) {
            reset();
            h_ = other.release();
        }
        return *this;
    }
    WinHandle(const WinHandle&) = delete;
    WinHandle& operator=(const WinHandle&) = delete;

    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    // Hands the handle over without closing it; whoever takes it must close it.
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset() {
        if (h_) CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};
