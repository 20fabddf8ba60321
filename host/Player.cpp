/*
 * Drives the plug-in's record from inside the host window's message loop. play and cycles set the
 * mode and call runLoop, which runs the window with a 5 ms tick; from then on onTick and onPosted
 * move the run forward, and finish ends it by keeping the first result and quitting the window.
 * Play mode chains repeated plays through playStarting_, fires the script's actions as the output
 * time reaches them and redraws the progress line. Cycle mode alternates play and stop at random
 * moments and samples process stats at the start and end. Once the loop returns, runLoop stops any
 * play still under way.
 */
#include "host/Player.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/DialogDriver.h"
#include "host/Rewrite.h"

namespace {

// Passed to window_.run as the tick period, so timed stops, unpauses and actions fire on the first
// tick at or after their moment.
constexpr unsigned kTickMs = 5;
constexpr auto kProgressInterval = std::chrono::milliseconds(250);
constexpr std::size_t kTitleBytes = 256;
// endCycle takes the start sample after this many cycles, or after the last one when cycleCount is
// smaller: with cycleCount 4 both samples are taken after cycle 4.
constexpr int kCyclesBeforeFirstSample = 10;
constexpr int kLongestCycleMs = 150;
constexpr int kProgressWidth = 79;

// Truncates to whole seconds, and minutes are not capped: 75500 gives "01:15" and 3600000 gives
// "60:00". A negative value marks an unknown length.
std::string clockText(int ms) {
    if (ms < 0) {
        return "--:--";
    }
    const int seconds = ms / 1000;
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d", seconds / 60, seconds % 60);
    return text;
}

// A duration in ms to a tenth, so that stops well under a millisecond still differ from each other.
std::string msText(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", ms);
    return text;
}

}  // namespace

Player::Player(PluginRecord& record, HostWindow& window, HostServices& services, EventLog& log,
               const Options& options, RewriteWorker* rewriter, DialogDriver* dialogs)
    : record_(record),
      window_(window),
      services_(services),
      log_(log),
      options_(options),
      rewriter_(rewriter),
      dialogs_(dialogs),
      random_(options.seed) {
    // The progress line is drawn only for the play command with real-time drain and without quiet.
    showsProgress_ = options.command == Command::Play && options.drain == DrainMode::RealTime && !options.quiet;
}

// Volume and pan go to the record before the first play, and each call is logged first, so the log
// keeps the order of the calls.
RunResult Player::play() {
    mode_ = Mode::Play;
    if (options_.hasInitialVolume) {
        log_.write(eventText("call volume", options_.initialVolume));
        record_.setVolume(options_.initialVolume);
    }
    if (options_.hasInitialPan) {
        log_.write(eventText("call pan", options_.initialPan));
        record_.setPan(options_.initialPan);
    }
    const RunResult started = beginPlay();
    if (started.exitCode != exitcode::kOk) {
        return started;
    }
    return runLoop();
}

RunResult Player::beginPlay() {
    // Reset for every play, so each repeat runs the whole script again and the progress line
    // starts from an unknown length.
    nextAction_ = 0;
    shownPositionMs_ = 0;
    shownLengthMs_ = -1;
    const int played = startPlayback();
    // -1 means the file could not be opened; any other nonzero value counts as an output failure.
    if (played == -1) {
        return {exitcode::kCannotOpen, "cannot open " + options_.file + " (play returned -1)"};
    }
    if (played != 0) {
        return {exitcode::kPlayFailed, "play returned " + std::to_string(played) + " (output failed)"};
    }
    int lengthMs = 0;
    // A null file asks for the playing item; the length is not used.
    title_ = fetchTitle(nullptr, lengthMs);
    return {};
}

// Ends each play, whether stopped or ended at end of stream.
void Player::endPlay(double stopMs, StopCause cause) {
    ++playsDone_;
    if (showsProgress_) {
        showProgress(true);
    }
    if (cause == StopCause::Asked) {
        std::printf("stop_ms: %s\n", msText(stopMs).c_str());
    }
    if (options_.repeatCount > 0) {
        // Sampled after stop has returned: the decode thread is gone, and whatever it leaves
        // behind counts.
        const ProcessStats stats = sampleProcessStats();
        std::printf("stats: run=%d private_bytes=%llu heap_bytes=%llu handles=%lu threads=%lu\n", playsDone_,
                    static_cast<unsigned long long>(stats.privateBytes),
                    static_cast<unsigned long long>(stats.heapBytes), stats.handles, stats.threads);
    }
    std::fflush(stdout);
    // A repeatCount of 0 still means one play; with 3, the run finishes after the third play.
    if (playsDone_ >= std::max(1, options_.repeatCount)) {
        // Dialogs that the steps drive may outlive the play, as a player's info window does.
        if (dialogs_ != nullptr && dialogs_->hasSteps() && !dialogs_->finished()) {
            // tickDialogs ends the run once the dialog steps are finished.
            playsOver_ = true;
            return;
        }
        finish({});
        return;
    }
    // The next play starts on the next tick, so the messages queued meanwhile are pumped first.
    playStarting_ = true;
}

