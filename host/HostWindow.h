// The player's main window: a real top-level window (never shown) whose handle the plug-in gets
// as mainWindow, and the message loop of the main thread. The plug-in's posted messages, the
// host's own (WM_APP and up) and a periodic timer are handed to a handler; every call into the
// record is made from there. Like a player's loop, it gives the keyboard messages of an active
// modeless dialog to IsDialogMessage, so that Tab, Enter and Escape work in it.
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
    // Ends the loop. Called from inside a nested loop (a modal dialog's, within a call into the
    // plug-in), it ends that loop first, which passes the quit on by convention. A nested loop
    // that keeps running for seconds after the quit ends the process with exit status 8 and a
    // message: the run must not hang.
    void quit();
    const std::string& failure() const { return failure_; }

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void dispatch(UINT message, WPARAM wParam, LPARAM lParam);
    bool takenByDialog(MSG& message) const;
    void checkQuitHonoured() const;

    HWND window_ = nullptr;
    bool classRegistered_ = false;
    WindowHandler* handler_ = nullptr;
    bool failed_ = false;
    std::string failure_;
    bool quitAsked_ = false;
    DWORD quitAskedAt_ = 0;  // GetTickCount
};
