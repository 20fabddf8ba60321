/*
 * Stands in for the player that hosts the plugin during Windows playback tests. install fills the
 * plugin record with free functions that route every output, visualisation, effect and stream-info
 * call to a single FakeHost, which logs them under lock_ for tests to read. Knobs set by a test,
 * such as gateOpen, canWriteBytes, holdPlaying, openLatencyMs and closeGateAfterWrites, shape the
 * answers the plugin gets. Messages posted to the message-only window are gathered by pumpMessages
 * and waitFor. PlaybackTest's SetUp and TearDown install, reset and stop around each test. The
 * file also holds helpers for fixture paths, foreign Ogg pages, libvorbisfile facts and process
 * thread and handle counts.
 */
#include "tests/win/FakeHost.h"

#include <tlhelp32.h>

#include <vorbis/vorbisfile.h>

#include <cstdio>

#include "plugin/DecodeContext.h"
#include "plugin/Playback.h"
#include "settings/Setting.h"

namespace fakehost {

namespace {

// The slot signatures take no context argument, so every slot reaches the host through its single
// static instance.
FakeHost& host() {
    return FakeHost::instance();
}

int outOpen(int rate, int channels, int bits, int bufferLenMs, int prebufferMs) {
    return host().onOpen(rate, channels, bits, bufferLenMs, prebufferMs);
}
void outClose() {
    host().onClose();
}
int outWrite(char* buffer, int bytes) {
    return host().onWrite(buffer, bytes);
}
int outCanWrite() {
    return host().onCanWrite();
}
int outIsPlaying() {
    return host().onIsPlaying();
}
int outPause(int pause) {
    host().onSimple(Call::Pause, pause);
    return 0;
}
void outSetVolume(int volume) {
    host().onSimple(Call::SetVolume, volume);
}
void outSetPan(int pan) {
    host().onSimple(Call::SetPan, pan);
}
void outFlush(int ms) {
    host().onSimple(Call::Flush, ms);
}
// The value returned is read once and logged as is, so the event log shows exactly what the plugin
// was told.
int outGetOutputTime() {
    const int ms = host().outputTimeMs;
    host().onSimple(Call::GetOutputTime, ms);
    return ms;
}
int outGetWrittenTime() {
    const int ms = host().writtenTimeMs;
    host().onSimple(Call::GetWrittenTime, ms);
    return ms;
}

void visInit(int latencyMs, int rate) {
    host().onPair(Call::VisInit, latencyMs, rate);
}
void visDeinit() {
    host().onSimple(Call::VisDeinit, 0);
}
void visAddPcm(void* samples, int channels, int bits, int positionMs) {
    host().onVisAddPcm(samples, channels, bits, positionMs, false);
}
void vis2AddPcm(void* samples, int channels, int bits, int positionMs) {
    host().onVisAddPcm(samples, channels, bits, positionMs, true);
}
void vis2SetInfo(int rate, int channels) {
    host().onPair(Call::Vis2SetInfo, rate, channels);
}
// The first and second visualisation share these two stubs. Any call to them is counted, and
// TearDown fails the test if the count is not 0.
int visGetMode() {
    host().onUnexpected();
    return 0;
}
void visAdd(void*, int, int) {
    host().onUnexpected();
}
int dspActive() {
    return host().effectsActive ? 1 : 0;
}
int dspProcess(short* samples, int frames, int bits, int channels, int rate) {
    return host().onDspProcess(samples, frames, bits, channels, rate);
}
void setStreamInfo(int kbps, int rateKhz, int channels, int synched) {
    host().onStreamInfo(kbps, rateKhz, channels, synched);
}

// Positional, so the order must match OutputPlugin's fields; the first field is value-initialised.
OutputPlugin fakeOutput = {
    {},       outOpen,      outClose,  outWrite, outCanWrite,      outIsPlaying,
    outPause, outSetVolume, outSetPan, outFlush, outGetOutputTime, outGetWrittenTime,
};

constexpr wchar_t kWindowClass[] = L"CorvalenTestPlayer";

// 64-bit FNV-1a over the written bytes, which lets a test compare the whole output stream through
// one number.
uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
    uint64_t hash = 14695981039346656037ull;
    for (uint8_t b : bytes) {
        hash ^= b;
        hash *= 1099511628211ull;
    }
    return hash;
}

// Owns a vorbisfile decoder opened on a file by name.
class OpenedFile {
public:
    // ov_fopen returns 0 on success, and only then does the destructor call ov_clear. Copying is
    // deleted because two copies would clear the same decoder.
    explicit OpenedFile(const std::string& path) { opened_ = ov_fopen(path.c_str(), &file_) == 0; }
    ~OpenedFile() {
        if (opened_) ov_clear(&file_);
    }
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    bool opened() const { return opened_; }
    OggVorbis_File* get() { return &file_; }

private:
    OggVorbis_File file_{};
    bool opened_ = false;
};

}  // namespace