RunResult Player::info() {
    int lengthMs = 0;
    const std::string title = fetchTitle(options_.file.c_str(), lengthMs);
    std::printf("title: %s\nlength_ms: %d\n", title.c_str(), lengthMs);
    return {};
}

RunResult Player::cycles() {
    mode_ = Mode::Cycles;
    cycleStarting_ = true;
    RunResult result = runLoop();
    if (result.exitCode == exitcode::kOk) {
        std::printf("handles_start: %lu\nhandles_end: %lu\n", statsStart_.handles, statsEnd_.handles);
        std::printf("threads_start: %lu\nthreads_end: %lu\n", statsStart_.threads, statsEnd_.threads);
        std::printf("private_bytes_start: %llu\nprivate_bytes_end: %llu\n",
                    static_cast<unsigned long long>(statsStart_.privateBytes),
                    static_cast<unsigned long long>(statsEnd_.privateBytes));
    }
    return result;
}

RunResult Player::runLoop() {
    // The deadline covers the whole run, every repeat or cycle included.
    deadline_ = Clock::now() + std::chrono::seconds(options_.timeoutSeconds);
    nextProgress_ = Clock::now();
    const bool clean = window_.run(*this, kTickMs);
    // Still true when the loop ended through the dialog steps or a host failure; the other paths
    // stop before finishing.
    if (playing_) {
        stopPlayback();
    }
    // Ends an open progress line with its newline, so later output starts on a fresh line.
    if (showsProgress_ && progressOpen_) {
        showProgress(true);
    }
    // A host failure takes the place of any result finish stored.
    if (!clean) {
        return {exitcode::kHostFailure, "host failure: " + window_.failure()};
    }
    return result_;
}

// Only the first result counts: a later call, such as an output failure after a timeout, changes
// nothing.
void Player::finish(RunResult result) {
    if (finished_) {
        return;
    }
    finished_ = true;
    result_ = std::move(result);
    window_.quit();
}

int Player::startPlayback() {
    const int result = record_.play(options_.file.c_str());
    // Stamped right after play returns; stopAfterMs and the "eosafter" figure are measured from
    // here.
    playReturnedAt_ = Clock::now();
    log_.write(eventText("call play", result));
    playing_ = result == 0;
    return result;
}

// Times the stop call alone, with log lines before and after it, and clears any pending unpause so
// that a PauseFor cannot unpause the next play.
double Player::stopPlayback() {
    log_.write("call stop");
    const auto start = Clock::now();
    record_.stop();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    log_.write("stopcall " + msText(ms));
    playing_ = false;
    unpausePending_ = false;
    return ms;
}

void Player::onPosted(UINT message, WPARAM wParam, LPARAM lParam) {
    // The dialog driver sees each message first and keeps the ones it handles.
    if (dialogs_ != nullptr && dialogs_->onPosted(message, wParam, lParam)) {
        return;
    }
    if (message == kMsgEndOfStream) {
        log_.write("msg eos");
        // An end of stream that arrives after a stop, or after the run ended, is only logged.
        if (!playing_ || finished_) {
            return;
        }
        log_.write("eosafter " +
                   msText(std::chrono::duration<double, std::milli>(Clock::now() - playReturnedAt_).count()));
        const double stopMs = stopPlayback();
        if (mode_ == Mode::Cycles) {
            endCycle();
        } else {
            endPlay(stopMs, StopCause::EndOfStream);
        }
    } else if (message == WM_COMMAND && LOWORD(wParam) == kCmdOutputFailed) {
        log_.write("msg outputfail");
        if (!playing_ || finished_) {
            return;
        }
        stopPlayback();
        finish({exitcode::kOutputFailed, "output failed (WM_COMMAND 40047)"});
    } else if (message == WM_USER && lParam == kTitleRefreshParam) {
        int lengthMs = 0;
        title_ = fetchTitle(nullptr, lengthMs);
        log_.write("msg title " + title_);
    } else {
        log_.write(eventText("msg other", message, wParam, lParam));
    }
}

