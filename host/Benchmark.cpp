// The benchmark (tarvoxhost bench FILE). It plays FILE through the plug-in while the stand-in
// device takes everything at once and keeps no WAV file, with no event log and no effects, so
// that what is timed is the plug-in's playback path: decoding, conversion, dither, the
// visualisation calls and the writes to the output. Each timed play is followed by a bare
// ov_read_float loop (op_read_float for an Opus file) over the same file in this process, reading through stdio as the plug-in's
// FileSource reads through a file handle; plays and loops alternate --runs times and the
// minimum of each counts, since interference from elsewhere only ever adds time.
//
// It prints, one "name: value" line each:
//   file, file_bytes, audio_seconds, output_format, stored_settings
//   timing                            what the times are (see below)
//   run K/N                           path_ms, bare_ms and their ratio for one round
//   path_cpu_ms_min, bare_cpu_ms_min  the minima over the rounds
//   decode_cpu_ms_per_audio_min       the decode thread's time per minute of audio
//   bare_cpu_ms_per_audio_min         the bare loop's time per minute of audio
//   path_vs_bare_ratio                path_cpu_ms_min / bare_cpu_ms_min, with the target
//                                     (opus_path_vs_bare_ratio for an Opus file)
//   peak_private_bytes_fullbuf_off    peak of the private bytes during a play above their value
//   peak_private_bytes_fullbuf_on     just before it, with "fullbuf" 0 and 1
//   memory_method                     how those two were taken
//
// Times are thread CPU times (kernel + user; Wine counts them in 10 ms steps). The decode
// thread's time is read on that thread itself when it makes the empty write that ends the
// stream: Wine reports no times for a thread that has ended, and by the time the end-of-stream
// message arrives the thread may be gone. Where the system reports no thread times at all, wall
// times stand in, and every such line says "wall" where it would say "cpu".
//
// The memory figures come first, from two plays in this process, each after quit, a rewrite of
// the settings key with "fullbuf" set, and init; "fullbuf" off runs first, while the heap holds
// nothing from earlier plays. The timed rounds follow with the settings of the command line.
#include "host/Benchmark.h"

#include "host/Clock.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#define OV_EXCLUDE_STATIC_CALLBACKS
#include <opusfile.h>
#include <vorbis/vorbisfile.h>

#include "host/BenchSupport.h"
#include "host/ProcessStats.h"
#include "host/StoredSettings.h"

namespace {

constexpr unsigned kTickMs = 5;
// Frames asked of ov_read_float per call, as the plug-in asks.
constexpr int kDecodeFrames = 4096;
constexpr const char* kRatioTarget = "target <= 1.10 (16-bit, dither on)";
// Opus blocks are taken apart into one array per channel on the way, which the bare loop skips.
constexpr const char* kOpusRatioTarget = "target <= 1.15 (16-bit, dither on)";

// The device's open and write slots, wrapped: the bench learns the output format, and what the
// decode thread has used of the CPU when it writes the empty block that ends the stream. The
// slots are plain functions, so this state is process-wide; the bench plays one file at a time.
// The decode thread writes the end fields before the main thread, which reads them only after
// stop has waited for that thread.
struct OutputProbe {
    int (*open)(int, int, int, int, int) = nullptr;
    int (*write)(char*, int) = nullptr;
    int rate = 0;
    int channels = 0;
    int bits = 0;
    std::atomic<bool> ended{false};
    double endCpuMs = -1.0;
    double endSeconds = 0.0;
};

OutputProbe probe;

int probedOpen(int rate, int channels, int bits, int bufferLenMs, int prebufferMs) noexcept {
    probe.rate = rate;
    probe.channels = channels;
    probe.bits = bits;
    return probe.open(rate, channels, bits, bufferLenMs, prebufferMs);
}

int probedWrite(char* buffer, int bytes) noexcept {
    const int result = probe.write(buffer, bytes);
    if (bytes == 0) {
        probe.endCpuMs = threadCpuMs(GetCurrentThread());
        probe.endSeconds = secondsNow();
        probe.ended = true;
    }
    return result;
}

// Puts the probe between the plug-in and the device.
void wrapSlots(OutputPlugin& slots) {
    probe.open = slots.open;
    probe.write = slots.write;
    slots.open = &probedOpen;
    slots.write = &probedWrite;
}

enum class PlayEnd { Running, EndOfStream, OutputFailed, Timeout };

// The message loop of one play: it ends at the end-of-stream message, and on its ticks samples
// the private bytes when asked to.
class PlayLoop final : public WindowHandler {
public:
    PlayLoop(HostWindow& window, bool sampleMemory, int timeoutSeconds)
        : window_(window),
          sampleMemory_(sampleMemory),
          deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds)) {}

    void sample() {
        if (sampleMemory_) {
            peak_ = std::max(peak_, privateBytesNow());
        }
    }
    PlayEnd end() const { return end_; }
    uint64_t peak() const { return peak_; }

