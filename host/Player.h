// Drives the plug-in's record as the player does: play (once or repeated), scripted seeks, pauses
// and stops, reactions to the messages the plug-in posts, the progress line, and play/stop
// cycles. Everything here runs on the main thread, inside the message loop of the host window.
#pragma once

#include <chrono>
#include <random>
#include <string>

#include "host/EventLog.h"
#include "host/HostServices.h"
#include "host/HostWindow.h"
#include "host/Options.h"
#include "host/ProcessStats.h"
#include "plugin/PluginRecord.h"

// How a run ended: the process exit status and, when it is not 0, a one-line reason.
struct RunResult {
    int exitCode = 0;
    std::string reason;
};

namespace exitcode {
constexpr int kOk = 0;
constexpr int kUsage = 2;
constexpr int kNoPlugin = 3;
constexpr int kCannotOpen = 4;
constexpr int kPlayFailed = 5;
constexpr int kOutputFailed = 6;
constexpr int kTimeout = 7;
constexpr int kHostFailure = 8;
constexpr int kRewriteFailed = 9;
}  // namespace exitcode

class DialogDriver;
class RewriteWorker;

class Player final : public WindowHandler {
public:
    // rewriter: runs the script's rewrite steps (null when it has none); dialogs: opens the info
    // dialogs of --at T:infodlg and runs the dialog steps (null: neither). Both outlive the player.
    Player(PluginRecord& record, HostWindow& window, HostServices& services, EventLog& log, const Options& options,
           RewriteWorker* rewriter = nullptr, DialogDriver* dialogs = nullptr);

    RunResult play();
    RunResult info();
    RunResult cycles();

private:
    using Clock = std::chrono::steady_clock;
    enum class Mode { Play, Cycles };

    void onPosted(UINT message, WPARAM wParam, LPARAM lParam) override;
    void onTick() override;

    // Whether a stop was asked for by the command line (--stop-after, --at T:stop) or is the
    // player's answer to the end of the stream.
    enum class StopCause { Asked, EndOfStream };

    RunResult runLoop();
    void finish(RunResult result);
    int startPlayback();
    // Calls stop and returns how long the call took, in ms.
    double stopPlayback();
    // One play of the item (of --repeat's N): play, then the title as the player shows it.
    RunResult beginPlay();
    // After the stop of a play: report it and start the next play on the next tick, or finish.
    void endPlay(double stopMs, StopCause cause);
    void runAction(const ScriptAction& action);
    // The dialog steps' turn on a tick; true when they ended the run.
    bool tickDialogs();
    void tickCycles();
    void beginCycle();
    void endCycle();

    // getFileInfo for file (null: the playing item) into a 256-byte buffer.
    std::string fetchTitle(const char* file, int& lengthMs);
    void showProgress(bool final);

    PluginRecord& record_;
    HostWindow& window_;
    HostServices& services_;
    EventLog& log_;
    const Options& options_;
    RewriteWorker* rewriter_;
    DialogDriver* dialogs_;

    Mode mode_ = Mode::Play;
    bool playing_ = false;
    bool finished_ = false;
    RunResult result_;
    Clock::time_point deadline_;
    Clock::time_point playReturnedAt_;

    int playsDone_ = 0;
    bool playStarting_ = false;
    bool playsOver_ = false;  // every play has ended; the dialog steps end the run

    std::size_t nextAction_ = 0;
    bool unpausePending_ = false;
    Clock::time_point unpauseAt_;

    bool showsProgress_ = false;
    Clock::time_point nextProgress_;
    std::string title_;
    bool progressOpen_ = false;  // a progress line is on screen without its final newline
    int shownPositionMs_ = 0;
    int shownLengthMs_ = -1;
    bool shownPaused_ = false;

    std::mt19937 random_;
    int cyclesDone_ = 0;
    bool cycleStarting_ = false;
    Clock::time_point stopAt_;
    ProcessStats statsStart_;
    ProcessStats statsEnd_;
};
