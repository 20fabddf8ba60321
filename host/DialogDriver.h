// The dialog driver: opens the plug-in's dialogs as the player does (posted to the main window,
// with it as the owner, so that the message loop runs) and drives them with the steps of the
// command line: it finds windows by caption and controls by id, types, clicks and selects as a
// user would, and prints what a dialog shows or takes a screenshot of it. Everything runs on the
// main thread. The steps run from the main window's timer, which whatever loop is running
// dispatches, including a dialog's own modal loop inside a call into the plug-in; actions that
// may open a modal dialog are therefore posted, never sent, and a step that posted waits until
// the loop has handled what it posted.
#pragma once

#include <windows.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "host/EventLog.h"
#include "host/HostWindow.h"
#include "host/Options.h"
#include "host/Player.h"
#include "plugin/PluginRecord.h"

class DialogProbe;

// What an open shows: one of the record's dialog slots, or the host's probe.
enum class DialogCall { Info, Config, About, Probe };

// The driver's messages to the main window; its handler passes them to DialogDriver::onPosted.
constexpr UINT kMsgOpenDialog = WM_APP + 1;  // wParam 0, lParam 0: the next queued open
constexpr UINT kMsgStepMark = WM_APP + 2;    // wParam: the mark of a step that posted messages

class DialogDriver {
public:
    // probe: the dialog that DialogCall::Probe shows; null when the run has none.
    DialogDriver(PluginRecord& record, HostWindow& window, EventLog& log, const Options& options,
                 DialogProbe* probe = nullptr);
    DialogDriver(const DialogDriver&) = delete;
    DialogDriver& operator=(const DialogDriver&) = delete;

    // Queues a call of the dialog's slot on the main thread, made when the loop gets to it. file
    // is the info dialog's file in the ANSI form the player passes. The call prints its return
    // ("infodlg_result: N", "config: returned", "about: returned") when it comes back.
    void open(DialogCall call, const std::string& file = std::string());

    // Takes the driver's own messages; false for any other.
    bool onPosted(UINT message, WPARAM wParam, LPARAM lParam);

    // Runs the steps as far as they can go now. A call from inside a step (a nested message loop)
    // returns at once, so that one step is never entered twice.
    void onTick();

    // A quit step has run: the run ends, dialogs still open are left to the plug-in's quit.
    bool quitAsked() const { return quitAsked_; }
    // A step failed; failure() says which and why.
    bool failed() const { return failed_; }
    const RunResult& failure() const { return failure_; }
    // Every step is done, no call into a dialog slot is under way and no window of this process
    // besides the main window is visible: a person would have closed every dialog.
    bool finished() const;
    bool hasSteps() const { return !options_.steps.empty(); }

private:
    using Clock = std::chrono::steady_clock;
    enum class Progress { Done, Pending, Failed };

    struct PendingOpen {
        DialogCall call;
        std::string file;
    };

    void callSlot(const PendingOpen& pending);
    Progress runStep(const DialogStep& step);
    Progress fail(const std::string& reason);
    // After a step posted its messages: posts a mark behind them, which the loop handles after
    // them (or, when one opened a modal dialog, inside that dialog's loop).
    Progress postMark();
    Progress waitForMark();
    // Starts the step's wait of length on its first turn (true); false on the later ones.
    bool startWait(std::chrono::milliseconds length);

    // The current dialog, or null after fail() when there is none.
    HWND needDialog();
    // Whether a step only reads a control or acts on it as a person would.
    enum class ControlUse { Read, Act };
    // The current dialog's control with the step's id, or null after fail(); one to act on must
    // be visible and enabled.
    HWND needControl(int id, ControlUse use);
    void makeCurrent(HWND dialog);
    void dump();
    Progress shot(const DialogStep& step);

    PluginRecord& record_;
    HostWindow& window_;
    EventLog& log_;
    const Options& options_;
    DialogProbe* probe_;

    std::deque<PendingOpen> opens_;
    int callsUnderWay_ = 0;
    Clock::time_point callStartedAt_ = Clock::now();  // the last dialog call's start, for "time"

    std::size_t next_ = 0;        // the step under way
    bool started_ = false;        // the step under way has begun its wait
    bool awaitingMark_ = false;   // the step under way has posted and waits for its mark
    Clock::time_point waitUntil_;
    WPARAM mark_ = 0;             // the last mark posted
    bool markSeen_ = false;       // the loop has handled it, and so what was posted before it
    bool inTick_ = false;

    HWND current_ = nullptr;
    std::string currentCaption_;
    std::vector<HWND> earlier_;  // dialogs made current before the current one, latest last

    bool quitAsked_ = false;
    bool failed_ = false;
    RunResult failure_;
};

// The dialog commands: infodlg, config, about and dlgprobe. Opens the dialog, runs the steps and
// ends at a quit step, when the steps are done and every dialog is closed, or at --timeout.
RunResult runDialogCommand(PluginRecord& record, HostWindow& window, EventLog& log, const Options& options);

// Text as dump and the probe print it: UTF-8 in double quotes, with \", \\, \n, \r, \t and \xHH
// for the other control characters.
std::string quotedText(const std::wstring& text);

// A window's text (caption or control text).
std::wstring windowText(HWND window);
