// The stream benchmark (tarvoxhost netbench URL --seconds N). It plays URL through the plug-in
// into the stand-in device draining in real time, as a player's output does, for N seconds of
// wall time after the play call, and then stops. Once the device's buffer is full the decode
// thread can only write as fast as the device plays, and between writes it waits in the
// source's idle(); so what is measured is decoding at the stream's own pace plus the cost of
// waiting for room and for bytes. There is no WAV file, no event log and no effects.
//
// It prints, one "name: value" line each:
//   url, seconds, output_device, stored_settings
//   ended                           "stopped after N s", or "end of stream" when the stream ended
//                                   first (a file shorter than N seconds)
//   timing                          how the times were taken (see below)
//   first_block_ms                  wall time from the play call to the first write of audio to
//                                   the output: connecting, the response headers, prebuffering
//                                   ("prebuf1" percent of "http_bsize") and the first block
//   wall_seconds                    from the play call to the moment the figures below were read
//   audio_seconds_played            the device's output time at that moment
//   decode_cpu_ms                   the decode thread's CPU time from its start to that moment
//   decode_cpu_ms_per_audio_min     decode_cpu_ms per minute of audio_seconds_played
//   decode_cpu_share_of_core_pct    decode_cpu_ms over wall_seconds, in percent of one core,
//                                   with the target
//   steady_cpu_share_of_core_pct    the same from the first write on: without connecting,
//                                   prebuffering and the start of the decoder
//   loop_passes_per_s               from the first write on, per second: canWrite calls (one per
//   writes_per_s                    pass of the decode loop), writes of audio, and the passes
//   idle_passes_per_s               that found no room and so called the source's idle() (the
//                                   calls of canWrite that no write followed)
//   sleep_1ms_wall_ms               what one Sleep(1) lasts on this system: the mean of 200 on
//                                   the main thread before the play
//
// Times are thread CPU times (kernel + user; Wine counts them in 10 ms steps, so a run of a
// minute resolves about 0.02% of a core). The decode thread's time is read from the main thread
// just before stop, through a handle that the decode thread opens on itself at its first write:
// Wine reports no times for a thread that has ended. When the stream ends first, it is read on
// the decode thread in the empty write that ends the stream, as the bench command does. Wall
// times come from the performance counter; the count of calls costs the decode thread an
// atomic increment per call.
#include "host/NetBenchmark.h"

#include "host/Clock.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "host/BenchSupport.h"
#include "util/WinHandle.h"

namespace {

constexpr unsigned kTickMs = 5;
constexpr int kSleepSamples = 200;
constexpr const char* kShareTarget = "target < 1%";

// What the decode thread has done up to one moment.
struct Reading {
    double cpuMs = -1.0;
    double seconds = 0.0;
    int outputMs = 0;
    uint64_t canWrites = 0;
    uint64_t writes = 0;
};

// The device's canWrite and write slots, wrapped. The slots are plain functions, so this state is
// process-wide; netbench plays one stream per process. The decode thread fills `first` and
// `thread` before it sets `wrote`, and `end` before it sets `ended`; the main thread reads them
// only after it has seen the flag.
struct NetProbe {
    int (*canWrite)() = nullptr;
    int (*write)(char*, int) = nullptr;
    int (*getOutputTime)() = nullptr;
    std::atomic<uint64_t> canWrites{0};
    std::atomic<uint64_t> writes{0};
    Reading first;
    HANDLE thread = nullptr;
    std::atomic<bool> wrote{false};
    Reading end;
    std::atomic<bool> ended{false};
};

NetProbe probe;

Reading readNow(HANDLE thread) {
    Reading reading;
    reading.cpuMs = threadCpuMs(thread);
    reading.seconds = secondsNow();
    reading.outputMs = probe.getOutputTime();
    reading.canWrites = probe.canWrites.load(std::memory_order_relaxed);
    reading.writes = probe.writes.load(std::memory_order_relaxed);
    return reading;
}

int probedCanWrite() noexcept {
    probe.canWrites.fetch_add(1, std::memory_order_relaxed);
    return probe.canWrite();
}

int probedWrite(char* buffer, int bytes) noexcept {
    const int result = probe.write(buffer, bytes);
    if (bytes > 0) {
        if (!probe.wrote.load(std::memory_order_relaxed)) {
            probe.first = readNow(GetCurrentThread());
            probe.thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentThreadId());
            probe.wrote.store(true, std::memory_order_release);
        }
        probe.writes.fetch_add(1, std::memory_order_relaxed);
    } else if (bytes == 0) {
        probe.end = readNow(GetCurrentThread());
        probe.ended.store(true, std::memory_order_release);
    }
    return result;
}

void wrapSlots(OutputPlugin& slots) {
    probe.canWrite = slots.canWrite;
    probe.write = slots.write;
    probe.getOutputTime = slots.getOutputTime;
    slots.canWrite = &probedCanWrite;
    slots.write = &probedWrite;
}

enum class NetEnd { Running, Deadline, EndOfStream, OutputFailed };

// The message loop of the play: it ends at the deadline, the end-of-stream message or an
// output failure.
class NetLoop final : public WindowHandler {
public:
    NetLoop(HostWindow& window, double deadline) : window_(window), deadline_(deadline) {}

    NetEnd end() const { return end_; }

private:
    void onPosted(UINT message, WPARAM wParam, LPARAM) override {
        if (message == kMsgEndOfStream) {
            finish(NetEnd::EndOfStream);
        } else if (message == WM_COMMAND && LOWORD(wParam) == kCmdOutputFailed) {
            finish(NetEnd::OutputFailed);
        }
    }
    void onTick() override {
        if (secondsNow() >= deadline_) {
            finish(NetEnd::Deadline);
        }
    }
    void finish(NetEnd how) {
        if (end_ == NetEnd::Running) {
            end_ = how;
            window_.quit();
        }
    }

