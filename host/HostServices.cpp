/*
 * Supplies the player's own functions in the plug-in record. install stores the static
 * ServiceSlots functions in the record, and each slot reaches the one live HostServices through
 * active_, which the constructor sets and the destructor clears. Every slot runs its body inside
 * guarded or guardedVoid, so any exception becomes an "error exception" event and a fallback value
 * instead of crossing back into the plug-in. Visualisation calls are logged, and visAddPcm blocks
 * are also appended raw to the --vis-out file that start opened. Effects calls are logged and, in
 * stretch mode, lengthened in place by stretchFrames.
 */
#include "host/HostServices.h"

#include <cstring>
#include <stdexcept>

#include "host/Guard.h"

namespace {

// The plug-in hands the visualisation whole blocks of this many frames.
constexpr int kVisFrames = 576;

}  // namespace

// The one instance the slots act on; null when none exists.
HostServices* HostServices::active_ = nullptr;

struct ServiceSlots {
    // Null when no instance exists, so a slot called then records nothing and only returns its
    // fallback.
    static EventLog* log() { return HostServices::active_ ? &HostServices::active_->log_ : nullptr; }

    // Throwing here turns a slot call without an instance into guarded's fallback rather than a
    // null dereference.
    static HostServices& services() {
        if (HostServices::active_ == nullptr) {
            throw std::logic_error("no host services");
        }
        return *HostServices::active_;
    }

    static void visInit(int latencyMs, int rate) {
        guardedVoid(log(), "visInit", [&] { services().log_.write(eventText("visinit", latencyMs, rate)); });
    }
    static void visDeinit() {
        guardedVoid(log(), "visDeinit", [] { services().log_.write("visdeinit"); });
    }
    static void visAddPcm(void* samples, int channels, int bits, int positionMs) {
        guardedVoid(log(), "visAddPcm", [&] { services().visAddPcm(samples, channels, bits, positionMs); });
    }
    // Unlike visAddPcm, the samples are ignored: vis2 data is only logged, never written to the
    // --vis-out file.
    static void vis2AddPcm(void*, int channels, int bits, int positionMs) {
        guardedVoid(log(), "vis2AddPcm", [&] {
            EventLog& log = services().log_;
            if (log.enabled()) {
                log.write(eventText("vis2", channels, bits, positionMs));
            }
        });
    }
    static void vis2SetInfo(int rate, int channels) {
        guardedVoid(log(), "vis2SetInfo", [&] { services().log_.write(eventText("vis2info", rate, channels)); });
    }
    // Any mode other than Off reports an active effect, which tells the plug-in to pass its blocks
    // to dspProcess.
    static int dspActive() {
        return guarded(log(), "dspActive", 0,
                       [] { return services().settings_.effects == EffectsMode::Off ? 0 : 1; });
    }
    // The fallback is the frame count passed in, so after an exception the plug-in keeps its block
    // at its original length.
    static int dspProcess(short* samples, int frames, int bits, int channels, int rate) {
        return guarded(log(), "dspProcess", frames,
                       [&] { return services().dspProcess(samples, frames, bits, channels, rate); });
    }
    static void setStreamInfo(int kbps, int rateKhz, int channels, int synched) {
        guardedVoid(log(), "setStreamInfo", [&] {
            // Stored atomically because lastBitrate may read it from another thread.
            services().lastKbps_ = kbps;
            services().log_.write(eventText("streaminfo", kbps, rateKhz, channels, synched));
        });
    }

    // Slots the plug-in never calls; a call means it reads the record wrongly.
    static int visGetMode() {
        // These slots return 0 and record an unexpected-call error for the summary.
        return guarded(log(), "visGetMode", 0, [] {
            services().log_.error("unexpected-call", "visGetMode");
            return 0;
        });
    }
    static void visAdd(void*, int, int) {
        guardedVoid(log(), "visAdd", [] { services().log_.error("unexpected-call", "visAdd"); });
    }
    static int vis2GetMode() {
        return guarded(log(), "vis2GetMode", 0, [] {
            services().log_.error("unexpected-call", "vis2GetMode");
            return 0;
        });
    }
    static void vis2Add(void*, int, int) {
        guardedVoid(log(), "vis2Add", [] { services().log_.error("unexpected-call", "vis2Add"); });
    }
};