void Player::onTick() {
    if (finished_) {
        return;
    }
    const auto now = Clock::now();
    // The deadline is checked before anything else, so a timeout ends the run even while the
    // dialog steps or a play start are pending.
    if (now >= deadline_) {
        if (playing_) {
            stopPlayback();
        }
        finish({exitcode::kTimeout, "timeout after " + std::to_string(options_.timeoutSeconds) + " s"});
        return;
    }
    if (mode_ == Mode::Cycles) {
        tickCycles();
        return;
    }
    if (tickDialogs()) {
        return;
    }
    // At most one of these per tick: starting a play, stopping one, or the steps below.
    if (playStarting_) {
        playStarting_ = false;
        RunResult started = beginPlay();
        if (started.exitCode != exitcode::kOk) {
            // The reason gets the number of the play that failed, e.g. "play 2: ...".
            started.reason = "play " + std::to_string(playsDone_ + 1) + ": " + started.reason;
            finish(std::move(started));
        }
        return;
    }
    // A negative stopAfterMs turns this off; with 2000, the play stops on the first tick at least
    // 2 s after play returned.
    if (playing_ && options_.stopAfterMs >= 0 &&
        now >= playReturnedAt_ + std::chrono::milliseconds(options_.stopAfterMs)) {
        endPlay(stopPlayback(), StopCause::Asked);
        return;
    }
    if (unpausePending_ && now >= unpauseAt_) {
        unpausePending_ = false;
        log_.write("call unpause");
        record_.unpause();
    }
    // One action per tick at most, so that each sees the position its predecessor left, and none
    // while a rewrite is under way, so that "pause, rewrite, unpause" rewrites while paused.
    const bool rewriting = rewriter_ != nullptr && rewriter_->busy();
    // Actions run in script order: once one has fired, the next is checked on a later tick, so two
    // actions at 1000 ms fire on consecutive ticks.
    if (playing_ && !rewriting && nextAction_ < options_.script.size() &&
        record_.getOutputTime() >= options_.script[nextAction_].atMs) {
        runAction(options_.script[nextAction_++]);
    }
    if (showsProgress_ && !finished_ && now >= nextProgress_) {
        nextProgress_ = now + kProgressInterval;
        showProgress(false);
    }
}

void Player::runAction(const ScriptAction& action) {
    switch (action.kind) {
    case ActionKind::Seek:
        log_.write(eventText("call seek", action.value));
        record_.setOutputTime(action.value);
        break;
    case ActionKind::Pause:
    case ActionKind::PauseFor:
        log_.write("call pause");
        record_.pause();
        // A plain Pause clears any unpause a PauseFor scheduled; PauseFor unpauses value ms from
        // now.
        unpausePending_ = action.kind == ActionKind::PauseFor;
        unpauseAt_ = Clock::now() + std::chrono::milliseconds(action.value);
        break;
    case ActionKind::Unpause:
        log_.write("call unpause");
        record_.unpause();
        break;
    case ActionKind::Stop:
        // endPlay may schedule the next play or finish the run.
        endPlay(stopPlayback(), StopCause::Asked);
        break;
    case ActionKind::Pan:
        log_.write(eventText("call pan", action.value));
        record_.setPan(action.value);
        break;
    case ActionKind::Volume:
        log_.write(eventText("call volume", action.value));
        record_.setVolume(action.value);
        break;
    case ActionKind::Title: {
        int lengthMs = 0;
        // Only logged; title_ and the progress line keep the earlier title.
        log_.write("title " + fetchTitle(nullptr, lengthMs));
        break;
    }
    case ActionKind::InfoDialog:
        // Posted, as the player's menu command would be: a modal dialog runs its own loop inside
        // the call, which must not begin inside this tick.
        if (dialogs_ != nullptr) {
            dialogs_->open(DialogCall::Info, options_.file);
        }
        break;
    case ActionKind::Config:
        if (dialogs_ != nullptr) {
            dialogs_->open(DialogCall::Config);
        }
        break;
    case ActionKind::Rewrite:
        // On a thread of its own, so that the window goes on taking the plug-in's messages (the
        // title refresh the swap posts, the end of the stream) while the rewrite waits for the
        // decode thread to swap the file.
        log_.write("call rewrite");
        if (rewriter_ != nullptr) {
            rewriter_->start();
        }
        break;
    }
}

