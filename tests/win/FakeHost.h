// A stand-in for the player inside the test process. It fills the host slots of pluginRecord with
// functions that record every call, offers an output device that a test can steer (open fails,
// audio keeps playing until released, room in the buffer, a gate that stops writing), effects
// functions a test can replace, and a message-only window in the place of the player's main
// window, whose posted messages the test thread pumps and keeps.
//
// The plug-in calls the recording functions from its decode thread while the test reads the
// records from its own thread, so every record is taken and read under one lock, and the
// switches are atomic.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace fakehost {

enum class Call {
    Open,
    Close,
    Write,
    CanWrite,
    IsPlaying,
    Pause,
    SetVolume,
    SetPan,
    Flush,
    GetOutputTime,
    GetWrittenTime,
    VisInit,
    VisDeinit,
    VisAddPcm,
    Vis2AddPcm,
    Vis2SetInfo,
    DspProcess,
    SetStreamInfo,
};

// One call in the order the host saw it. `value` is the call's main argument or answer: the
// rate for Open and Vis2SetInfo, the byte count for Write, the answer of CanWrite, IsPlaying,
// GetOutputTime and GetWrittenTime, the argument of Pause, SetVolume, SetPan and Flush, the
// latency for VisInit, the position for the visualisation blocks, the frames given to
// DspProcess and the bitrate for SetStreamInfo. Polls that repeat the previous entry exactly are
// folded into it and counted in `repeats`.
struct Event {
    Call call;
    int value = 0;
    int repeats = 1;
};

struct OpenCall {
    int rate;
    int channels;
    int bits;
    bool defaultBuffers;  // buffer length and prebuffer both passed as -1
};

struct WriteCall {
    int bytes;
    int positionMs;      // decodePositionMs when the block arrived
    int canWriteAnswer;  // what canWrite last answered before this write
    size_t offset;       // where the block's bytes start in written()
};

struct VisCall {
    int channels;
    int bits;
    int positionMs;
    size_t offset;  // where the copy starts in visData()
    size_t size;    // channels x 576 samples of bits / 8 bytes each
};

struct DspCall {
    int framesIn;
    int bits;
    int channels;
    int rate;
    int framesOut;
};

struct StreamInfoCall {
    int kbps;
    int rateKhz;
    int channels;
    int synched;
};

struct PostedMessage {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

using DspFunction = std::function<int(short* samples, int frames, int bits, int channels, int rate)>;

class FakeHost {
public:
    static FakeHost& instance();

    // Fills the host slots of pluginRecord and creates the main window; does nothing the second
    // time.
    void install();
    // Forgets every record and message and puts every switch back to its default. Only while no
    // decode thread runs.
    void reset();

    // Output device switches.
    std::atomic<int> openLatencyMs{250};        // what open answers; negative = open fails
    std::atomic<bool> holdPlaying{false};       // isPlaying answers 1 while set, else 0
    std::atomic<int> canWriteBytes{1 << 20};    // canWrite's answer while the gate is open
    std::atomic<bool> gateOpen{true};           // canWrite answers 0 while closed
    std::atomic<int> closeGateAfterWrites{-1};  // closes the gate after that many non-empty writes
    std::atomic<int> outputTimeMs{0};
    std::atomic<int> writtenTimeMs{0};

    // Effects switches. The function is set before play and called on the decode thread; without
    // one, dspProcess leaves the block as it is.
    std::atomic<bool> effectsActive{false};
    void setDspFunction(DspFunction function);

    std::vector<Event> events() const;
    std::vector<OpenCall> opens() const;
    std::vector<WriteCall> writes() const;
    std::vector<VisCall> visCalls() const;
    std::vector<VisCall> vis2Calls() const;
    std::vector<DspCall> dspCalls() const;
    std::vector<StreamInfoCall> streamInfos() const;
    std::vector<int> flushes() const;
    std::vector<std::pair<int, int>> visInits() const;   // latency, rate
    std::vector<std::pair<int, int>> vis2Infos() const;  // rate, channels
    std::vector<uint8_t> written() const;                // every written byte, in order
    std::vector<uint8_t> visData() const;                // a copy of every block visAddPcm was given
    int count(Call call) const;
    uint64_t writtenHash() const;
    int64_t writtenBytes() const;
    // Non-empty and empty writes so far.
    int dataWrites() const { return dataWrites_.load(); }
    int emptyWrites() const { return emptyWrites_.load(); }
    // Calls that must never come: visGetMode, visAdd, vis2GetMode, vis2Add.
    int unexpectedCalls() const { return unexpectedCalls_.load(); }
    int canWritePolls() const { return canWritePolls_.load(); }
    int canWritePollsWhileClosed() const { return pollsWhileClosed_.load(); }
    int isPlayingPolls() const { return isPlayingPolls_.load(); }