HostServices::HostServices(const ServiceSettings& settings, EventLog& log) : settings_(settings), log_(log) {
    active_ = this;
}

HostServices::~HostServices() {
    active_ = nullptr;
}

bool HostServices::start(std::string& error) {
    if (settings_.visOutPath.empty()) {
        return true;
    }
    // Opened with "wb", so an existing file is truncated; without this call, visOut_ stays empty
    // and no vis data is kept.
    visOut_.reset(std::fopen(settings_.visOutPath.c_str(), "wb"));
    if (!visOut_) {
        error = "cannot create " + settings_.visOutPath;
        return false;
    }
    return true;
}

void HostServices::install(PluginRecord& record) {
    record.visInit = &ServiceSlots::visInit;
    record.visDeinit = &ServiceSlots::visDeinit;
    record.visAddPcm = &ServiceSlots::visAddPcm;
    record.visGetMode = &ServiceSlots::visGetMode;
    record.visAdd = &ServiceSlots::visAdd;
    record.vis2AddPcm = &ServiceSlots::vis2AddPcm;
    record.vis2GetMode = &ServiceSlots::vis2GetMode;
    record.vis2Add = &ServiceSlots::vis2Add;
    record.vis2SetInfo = &ServiceSlots::vis2SetInfo;
    record.dspActive = &ServiceSlots::dspActive;
    record.dspProcess = &ServiceSlots::dspProcess;
    record.setStreamInfo = &ServiceSlots::setStreamInfo;
}

void HostServices::visAddPcm(const void* samples, int channels, int bits, int positionMs) {
    if (log_.enabled()) {
        log_.write(eventText("vis", channels, bits, positionMs));
    }
    if (!visOut_ || samples == nullptr || channels <= 0 || bits <= 0) {
        return;
    }
    // Each call is taken as a whole block of kVisFrames frames with whole bytes per sample: 2
    // channels at 16 bits give 576 * 2 * 2 = 2304 bytes, and at 24 bits 576 * 2 * 3 = 3456.
    const std::size_t bytes = std::size_t(kVisFrames) * std::size_t(channels) * std::size_t((bits + 7) / 8);
    // Serialises the writes, so blocks handed in on different threads do not interleave in the
    // file.
    std::lock_guard<std::mutex> lock(visMutex_);
    std::fwrite(samples, 1, bytes, visOut_.get());
}

int HostServices::dspProcess(short* samples, int frames, int bits, int channels, int rate) {
    int result = frames;
    // Only stretch mode with a non-null block and positive sizes changes the data; in every other
    // case the plug-in gets its own frame count back.
    if (settings_.effects == EffectsMode::Stretch && samples != nullptr && frames > 0 && channels > 0 && bits > 0) {
        // The frame size is channels times whole bytes per sample, for example 2 * ((16 + 7) / 8)
        // = 4 bytes for 16-bit stereo.
        result = stretchFrames(reinterpret_cast<unsigned char*>(samples), frames, channels * ((bits + 7) / 8));
    }
    if (log_.enabled()) {
        log_.write(eventText("dsp", frames, bits, channels, rate, result));
    }
    return result;
}

// For 3 frames: i = 2 fills slots 5 and 4, i = 1 fills slots 3 and 2, and i = 0 fills slots 1 and
// 0. Slot 2i is never lower than i, so no frame below i is overwritten before it is read.
int stretchFrames(unsigned char* block, int frames, int frameBytes) {
    // From the last frame backwards, so that no frame is overwritten before it is copied.
    for (int i = frames - 1; i >= 0; --i) {
        const unsigned char* from = block + std::size_t(i) * std::size_t(frameBytes);
        unsigned char* to = block + std::size_t(2 * i) * std::size_t(frameBytes);
        std::memmove(to + frameBytes, from, std::size_t(frameBytes));
        // memmove because at i = 0 the source and destination are the same frame.
        std::memmove(to, from, std::size_t(frameBytes));
    }
    return frames * 2;
}