// A function-local static, created on first use, so every caller in the process shares one host.
FakeHost& FakeHost::instance() {
    static FakeHost fake;
    return fake;
}

// Does nothing after the first success, because window_ is then set. The window handle and the
// host slots go into pluginRecord, which the plugin uses from init onward.
void FakeHost::install() {
    if (window_) return;
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kWindowClass;
    RegisterClassW(&windowClass);
    // A message-only window needs no display, which the tests may run without.
    window_ =
        CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);

    pluginRecord.mainWindow = window_;
    pluginRecord.dllInstance = GetModuleHandleW(nullptr);
    pluginRecord.visInit = visInit;
    pluginRecord.visDeinit = visDeinit;
    pluginRecord.visAddPcm = visAddPcm;
    pluginRecord.visGetMode = visGetMode;
    pluginRecord.visAdd = visAdd;
    pluginRecord.vis2AddPcm = vis2AddPcm;
    pluginRecord.vis2GetMode = visGetMode;
    pluginRecord.vis2Add = visAdd;
    pluginRecord.vis2SetInfo = vis2SetInfo;
    pluginRecord.dspActive = dspActive;
    pluginRecord.dspProcess = dspProcess;
    pluginRecord.setStreamInfo = setStreamInfo;
    pluginRecord.outputPlugin = &fakeOutput;
}

// Pending messages are pumped and dropped first, so posts left over from an earlier test are not
// counted. The knobs return to their defaults: 250 ms open latency, 1 MiB writable, gate open and
// no automatic close. The counters and knobs are reset before lock_ is taken, and only the logs
// are cleared under it.
void FakeHost::reset() {
    pumpMessages();
    messages_.clear();
    openLatencyMs = 250;
    holdPlaying = false;
    canWriteBytes = 1 << 20;
    gateOpen = true;
    closeGateAfterWrites = -1;
    outputTimeMs = 0;
    writtenTimeMs = 0;
    effectsActive = false;
    dataWrites_ = 0;
    emptyWrites_ = 0;
    unexpectedCalls_ = 0;
    canWritePolls_ = 0;
    pollsWhileClosed_ = 0;
    isPlayingPolls_ = 0;

    std::lock_guard<std::mutex> guard(lock_);
    events_.clear();
    opens_.clear();
    writes_.clear();
    visCalls_.clear();
    vis2Calls_.clear();
    dspCalls_.clear();
    streamInfos_.clear();
    flushes_.clear();
    visInits_.clear();
    vis2Infos_.clear();
    written_.clear();
    visData_.clear();
    lastVisPointer_ = nullptr;
    lastCanWrite_ = 0;
    dsp_ = nullptr;
}

void FakeHost::setDspFunction(DspFunction function) {
    std::lock_guard<std::mutex> guard(lock_);
    dsp_ = std::move(function);
}

// Callers must hold lock_. Consecutive identical CanWrite or IsPlaying answers merge into one
// event with a repeat count, so a polling loop does not swell the log; count sums these repeats.
void FakeHost::record(Call call, int value) {
    if (!events_.empty() && events_.back().call == call && events_.back().value == value &&
        (call == Call::CanWrite || call == Call::IsPlaying)) {
        ++events_.back().repeats;
        return;
    }
    events_.push_back({call, value, 1});
}

int FakeHost::onOpen(int rate, int channels, int bits, int bufferLenMs, int prebufferMs) {
    std::lock_guard<std::mutex> guard(lock_);
    record(Call::Open, rate);
    // The last field is true only when both the buffer and the prebuffer length are -1.
    opens_.push_back({rate, channels, bits, bufferLenMs == -1 && prebufferMs == -1});
    return openLatencyMs;
}