    HostWindow& window_;
    double deadline_;
    NetEnd end_ = NetEnd::Running;
};

double meanSleepOneMs() {
    const double start = secondsNow();
    for (int i = 0; i < kSleepSamples; ++i) {
        Sleep(1);
    }
    return (secondsNow() - start) * 1000.0 / kSleepSamples;
}

std::string perSecond(uint64_t count, double seconds) {
    return seconds > 0.0 ? fixed(static_cast<double>(count) / seconds, 1) : std::string("n/a");
}

// CPU time over wall time, in percent of one core.
std::string shareOfCore(double cpuMs, double seconds) {
    return seconds > 0.0 ? fixed(cpuMs / (seconds * 1000.0) * 100.0, 2) : std::string("n/a");
}

}  // namespace

RunResult runNetBenchmark(PluginRecord& record, HostWindow& window, const Options& options) {
    if (!threadTimesReported()) {
        return {exitcode::kHostFailure, "this system reports no thread CPU times, which netbench measures"};
    }
    const double sleepMs = meanSleepOneMs();
    const OutputInterposer install(record, &wrapSlots);

    const double started = secondsNow();
    const int played = record.play(options.file.c_str());
    if (played == -1) {
        return {exitcode::kCannotOpen, "cannot open " + options.file + " (play returned -1)"};
    }
    if (played != 0) {
        return {exitcode::kPlayFailed, "play returned " + std::to_string(played) + " (output failed)"};
    }
    NetLoop loop(window, started + options.netBenchSeconds);
    const bool clean = window.run(loop, kTickMs);

    const bool wrote = probe.wrote.load(std::memory_order_acquire);
    const WinHandle thread(wrote ? probe.thread : nullptr);
    Reading last;
    if (loop.end() == NetEnd::Deadline && thread) {
        // Read while the thread still runs.
        last = readNow(thread.get());
    }
    record.stop();

    if (!clean) {
        return {exitcode::kHostFailure, "host failure: " + window.failure()};
    }
    if (loop.end() == NetEnd::OutputFailed) {
        return {exitcode::kOutputFailed, "output failed (WM_COMMAND 40047)"};
    }
    if (!wrote) {
        return {exitcode::kCannotOpen, loop.end() == NetEnd::EndOfStream
                                           ? "the stream ended before any audio reached the output"
                                           : "no audio reached the output within " +
                                                 std::to_string(options.netBenchSeconds) + " s"};
    }
    if (loop.end() == NetEnd::EndOfStream) {
        if (!probe.ended.load(std::memory_order_acquire)) {
            return {exitcode::kHostFailure,
                    "the stream ended without its empty write (a dropped stream that could not be reopened)"};
        }
        last = probe.end;
    } else if (!thread) {
        return {exitcode::kHostFailure, "the decode thread could not be opened for its times"};
    }
    if (last.cpuMs < 0.0 || probe.first.cpuMs < 0.0) {
        return {exitcode::kHostFailure, "no CPU time for the decode thread"};
    }

    const double wallSeconds = last.seconds - started;
    const double audioSeconds = last.outputMs / 1000.0;
    const double steadySeconds = last.seconds - probe.first.seconds;
    const uint64_t passes = last.canWrites - probe.first.canWrites;
    const uint64_t writes = last.writes - probe.first.writes;

    printLine("url: " + options.file);
    printLine("seconds: " + std::to_string(options.netBenchSeconds));
    printLine("output_device: drains in real time, buffer " + std::to_string(options.latencyMs) + " ms");
    printLine("stored_settings: " + storedSettingsText(options));
    printLine(loop.end() == NetEnd::Deadline ? "ended: stopped after " + std::to_string(options.netBenchSeconds) + " s"
                                             : "ended: end of stream after " + fixed(wallSeconds, 1) + " s");
    printLine("timing: decode thread CPU time (kernel + user, 10 ms steps under Wine) read just before stop "
              "through a handle the thread opened on itself at its first write (at the end of a stream: "
              "on the thread, in its empty write); wall times on the performance counter from just "
              "before the play call");
    printLine("first_block_ms: " + fixed((probe.first.seconds - started) * 1000.0, 1));
    printLine("wall_seconds: " + fixed(wallSeconds, 2));
    printLine("audio_seconds_played: " + fixed(audioSeconds, 2));
    printLine("decode_cpu_ms: " + fixed(last.cpuMs, 0));
    printLine("decode_cpu_ms_per_audio_min: " +
              (audioSeconds > 0.0 ? fixed(last.cpuMs / (audioSeconds / 60.0), 1) : std::string("n/a")));
    printLine("decode_cpu_share_of_core_pct: " + shareOfCore(last.cpuMs, wallSeconds) + "   " + kShareTarget);
    printLine("steady_cpu_share_of_core_pct: " + shareOfCore(last.cpuMs - probe.first.cpuMs, steadySeconds) +
              "   from the first write on");
    printLine("loop_passes_per_s: " + perSecond(passes, steadySeconds));
    printLine("writes_per_s: " + perSecond(writes, steadySeconds));
    printLine("idle_passes_per_s: " + perSecond(passes > writes ? passes - writes : 0, steadySeconds));
    printLine("sleep_1ms_wall_ms: " + fixed(sleepMs, 3));
    return {};
}
