// Rewriting a file through the plug-in's tool entry, corvalenRewriteFile: the rewrite command,
// and the --at T:rewrite steps of a play, which rewrite the playing file from a thread of their
// own so that the main window goes on pumping the plug-in's messages meanwhile.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/EventLog.h"
#include "host/Options.h"
#include "host/Player.h"

// The plug-in's entry for tools; see oggedit/ToolEntry.cpp.
using RewriteEntry = int (*)(const wchar_t* fileName, const char* const* comments, int count, char* message, int room);

// What one rewrite hands the plug-in.
struct RewriteJob {
    std::wstring file;                  // the file's name as given, in wide form
    bool fix = false;                   // the seeking-info fix instead of new comments
    std::vector<std::string> comments;  // UTF-8 "NAME=VALUE", in the order given
};

struct RewriteOutcome {
    bool ok = false;
    std::string message;  // UTF-8; empty when ok
    double ms = 0;        // the plug-in's call alone
};

// The job of the command line: FILE's wide form, and the comments of --tag and of the lines of
// every --tags-file in the order given. False with error (and the exit code it deserves) when
// a tags file cannot be read or holds a line that is not a comment.
bool makeRewriteJob(const Options& options, RewriteJob& job, std::string& error, int& exitCode);

// The DLL's rewrite entry; null with error set when the DLL does not export it.
RewriteEntry findRewriteEntry(HMODULE module, std::string& error);

// One call of the entry, timed with the performance counter around the call alone.
RewriteOutcome callRewrite(RewriteEntry entry, const RewriteJob& job);

// The rewrite command: one call, its outcome, time and the file's size before it on stdout.
RunResult runRewriteCommand(RewriteEntry entry, const RewriteJob& job);

// Runs the rewrites of a play, one at a time, each on a thread of its own. The event log gets
// "rewrite ok" or "rewrite failed MESSAGE" when one ends.
class RewriteWorker {
public:
    RewriteWorker(RewriteEntry entry, RewriteJob job, EventLog& log);
    // Waits for a rewrite under way: the plug-in must not be left while one runs.
    ~RewriteWorker();
    RewriteWorker(const RewriteWorker&) = delete;
    RewriteWorker& operator=(const RewriteWorker&) = delete;

    // Starts a rewrite; the caller waits until busy() is false before it asks for the next.
    void start();
    bool busy() const { return busy_; }

private:
    void run();

    RewriteEntry entry_;
    RewriteJob job_;
    EventLog& log_;
    std::thread thread_;
    std::atomic<bool> busy_{false};
};