void FakeHost::onClose() {
    std::lock_guard<std::mutex> guard(lock_);
    record(Call::Close, 0);
}

int FakeHost::onWrite(const char* buffer, int bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    record(Call::Write, bytes);
    // Each write keeps its size, the decode position at that moment, the last CanWrite answer and
    // the offset in written_ where its bytes begin.
    writes_.push_back({bytes, decodePositionMs.load(), lastCanWrite_, written_.size()});
    if (bytes > 0) {
        written_.insert(written_.end(), buffer, buffer + bytes);
        const int done = ++dataWrites_;
        const int closeAfter = closeGateAfterWrites;
        // Counts only non-empty writes. With closeGateAfterWrites 3, the third data write shuts
        // the gate and CanWrite answers 0 from then on. A negative value never closes the gate,
        // and 0 closes it on the first data write.
        if (closeAfter >= 0 && done >= closeAfter) gateOpen = false;
    } else {
        ++emptyWrites_;
    }
    return 0;
}

// The gate and the amount are read before locking. While the gate is closed the answer is 0, and
// each such poll is counted separately.
int FakeHost::onCanWrite() {
    const bool open = gateOpen;
    const int answer = open ? canWriteBytes.load() : 0;
    std::lock_guard<std::mutex> guard(lock_);
    record(Call::CanWrite, answer);
    lastCanWrite_ = answer;
    ++canWritePolls_;
    if (!open) ++pollsWhileClosed_;
    return answer;
}

int FakeHost::onIsPlaying() {
    const int answer = holdPlaying ? 1 : 0;
    std::lock_guard<std::mutex> guard(lock_);
    record(Call::IsPlaying, answer);
    ++isPlayingPolls_;
    return answer;
}

void FakeHost::onSimple(Call call, int value) {
    std::lock_guard<std::mutex> guard(lock_);
    record(call, value);
    if (call == Call::Flush) flushes_.push_back(value);
}

// Only the first value enters the event log. VisInit pairs go to visInits_ and every other call to
// vis2Infos_.
void FakeHost::onPair(Call call, int first, int second) {
    std::lock_guard<std::mutex> guard(lock_);
    record(call, first);
    (call == Call::VisInit ? visInits_ : vis2Infos_).push_back({first, second});
}

// The block size is channels × kBlockFrames × bytes per sample. Only the first visualisation's
// bytes are copied, into visData_ at the call's offset. The second gets the first's offset when it
// receives the same pointer as the last recorded block, and SIZE_MAX otherwise, marking bytes that
// were never copied.
void FakeHost::onVisAddPcm(const void* samples, int channels, int bits, int positionMs, bool second) {
    std::lock_guard<std::mutex> guard(lock_);
    const size_t size = static_cast<size_t>(channels) * kBlockFrames * (bits / 8);
    VisCall call{channels, bits, positionMs, visData_.size(), size};
    if (second) {
        record(Call::Vis2AddPcm, positionMs);
        // The second visualisation is given the very block the first one got.
        call.offset = samples == lastVisPointer_ && !visCalls_.empty() ? visCalls_.back().offset : SIZE_MAX;
        vis2Calls_.push_back(call);
        return;
    }
    record(Call::VisAddPcm, positionMs);
    const auto* bytes = static_cast<const uint8_t*>(samples);
    visData_.insert(visData_.end(), bytes, bytes + size);
    visCalls_.push_back(call);
    lastVisPointer_ = samples;
}

// The test's function is copied under the lock and then called unlocked, so it may use accessors
// that take lock_ without deadlocking on the non-recursive mutex. Without a function, the frame
// count passes through unchanged.
int FakeHost::onDspProcess(short* samples, int frames, int bits, int channels, int rate) {
    DspFunction function;
    {
        std::lock_guard<std::mutex> guard(lock_);
        function = dsp_;
    }
    const int out = function ? function(samples, frames, bits, channels, rate) : frames;
    std::lock_guard<std::mutex> guard(lock_);
    record(Call::DspProcess, frames);
    dspCalls_.push_back({frames, bits, channels, rate, out});
    return out;
}

void FakeHost::onStreamInfo(int kbps, int rateKhz, int channels, int synched) {
    std::lock_guard<std::mutex> guard(lock_);
    record(Call::SetStreamInfo, kbps);
    streamInfos_.push_back({kbps, rateKhz, channels, synched});
}