    HWND window() const { return window_; }
    // Takes every message waiting for the main window into messages().
    void pumpMessages();
    const std::vector<PostedMessage>& messages() const { return messages_; }
    int countMessages(UINT message, WPARAM wParam, LPARAM lParam) const;
    // Pumps messages until done() holds. False when it still does not after a minute: a guard
    // against a hung decode thread, not a measure of speed.
    bool waitFor(const std::function<bool()>& done);

    // Recorders behind the host slots (FakeHost.cpp binds the slots to them).
    int onOpen(int rate, int channels, int bits, int bufferLenMs, int prebufferMs);
    void onClose();
    int onWrite(const char* buffer, int bytes);
    int onCanWrite();
    int onIsPlaying();
    void onSimple(Call call, int value);
    void onPair(Call call, int first, int second);
    void onVisAddPcm(const void* samples, int channels, int bits, int positionMs, bool second);
    int onDspProcess(short* samples, int frames, int bits, int channels, int rate);
    void onStreamInfo(int kbps, int rateKhz, int channels, int synched);
    void onUnexpected() { ++unexpectedCalls_; }

private:
    FakeHost() = default;
    void record(Call call, int value);

    mutable std::mutex lock_;
    std::vector<Event> events_;
    std::vector<OpenCall> opens_;
    std::vector<WriteCall> writes_;
    std::vector<VisCall> visCalls_;
    std::vector<VisCall> vis2Calls_;
    std::vector<DspCall> dspCalls_;
    std::vector<StreamInfoCall> streamInfos_;
    std::vector<int> flushes_;
    std::vector<std::pair<int, int>> visInits_;
    std::vector<std::pair<int, int>> vis2Infos_;
    std::vector<uint8_t> written_;
    std::vector<uint8_t> visData_;
    const void* lastVisPointer_ = nullptr;
    int lastCanWrite_ = 0;
    DspFunction dsp_;

    std::atomic<int> dataWrites_{0};
    std::atomic<int> emptyWrites_{0};
    std::atomic<int> unexpectedCalls_{0};
    std::atomic<int> canWritePolls_{0};
    std::atomic<int> pollsWhileClosed_{0};
    std::atomic<int> isPlayingPolls_{0};

    HWND window_ = nullptr;
    std::vector<PostedMessage> messages_;  // the test thread's only
};

// The full path of a fixture file, in Windows form.
std::string fixturePath(const char* name);
// The bytes of a file; empty when it cannot be read.
std::string readFileBytes(const std::string& path);
// The pages of a stream that is not Vorbis, with the serial number given: its first page, then
// `dataPages` pages of data, the last one ending the stream.
std::string foreignStreamPages(int serial, int dataPages);

// What vorbisfile itself reports about a file, read without the plug-in.
struct StreamFacts {
    bool opened = false;
    int64_t frames = 0;  // ov_pcm_total of the whole file
    double seconds = 0.0;
    std::vector<int64_t> linkFrames;
    std::vector<long> linkRates;
    std::vector<int> linkChannels;
};
StreamFacts streamFacts(const std::string& path);

// Frames vorbisfile decodes from the start of the file until it stops (at the end or at damage).
int64_t decodableFrames(const std::string& path);

// Threads of this process, by a Toolhelp snapshot.
int processThreadCount();
DWORD processHandleCount();

// Every setting back to the value it starts with.
void resetAllSettings();

// Base of the tests that drive playback: installs the fake player, calls init once, and leaves
// no playback, setting or record behind for the next test.
class PlaybackTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plays a fixture through the record's play slot.
    int playFixture(const char* name);
    // Waits for the end-of-stream message.
    bool waitForEndMessage();

    FakeHost& host = FakeHost::instance();
};

}  // namespace fakehost
