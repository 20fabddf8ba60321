// The player's main window: a real top-level window (never shown) whose handle the plug-in gets
// as mainWindow, and the message loop of the main thread. The plug-in's posted messages and a
// periodic timer are handed to a handler; every call into the record is made from there.
#pragma once

#include <string>

#include <windows.h>

class WindowHandler {
public:
    // A message the plug-in posted: WM_COMMAND or one in the WM_USER range.
    virtual void onPosted(UINT message, WPARAM wParam, LPARAM lParam) = 0;
    virtual void onTick() = 0;

protected:
    ~WindowHandler() = default;
};

class HostWindow {
public:
    HostWindow() = default;
    ~HostWindow();
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    bool create(std::string& error);
    HWND handle() const { return window_; }

    // Runs the message loop, with a timer tick every intervalMs, until quit is called. Returns
    // false when a handler threw; failure() then says what happened.
    bool run(WindowHandler& handler, unsigned intervalMs);
    void quit();
    const std::string& failure() const { return failure_; }

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void dispatch(UINT message, WPARAM wParam, LPARAM lParam);

    HWND window_ = nullptr;
    bool classRegistered_ = false;
    WindowHandler* handler_ = nullptr;
    bool failed_ = false;
    std::string failure_;
};