// Each accessor returns a copy taken under the lock, so a test can read it while the decode thread
// keeps writing.
std::vector<Event> FakeHost::events() const {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
}

std::vector<OpenCall> FakeHost::opens() const {
    std::lock_guard<std::mutex> guard(lock_);
    return opens_;
}

std::vector<WriteCall> FakeHost::writes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return writes_;
}

std::vector<std::pair<int, int>> FakeHost::visInits() const {
    std::lock_guard<std::mutex> guard(lock_);
    return visInits_;
}

std::vector<std::pair<int, int>> FakeHost::vis2Infos() const {
    std::lock_guard<std::mutex> guard(lock_);
    return vis2Infos_;
}

std::vector<VisCall> FakeHost::visCalls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return visCalls_;
}

std::vector<VisCall> FakeHost::vis2Calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return vis2Calls_;
}

std::vector<DspCall> FakeHost::dspCalls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return dspCalls_;
}

std::vector<StreamInfoCall> FakeHost::streamInfos() const {
    std::lock_guard<std::mutex> guard(lock_);
    return streamInfos_;
}

std::vector<int> FakeHost::flushes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return flushes_;
}

std::vector<uint8_t> FakeHost::written() const {
    std::lock_guard<std::mutex> guard(lock_);
    return written_;
}

std::vector<uint8_t> FakeHost::visData() const {
    std::lock_guard<std::mutex> guard(lock_);
    return visData_;
}

int FakeHost::count(Call call) const {
    std::lock_guard<std::mutex> guard(lock_);
    int n = 0;
    for (const Event& event : events_) {
        if (event.call == call) n += event.repeats;
    }
    return n;
}

uint64_t FakeHost::writtenHash() const {
    std::lock_guard<std::mutex> guard(lock_);
    return fnv1a(written_);
}

int64_t FakeHost::writtenBytes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int64_t>(written_.size());
}

// Messages for the fake window are kept for countMessages; all others are dispatched as usual.
// Posted messages queue on the thread that created the window, so only that thread sees them, and
// messages_ is used without lock_.
void FakeHost::pumpMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.hwnd == window_) {
            messages_.push_back({msg.message, msg.wParam, msg.lParam});
        } else {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

int FakeHost::countMessages(UINT message, WPARAM wParam, LPARAM lParam) const {
    int n = 0;
    for (const PostedMessage& m : messages_) {
        if (m.message == message && m.wParam == wParam && m.lParam == lParam) ++n;
    }
    return n;
}

// Pumps and then checks the condition, so a message the condition counts is already gathered. It
// gives up after 60 s; unsigned tick subtraction stays right across a wrap. Between checks it
// sleeps up to 2 ms, or less if input arrives.
bool FakeHost::waitFor(const std::function<bool()>& done) {
    const DWORD start = GetTickCount();
    for (;;) {
        pumpMessages();
        if (done()) return true;
        if (GetTickCount() - start > 60000) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 2, QS_ALLINPUT);
    }
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFileBytes(const std::string& path) {
    std::string bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
        std::fclose(f);
    }
    return bytes;
}

// Builds the pages of a non-Vorbis logical stream with the given serial. It has a 42-byte first
// packet marked beginning of stream, then dataPages packets of 100 bytes, the last one marked end
// of stream. Each packet is flushed onto its own page.
std::string foreignStreamPages(int serial, int dataPages) {
    ogg_stream_state os;
    ogg_stream_init(&os, serial);
    std::string raw;
    unsigned char body[100] = {0x80, 't', 'h', 'e', 'o', 'r', 'a'};
    for (int i = 0; i <= dataPages; ++i) {
        ogg_packet packet{};
        packet.packet = body;
        packet.bytes = i == 0 ? 42 : sizeof body;
        packet.b_o_s = i == 0;
        packet.e_o_s = i == dataPages;
        packet.granulepos = i;
        packet.packetno = i;
        ogg_stream_packetin(&os, &packet);
        ogg_page page;
        while (ogg_stream_flush(&os, &page)) {
            raw.append(reinterpret_cast<char*>(page.header), page.header_len);
            raw.append(reinterpret_cast<char*>(page.body), page.body_len);
        }
    }
    ogg_stream_clear(&os);
    return raw;
}

