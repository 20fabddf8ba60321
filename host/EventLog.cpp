// Event log format. Every line is
//
//     TIME EVENT [ARGS...]
//
// separated by single spaces, where TIME is the output device's output time in ms when the
// event happened (what its getOutputTime would return; 0 before the first open, the last value
// while closed). A line splits as `time, event, *args = line.split(" ")`, except that the title
// of "msg title" and of "title" is the rest of the line after "msg title " or "title ", in the
// bytes the plug-in gave (ANSI code page; control characters become spaces), and the message
// of "rewrite failed" is the rest of its line (UTF-8).
//
// The output device, called by the plug-in:
//     open RATE CHANNELS BITS          opened; later audio goes to the next WAV file
//     openfail RATE CHANNELS BITS      open made to fail by --fail-open; it returned -1
//     close
//     write BYTES                      every write, including the empty one after the last block
//     pause 1|0
//     flush MS
//     volume V
//     pan P
// Host functions in the record, called by the plug-in:
//     visinit LATENCY RATE
//     visdeinit
//     vis2info RATE CHANNELS           vis2SetInfo
//     vis CHANNELS BITS POSITION_MS    visAddPcm
//     vis2 CHANNELS BITS POSITION_MS   vis2AddPcm
//     dsp FRAMES BITS CHANNELS RATE RESULT
//     streaminfo KBPS RATE_KHZ CHANNELS SYNCHED
// Messages posted to the main window:
//     msg eos                          WM_USER + 2
//     eosafter MS                      after "msg eos" of a play under way: the wall time in ms
//                                      to a tenth from the return of play to the message
//     msg outputfail                   WM_COMMAND 40047
//     msg title TITLE                  WM_USER with lParam 243; TITLE as getFileInfo(null) gave it
//     msg other MESSAGE WPARAM LPARAM  any other WM_USER or WM_COMMAND message
// Calls the host makes into the record:
//     call init | call quit | call play RESULT | call stop | call seek MS | call pause |
//     call unpause | call pan P | call volume V
//     stopcall MS                      after every "call stop": how long stop took, wall time in
//                                      ms to a tenth
//     title TITLE                      --at T:title: getFileInfo(null) of the playing item
//     call rewrite                     --at T:rewrite: a rewrite of the playing file starts on
//                                      a thread of the host's own
//     rewrite ok                       it ended with the new file in place
//     rewrite failed MESSAGE           it failed; MESSAGE is the plug-in's reason
// Faults of the plug-in, also summed up on stderr at exit:
//     error write-after-close BYTES    write while the device is closed (the data is dropped)
//     error write-overflow BYTES FREE  a write larger than canWrite allowed (it is kept)
//     error bad-write BYTES            a negative size, or data missing (the call is dropped)
//     error open-while-open            open without a close after the previous open
//     error close-while-closed         close without an open
//     error left-open                  the device was still open after quit
//     error unexpected-call NAME       a record slot the plug-in never calls was called
//     error title-overrun              getFileInfo wrote past the 256-byte title buffer
//     error exception WHERE            a host callback failed (the plug-in was not told)
// Failures of the host itself:
//     error wav-failed PATH            the WAV file could not be created or written
// The run ends with:
//     exit CODE
#include "host/EventLog.h"

#include <utility>

EventLog::~EventLog() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

bool EventLog::open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "wb");
    return file_ != nullptr;
}

void EventLog::setClock(std::function<int()> clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = std::move(clock);
}

void EventLog::write(const std::string& event) {
    std::function<int()> clock;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clock = clock_;
    }
    writeAt(clock ? clock() : 0, event);
}

void EventLog::writeAt(int timeMs, const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) {
        return;
    }
    std::string line = std::to_string(timeMs) + " " + event;
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20) {
            c = ' ';
        }
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), file_);
    // Each line reaches the file at once, so a run that hangs or crashes still leaves its story.
    std::fflush(file_);
}

void EventLog::error(const std::string& kind, const std::string& detail) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++errorCounts_[kind];
    }
    write(detail.empty() ? "error " + kind : "error " + kind + " " + detail);
}

void EventLog::errorAt(int timeMs, const std::string& kind, const std::string& detail) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++errorCounts_[kind];
    }
    writeAt(timeMs, detail.empty() ? "error " + kind : "error " + kind + " " + detail);
}

std::string EventLog::errorSummary() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string summary;
    for (const auto& [kind, count] : errorCounts_) {
        summary += (summary.empty() ? "" : ", ") + kind + " x" + std::to_string(count);
    }
    return summary;
}