bool Player::tickDialogs() {
    if (dialogs_ == nullptr) {
        return false;
    }
    dialogs_->onTick();
    // A failure wins over a quit request in the same tick.
    if (dialogs_->failed()) {
        finish(dialogs_->failure());
    } else if (dialogs_->quitAsked() || (playsOver_ && dialogs_->finished())) {
        // A play still under way is stopped when the loop has ended.
        finish({});
    }
    // onTick returns early once finished_ is set, so true here means this call ended the run.
    return finished_;
}

void Player::tickCycles() {
    if (cycleStarting_) {
        cycleStarting_ = false;
        beginCycle();
    } else if (playing_ && Clock::now() >= stopAt_) {
        stopPlayback();
        endCycle();
    }
}

void Player::beginCycle() {
    const int played = startPlayback();
    if (played != 0) {
        finish({played == -1 ? exitcode::kCannotOpen : exitcode::kPlayFailed,
                "cycle " + std::to_string(cyclesDone_ + 1) + ": play returned " + std::to_string(played)});
        return;
    }
    // One cycle in four stops at once, before any message is pumped; the others at a random
    // moment up to 150 ms later, while the decode thread is busy.
    const bool atOnce = std::uniform_int_distribution<int>(0, 3)(random_) == 0;
    if (atOnce) {
        stopPlayback();
        endCycle();
        return;
    }
    // The range is inclusive: 0 to 150 ms.
    const int delayMs = std::uniform_int_distribution<int>(0, kLongestCycleMs)(random_);
    stopAt_ = Clock::now() + std::chrono::milliseconds(delayMs);
}

void Player::endCycle() {
    ++cyclesDone_;
    if (cyclesDone_ == std::min(kCyclesBeforeFirstSample, options_.cycleCount)) {
        statsStart_ = sampleProcessStats();
    }
    if (cyclesDone_ >= options_.cycleCount) {
        statsEnd_ = sampleProcessStats();
        finish({});
        return;
    }
    // The next cycle starts on the next tick, so the messages queued meanwhile are pumped first.
    cycleStarting_ = true;
}

std::string Player::fetchTitle(const char* file, int& lengthMs) {
    // Bytes past the 256 the player offers are filled with a pattern; a changed pattern means
    // the plug-in wrote past the end of the title buffer.
    constexpr std::size_t kGuardBytes = 64;
    constexpr char kGuard = '\x5A';
    // The first 256 bytes are zeroed and the 64 after them hold the guard.
    std::vector<char> buffer(kTitleBytes + kGuardBytes, kGuard);
    std::fill_n(buffer.begin(), kTitleBytes, '\0');
    record_.getFileInfo(file, buffer.data(), &lengthMs);
    const bool overrun = std::any_of(buffer.begin() + kTitleBytes, buffer.end(), [](char c) { return c != kGuard; });
    // A title that fills all 256 bytes without a terminating zero is reported too.
    if (overrun || std::memchr(buffer.data(), 0, kTitleBytes) == nullptr) {
        log_.error("title-overrun");
    }
    // The title is returned even after an overrun, cut at its first zero byte and at 256 bytes.
    return std::string(buffer.data(), strnlen(buffer.data(), kTitleBytes));
}

void Player::showProgress(bool final) {
    // A final line, or one drawn while nothing plays, reuses the last values read, shown as
    // "stopped".
    if (!final && playing_) {
        shownPositionMs_ = record_.getOutputTime();
        shownLengthMs_ = record_.getLength();
        shownPaused_ = record_.isPaused() != 0;
    }
    const char* state = final || !playing_ ? "stopped" : shownPaused_ ? "paused" : "playing";
    const int kbps = services_.lastBitrate();
    // A length of 0 or less shows as "--:--", and the bitrate is left out unless it is positive.
    std::string line = clockText(shownPositionMs_) + " / " + clockText(shownLengthMs_ > 0 ? shownLengthMs_ : -1) +
                       "  " + state + "  " + (kbps > 0 ? std::to_string(kbps) + " kbps  " : "") + title_;
    // Padded or cut to 79 characters, so that the carriage return overwrites every character of
    // the previous, longer line.
    line.resize(kProgressWidth, ' ');
    std::printf("\r%s%s", line.c_str(), final ? "\n" : "");
    progressOpen_ = !final;
    std::fflush(stdout);
}