// For example, "/src/fix" and "a.ogg" give "Z:\src\fix\a.ogg"; a path with a drive letter only has
// its slashes turned around.
std::string fixturePath(const char* name) {
    std::string path = CORVALEN_FIXTURES;
    // The build passes the directory as a Unix path; Wine shows the Unix root as drive Z:.
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path + "\\" + name;
}

// If the file won't open, opened stays false and every list stays empty. Link -1 asks
// libvorbisfile for the whole file; after that, frames, rate and channels are listed per link.
StreamFacts streamFacts(const std::string& path) {
    StreamFacts facts;
    OpenedFile file(path);
    if (!file.opened()) return facts;
    facts.opened = true;
    facts.frames = ov_pcm_total(file.get(), -1);
    facts.seconds = ov_time_total(file.get(), -1);
    const long links = ov_streams(file.get());
    for (long i = 0; i < links; ++i) {
        facts.linkFrames.push_back(ov_pcm_total(file.get(), static_cast<int>(i)));
        const vorbis_info* info = ov_info(file.get(), static_cast<int>(i));
        facts.linkRates.push_back(info->rate);
        facts.linkChannels.push_back(info->channels);
    }
    return facts;
}

// Counts the frames that actually decode, which can differ from ov_pcm_total. A hole in the data
// is skipped and reading goes on. End of file or any other error stops it, and a file that will
// not open gives -1.
int64_t decodableFrames(const std::string& path) {
    OpenedFile file(path);
    if (!file.opened()) return -1;
    int64_t frames = 0;
    for (;;) {
        float** pcm = nullptr;
        const long n = ov_read_float(file.get(), &pcm, 4096, nullptr);
        if (n == OV_HOLE) continue;
        if (n <= 0) break;
        frames += n;
    }
    return frames;
}

// The snapshot lists the threads of every process, so only those owned by this process are
// counted; if the snapshot fails, the result is -1.
int processThreadCount() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = GetCurrentProcessId();
    int n = 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ++n;
    }
    CloseHandle(snapshot);
    return n;
}

DWORD processHandleCount() {
    DWORD n = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &n) && n != 0) return n;
    // Wine answers 0; there every handle of the table is tried instead. Handle values are
    // multiples of 4, and a test process never comes near this many.
    for (uintptr_t value = 4; value < 0x20000; value += 4) {
        DWORD flags;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++n;
    }
    return n;
}

void resetAllSettings() {
    for (Setting* s = Setting::head(); s; s = s->next()) s->resetToDefault();
}

// Every test needs a window, so missing one ends SetUp at once. pluginRecord.init runs only once
// per process, while settings, host knobs and logs, pan, pending seek (-1 for none) and pause are
// reset before every test.
void PlaybackTest::SetUp() {
    host.install();
    ASSERT_NE(host.window(), nullptr);
    static bool initialised = false;
    if (!initialised) {
        pluginRecord.init();
        initialised = true;
    }
    resetAllSettings();
    host.reset();
    savedPan = 0;
    pendingSeekMs = -1;
    paused = 0;
}

// IsPlaying is set to answer 0 and the gate is reopened before stop, so the plugin meets neither a
// held output nor a full one while stopping. After stop, no decode thread may remain. Everything
// SetUp resets is restored, and seekable goes back to 1.
void PlaybackTest::TearDown() {
    host.holdPlaying = false;
    host.gateOpen = true;
    pluginRecord.stop();
    EXPECT_EQ(decodeThread, nullptr);
    EXPECT_EQ(host.unexpectedCalls(), 0) << "a visualisation slot that is never to be called was called";
    host.reset();
    resetAllSettings();
    savedPan = 0;
    pendingSeekMs = -1;
    paused = 0;
    pluginRecord.seekable = 1;
}

// A missing fixture fails the test but is still passed to play, so play's own answer stays
// visible.
int PlaybackTest::playFixture(const char* name) {
    const std::string path = fixturePath(name);
    EXPECT_NE(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES) << "missing fixture " << path;
    return pluginRecord.play(path.c_str());
}

// Waits up to 60 s for an end-of-stream message with both parameters 0 posted to the fake window.
bool PlaybackTest::waitForEndMessage() {
    return host.waitFor([this] { return host.countMessages(kMsgEndOfStream, 0, 0) > 0; });
}

}  // namespace fakehost