private:
    void onPosted(UINT message, WPARAM wParam, LPARAM) override {
        if (message == kMsgEndOfStream) {
            finish(PlayEnd::EndOfStream);
        } else if (message == WM_COMMAND && LOWORD(wParam) == kCmdOutputFailed) {
            finish(PlayEnd::OutputFailed);
        }
    }
    void onTick() override {
        sample();
        if (std::chrono::steady_clock::now() >= deadline_) {
            finish(PlayEnd::Timeout);
        }
    }
    void finish(PlayEnd how) {
        if (end_ == PlayEnd::Running) {
            end_ = how;
            window_.quit();
        }
    }

    HostWindow& window_;
    bool sampleMemory_;
    std::chrono::steady_clock::time_point deadline_;
    PlayEnd end_ = PlayEnd::Running;
    uint64_t peak_ = 0;
};

struct Bench {
    PluginRecord& record;
    HostWindow& window;
    const Options& options;
    bool cpuTimes;
};

struct PlayFigures {
    double ms = 0.0;
    uint64_t peakBytes = 0;
};

// One play to its end. ms is the decode thread's time up to the end of the stream.
RunResult playOnce(const Bench& bench, bool sampleMemory, PlayFigures& figures) {
    probe.ended = false;
    probe.endCpuMs = -1.0;
    const uint64_t before = sampleMemory ? privateBytesNow() : 0;
    const int played = bench.record.play(bench.options.file.c_str());
    if (played == -1) {
        return {exitcode::kCannotOpen, "cannot open " + bench.options.file + " (play returned -1)"};
    }
    if (played != 0) {
        return {exitcode::kPlayFailed, "play returned " + std::to_string(played) + " (output failed)"};
    }
    const double started = secondsNow();
    PlayLoop loop(bench.window, sampleMemory, bench.options.timeoutSeconds);
    // With "fullbuf" play has already read the whole file.
    loop.sample();
    const bool clean = bench.window.run(loop, kTickMs);
    bench.record.stop();
    if (!clean) {
        return {exitcode::kHostFailure, "host failure: " + bench.window.failure()};
    }
    if (loop.end() == PlayEnd::OutputFailed) {
        return {exitcode::kOutputFailed, "output failed (WM_COMMAND 40047)"};
    }
    if (loop.end() == PlayEnd::Timeout) {
        return {exitcode::kTimeout, "timeout after " + std::to_string(bench.options.timeoutSeconds) + " s"};
    }
    if (!probe.ended) {
        return {exitcode::kHostFailure, "the stream ended without its empty write"};
    }
    if (bench.cpuTimes && probe.endCpuMs < 0.0) {
        return {exitcode::kHostFailure, "no CPU time for the decode thread"};
    }
    figures.ms = bench.cpuTimes ? probe.endCpuMs : (probe.endSeconds - started) * 1000.0;
    figures.peakBytes = loop.peak() > before ? loop.peak() - before : 0;
    return {};
}

