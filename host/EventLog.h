// The event log of a run (--events FILE): one line per event, safe to write from any thread.
// The line format is described at the top of EventLog.cpp.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

class EventLog {
public:
    EventLog() = default;
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    bool open(const std::string& path);

    // False when no file was opened. Callers on the plug-in's per-block paths check it before
    // they format an event, so that a run without a log costs the plug-in no more than a
    // player's functions would.
    bool enabled() const { return file_ != nullptr; }

    // The source of the time stamp of write; until it is set, events are stamped 0.
    void setClock(std::function<int()> clock);

    // Writes one event stamped with the clock. Must not be called while holding a lock that
    // the clock takes; such callers use writeAt.
    void write(const std::string& event);
    void writeAt(int timeMs, const std::string& event);

    // Writes "error KIND DETAIL" and counts it by kind for the summary.
    void error(const std::string& kind, const std::string& detail = std::string());
    void errorAt(int timeMs, const std::string& kind, const std::string& detail = std::string());

    // "write-after-close x2, ..." or empty when no error was recorded.
    std::string errorSummary();

private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::function<int()> clock_;
    std::map<std::string, int> errorCounts_;
};

// Joins the arguments with single spaces: eventText("open", 44100, 2, 16) -> "open 44100 2 16".
template <typename First, typename... Rest>
std::string eventText(const First& first, const Rest&... rest) {
    std::ostringstream text;
    text << first;
    ((text << ' ' << rest), ...);
    return text.str();
}