std::size_t readStdio(void* into, std::size_t size, std::size_t count, void* file) {
    return std::fread(into, size, count, static_cast<std::FILE*>(file));
}

int seekStdio(void* file, ogg_int64_t offset, int whence) {
    return _fseeki64(static_cast<std::FILE*>(file), offset, whence);
}

long tellStdio(void* file) {
    return static_cast<long>(_ftelli64(static_cast<std::FILE*>(file)));
}

// The bare loop's decoder and the file it reads; the decoder goes first. A file vorbisfile
// refuses is tried as Opus.
class BareDecoder {
public:
    BareDecoder() = default;
    ~BareDecoder() {
        if (open_) {
            ov_clear(&decoder_);
        }
        if (opus_) {
            op_free(opus_);
        }
    }
    BareDecoder(const BareDecoder&) = delete;
    BareDecoder& operator=(const BareDecoder&) = delete;

    bool open(const std::string& path) {
        file_.reset(std::fopen(path.c_str(), "rb"));
        if (!file_) {
            return false;
        }
        // No close callback: the file is closed by its owner, after ov_clear.
        const ov_callbacks callbacks{&readStdio, &seekStdio, nullptr, &tellStdio};
        open_ = ov_open_callbacks(file_.get(), &decoder_, nullptr, 0, callbacks) == 0;
        if (!open_) {
            opus_ = op_open_file(path.c_str(), nullptr);
        }
        return open_ || opus_ != nullptr;
    }
    bool isOpus() const { return opus_ != nullptr; }

    // Decodes the whole file and does nothing with the samples.
    void decodeAll() {
        if (opus_) {
            std::vector<float> pcm(static_cast<size_t>(kDecodeFrames) * 8);
            while (true) {
                const int frames = op_read_float(opus_, pcm.data(), static_cast<int>(pcm.size()), nullptr);
                if (frames == OP_HOLE) {
                    continue;
                }
                if (frames <= 0) {
                    return;
                }
            }
        }
        float** pcm = nullptr;
        for (;;) {
            const long frames = ov_read_float(&decoder_, &pcm, kDecodeFrames, nullptr);
            if (frames == OV_HOLE) {
                continue;
            }
            if (frames <= 0) {
                return;
            }
        }
    }

    double seconds() {
        return opus_ ? static_cast<double>(op_pcm_total(opus_, -1)) / 48000.0 : ov_time_total(&decoder_, -1);
    }

private:
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_{nullptr, &std::fclose};
    OggVorbis_File decoder_{};
    bool open_ = false;
    OggOpusFile* opus_ = nullptr;
};

struct BareFigures {
    double ms = 0.0;
    double audioSeconds = 0.0;
    bool opus = false;
};

// Decodes the whole file to float samples and does nothing with them. ms is this thread's time
// for the decoding alone, the opening excluded as it is for the decode thread.
RunResult decodeBare(const Bench& bench, BareFigures& figures) {
    BareDecoder decoder;
    if (!decoder.open(bench.options.file)) {
        return {exitcode::kCannotOpen, "the bare decoder cannot open " + bench.options.file};
    }
    const HANDLE self = GetCurrentThread();
    const double cpuBefore = threadCpuMs(self);
    const double wallBefore = secondsNow();
    decoder.decodeAll();
    figures.ms = bench.cpuTimes ? threadCpuMs(self) - cpuBefore : (secondsNow() - wallBefore) * 1000.0;
    figures.audioSeconds = decoder.seconds();
    figures.opus = decoder.isOpus();
    return {};
}

// Gives the plug-in a fresh start with the command line's settings, plus "fullbuf" when given.
// The key always carries "version": a second init that found no usable key would keep the
// values of the first rather than go back to the defaults.
RunResult restartWith(const Bench& bench, const StoredValue* fullbuf) {
    bench.record.quit();
    std::vector<StoredValue> values = bench.options.storedValues;
    if (fullbuf != nullptr) {
        values.push_back(*fullbuf);
    }
    std::string error;
    if (!storeSettings(values, {}, false, VersionMark::Always, error)) {
        return {exitcode::kHostFailure, error};
    }
    bench.record.init();
    return {};
}

long long fileBytes(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
        return -1;
    }
    return static_cast<long long>((uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
}

}  // namespace

RunResult runBenchmark(PluginRecord& record, HostWindow& window, const Options& options) {
    const Bench bench{record, window, options, threadTimesReported()};
    const OutputInterposer install(record, &wrapSlots);
    const std::string kind = bench.cpuTimes ? "cpu" : "wall";

    uint64_t peaks[2] = {0, 0};
    for (int fullbuf = 0; fullbuf <= 1; ++fullbuf) {
        const StoredValue setting{"fullbuf", StoredKind::Number, fullbuf, {}};
        RunResult result = restartWith(bench, &setting);
        PlayFigures figures;
        if (result.exitCode == exitcode::kOk) {
            result = playOnce(bench, true, figures);
        }
        if (result.exitCode != exitcode::kOk) {
            return result;
        }
        peaks[fullbuf] = figures.peakBytes;
    }
    if (RunResult result = restartWith(bench, nullptr); result.exitCode != exitcode::kOk) {
        return result;
    }

    printLine("file: " + options.file);
    printLine("file_bytes: " + std::to_string(fileBytes(options.file)));
    double audioSeconds = 0.0;
    double pathMin = 0.0;
    double bareMin = 0.0;
    bool opus = false;
    for (int run = 1; run <= options.benchRuns; ++run) {
        PlayFigures path;
        BareFigures bare;
        RunResult result = playOnce(bench, false, path);
        if (result.exitCode == exitcode::kOk) {
            result = decodeBare(bench, bare);
        }
        if (result.exitCode != exitcode::kOk) {
            return result;
        }
        if (run == 1) {
            audioSeconds = bare.audioSeconds;
            opus = bare.opus;
            printLine("audio_seconds: " + fixed(audioSeconds, 3));
            printLine("output_format: " + std::to_string(probe.rate) + " Hz, " + std::to_string(probe.channels) +
                      " channels, " + std::to_string(probe.bits) + " bits");
            printLine("stored_settings: " + storedSettingsText(options));
            printLine(bench.cpuTimes ? "timing: thread CPU time (kernel + user), decode thread against bare loop"
                                     : "timing: wall time; this system reports no thread CPU times");
        }
        pathMin = run == 1 ? path.ms : std::min(pathMin, path.ms);
        bareMin = run == 1 ? bare.ms : std::min(bareMin, bare.ms);
        const std::string ratio = bare.ms > 0.0 ? fixed(path.ms / bare.ms, 3) : "n/a";
        printLine("run " + std::to_string(run) + "/" + std::to_string(options.benchRuns) + ": path_ms=" +
                  fixed(path.ms, 1) + " bare_ms=" + fixed(bare.ms, 1) + " ratio=" + ratio);
    }

    printLine("path_" + kind + "_ms_min: " + fixed(pathMin, 1));
    printLine("bare_" + kind + "_ms_min: " + fixed(bareMin, 1));
    if (audioSeconds > 0.0) {
        const double minutes = audioSeconds / 60.0;
        printLine("decode_" + kind + "_ms_per_audio_min: " + fixed(pathMin / minutes, 1));
        printLine("bare_" + kind + "_ms_per_audio_min: " + fixed(bareMin / minutes, 1));
    }
    printLine(std::string(opus ? "opus_" : "") + "path_vs_bare_ratio: " +
              (bareMin > 0.0 ? fixed(pathMin / bareMin, 3) : std::string("n/a")) + "   " +
              (opus ? kOpusRatioTarget : kRatioTarget));
    printLine("peak_private_bytes_fullbuf_off: " + std::to_string(peaks[0]));
    printLine("peak_private_bytes_fullbuf_on: " + std::to_string(peaks[1]));
    printLine("memory_method: one process; before the timed runs, quit, settings key rewritten with fullbuf 0, "
              "then 1, init, one play each; private bytes sampled every " +
              std::to_string(kTickMs) + " ms, peak minus the value just before play");
    return {};
}

namespace {

std::vector<std::string> oggFilesIn(const std::string& folder) {
    std::vector<std::string> files;
    WIN32_FIND_DATAA data;
    const HANDLE find = FindFirstFileA((folder + "\\*.ogg").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return files;
    do {
        files.push_back(folder + "\\" + data.cFileName);
    } while (FindNextFileA(find, &data));
    FindClose(find);
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

namespace {

struct TitleAnswer {
    std::string title;
    int lengthMs = -1;
    bool operator==(const TitleAnswer&) const = default;
};

TitleAnswer askTitle(PluginRecord& record, const std::string& file) {
    char title[256] = "";
    TitleAnswer answer;
    record.getFileInfo(file.c_str(), title, &answer.lengthMs);
    answer.title = title;
    return answer;
}

// infobench FILE PLAIN [FILE PLAIN]...: the title query over a file whose comments hold a large
// picture against the same query over the same file without it, which a query whose cost does
// not grow with the picture answers in about the same time. The two must give one title and one
// length (a file without them, or two that differ, fail the run before anything is timed, and so
// does an answer that changes while it runs). Each round asks each file kCallsPerRound times,
// alternating, and the best round of each counts, since interference from elsewhere only ever
// adds time. Each further pair is timed the same way after it. A pair of Opus files (as the bare
// decoder tells; both files must be of one codec) prints its lines with "opus_" in front:
//   picture_file, plain_file, *_file_bytes, title, length_ms
//   run K/N                          ms per call of each file in round K
//   picture_title_query_ms           the best round's ms per call over FILE
//   plain_title_query_ms             the same over PLAIN
//   picture_title_query_ratio        picture / plain, with the target
constexpr int kCallsPerRound = 100;

RunResult runPictureTitlePair(PluginRecord& record, const std::string& picture, const std::string& plain,
                              const Options& options) {
    const long long pictureBytes = fileBytes(picture);
    const long long plainBytes = fileBytes(plain);
    if (pictureBytes < 0) return {exitcode::kCannotOpen, "cannot read " + picture};
    if (plainBytes < 0) return {exitcode::kCannotOpen, "cannot read " + plain};
    bool opus = false;
    {
        BareDecoder pictureDecoder;
        BareDecoder plainDecoder;
        if (!pictureDecoder.open(picture)) return {exitcode::kCannotOpen, "the decoder cannot open " + picture};
        if (!plainDecoder.open(plain)) return {exitcode::kCannotOpen, "the decoder cannot open " + plain};
        if (pictureDecoder.isOpus() != plainDecoder.isOpus()) {
            return {exitcode::kCannotOpen, picture + " and " + plain + " are not of one codec"};
        }
        opus = pictureDecoder.isOpus();
    }
    const std::string prefix = opus ? "opus_" : "";
    auto print = [&prefix](const std::string& line) { printLine(prefix + line); };
    print("picture_file: " + picture);
    print("plain_file: " + plain);
    print("picture_file_bytes: " + std::to_string(pictureBytes));
    print("plain_file_bytes: " + std::to_string(plainBytes));

    const TitleAnswer expected = askTitle(record, picture);
    const TitleAnswer plainAnswer = askTitle(record, plain);
    if (expected.title.empty() || expected.lengthMs <= 0) {
        return {exitcode::kCannotOpen, "no title and length for " + picture};
    }
    if (!(plainAnswer == expected)) {
        return {exitcode::kCannotOpen, "the two files answer differently: \"" + expected.title + "\", " +
                                           std::to_string(expected.lengthMs) + " ms against \"" + plainAnswer.title +
                                           "\", " + std::to_string(plainAnswer.lengthMs) + " ms"};
    }
    print("title: " + expected.title);
    print("length_ms: " + std::to_string(expected.lengthMs));
    print("timing: wall time of the calling thread, " + std::to_string(kCallsPerRound) +
          " calls of each file per round, alternating, best of " + std::to_string(options.benchRuns) + " rounds");

    double pictureBest = 0.0;
    double plainBest = 0.0;
    for (int run = 1; run <= options.benchRuns; ++run) {
        double pictureSeconds = 0.0;
        double plainSeconds = 0.0;
        for (int call = 0; call < kCallsPerRound; ++call) {
            double start = secondsNow();
            const TitleAnswer first = askTitle(record, picture);
            double middle = secondsNow();
            const TitleAnswer second = askTitle(record, plain);
            pictureSeconds += middle - start;
            plainSeconds += secondsNow() - middle;
            if (!(first == expected) || !(second == expected)) {
                return {exitcode::kCannotOpen, "an answer changed during the run"};
            }
        }
        const double pictureMs = pictureSeconds * 1000.0 / kCallsPerRound;
        const double plainMs = plainSeconds * 1000.0 / kCallsPerRound;
        pictureBest = run == 1 ? pictureMs : std::min(pictureBest, pictureMs);
        plainBest = run == 1 ? plainMs : std::min(plainBest, plainMs);
        print("run " + std::to_string(run) + "/" + std::to_string(options.benchRuns) +
              ": picture_ms_per_call=" + fixed(pictureMs, 3) + " plain_ms_per_call=" + fixed(plainMs, 3));
    }
    if (!(plainBest > 0.0)) return {exitcode::kHostFailure, "the clock measured no time"};
    print("picture_title_query_ms: " + fixed(pictureBest, 3));
    print("plain_title_query_ms: " + fixed(plainBest, 3));
    print("picture_title_query_ratio: " + fixed(pictureBest / plainBest, 3) + "   target <= 1.2");
    return {};
}

RunResult runPictureTitleBenchmark(PluginRecord& record, const Options& options) {
    for (const auto& [picture, plain] : options.pictureTwins) {
        const RunResult result = runPictureTitlePair(record, picture, plain, options);
        if (result.exitCode != 0) return result;
    }
    return {};
}

}  // namespace

RunResult runInfoBenchmark(PluginRecord& record, const Options& options) {
    if (!options.pictureTwins.empty()) return runPictureTitleBenchmark(record, options);
    const std::vector<std::string> files = oggFilesIn(options.file);
    if (files.empty()) return {exitcode::kCannotOpen, "no .ogg files in " + options.file};

    printLine("folder: " + options.file);
    printLine("files: " + std::to_string(files.size()));
    printLine("timing: wall time of the calling thread over all files, best of " +
              std::to_string(options.benchRuns) + " interleaved rounds");
    double infoBest = 0.0;
    double bareBest = 0.0;
    for (int run = 1; run <= options.benchRuns; ++run) {
        char title[256];
        int length = 0;
        double start = secondsNow();
        for (const std::string& file : files) record.getFileInfo(file.c_str(), title, &length);
        const double info = secondsNow() - start;

        // The floor: opening each file with the decoder and asking for its length.
        start = secondsNow();
        for (const std::string& file : files) {
            BareDecoder decoder;
            if (decoder.open(file)) decoder.seconds();
        }
        const double bare = secondsNow() - start;
        infoBest = run == 1 ? info : std::min(infoBest, info);
        bareBest = run == 1 ? bare : std::min(bareBest, bare);
        printLine("run " + std::to_string(run) + "/" + std::to_string(options.benchRuns) +
                  ": getfileinfo_ms=" + fixed(info * 1000.0, 1) + " bare_ms=" + fixed(bare * 1000.0, 1));
    }
    const double n = static_cast<double>(files.size());
    printLine("getfileinfo_calls_per_s: " + fixed(n / infoBest, 0));
    printLine("bare_open_calls_per_s: " + fixed(n / bareBest, 0));
    printLine("getfileinfo_vs_bare_ratio: " + fixed(infoBest / bareBest, 3) + "   target <= 1.2");
    return {};
}
