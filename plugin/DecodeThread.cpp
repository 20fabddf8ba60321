// The decode thread: serves seeks, waits for room in the output, decodes and converts blocks,
// feeds the visualisation and effects functions, writes to the output, and follows chained
// streams whose links change format. It tells the player about events only by posted messages.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "net/TimeLimits.h"
#include "plugin/DecodeContext.h"
#include "plugin/FileReplacement.h"
#include "plugin/Playback.h"
#include "settings/Settings.h"
#include "source/Source.h"

namespace {

void postTitleRefresh() {
    postToHost(WM_USER, 0, kTitleRefreshParam);
}

// Whether the player is stopping playback. A failure is not reported while it is: the player
// would act on the message (and move on to the next item) in the middle of its own stop. A short
// grace period catches a stop that is already on its way, since a stop that aborts the source is
// often what made the failing step fail.
bool stopIsUnderWay() {
    for (int i = 0; i < 4 && !stopRequested; ++i) Sleep(50);
    return stopRequested != 0;
}

// How a pass of the loop ends when it does not simply go on.
enum class Outcome { Continue, Finish, Cleanup };

// The format a block was converted in.
struct BlockFormat {
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t blockBytes = 0;
};

class DecodeThread {
public:
    explicit DecodeThread(DecodeContext& context) : context_(context) {}

    void run();

private:
    Outcome pass();
    void serveSeek();
    // Fills the block from the decoder; sets filled_. Returns Finish or Cleanup when the thread
    // has to end, Continue otherwise.
    Outcome fillBlock();
    Outcome changeFormat();
    void measureBitrate();
    void showLinkNotice();
    void writeBlock();
    Outcome reconnect();
    void allocateBuffers();
    // Serves a waiting replacement of the playing file; false when the file could not be
    // reopened and the thread has to end.
    bool serveReplacement();

    // Waits ms, polling the stop flag every millisecond; false when a stop came.
    bool pauseFor(uint32_t ms);

    DecodeContext& context_;
    // Twice a block, so that effects which lengthen a block have room.
    std::unique_ptr<unsigned char[]> block_;
    // The upper 16 bits of each sample, for a visualisation that takes at most 16 bits.
    std::unique_ptr<int16_t[]> visBlock_;
    uint32_t filled_ = 0;
    // The last block of a link is written after the decoder has moved on to the next link, whose
    // format the context already holds; the block is still described in its own.
    BlockFormat fillFormat_;
    ReconnectPlan plan_{0};
    // The status line of the try under way; the source shows it while it connects.
    char tryText_[64] = {};
    int32_t seekBaseMs_ = 0;
    int64_t samplesSinceBase_ = 0;
    bool draining_ = false;
    bool reconnectable_ = false;
    int64_t weightedSum_ = 0;
    int32_t measuredBytes_ = 0;
    int32_t blockCounter_ = 0;
    // Notices of links passed over that the status line has shown, of the current decoder.
    int noticesShown_ = 0;
};

void DecodeThread::allocateBuffers() {
    block_.reset(new unsigned char[2 * static_cast<size_t>(context_.blockBytes())]);
    visBlock_.reset(context_.bitsPerSample > 16 ? new int16_t[static_cast<size_t>(context_.outChannels) * kBlockFrames]
                                                : nullptr);
}

void DecodeThread::run() {
    plan_ = ReconnectPlan(settingRetries.clamp(settingRetries.value()));
    decodePositionMs = 0;

    const int opened = context_.openContext();
    if (opened != 0) {
        if (!stopIsUnderWay()) {
            if (opened == 2) {
                postToHost(kMsgEndOfStream, 0, 0);
            } else {
                postToHost(WM_COMMAND, kCmdOutputFailed, 0);
            }
        }
        return;
    }

    currentSource.load()->startPlayback();
    allocateBuffers();
    currentSource.load()->isStream();
    reconnectable_ = currentSource.load()->canReconnect();

    setDecodeThreadServing(true);
    Outcome outcome;
    do {
        outcome = pass();
    } while (outcome == Outcome::Continue);

    if (outcome == Outcome::Finish) context_.releaseSource();
    // A replacement asked for while the last audio drained is made now, with no source open.
    if (replacementIsPending()) performReplacement(-1);
    setDecodeThreadServing(false);
}

bool DecodeThread::serveReplacement() {
    // The decoder has handed out samples that are not converted yet: the new file continues
    // from the first of them.
    const int64_t position =
        context_.source->decoder->pcmTell() - (context_.outChannels ? context_.remaining / context_.outChannels : 0);
    performReplacement(position);
    context_.source = currentSource.load();
    if (!context_.source) return false;
    // The samples of the old decoder are gone with it; the dither goes on undisturbed.
    context_.pcm = nullptr;
    context_.remaining = 0;
    context_.frameIndex = 0;
    return true;
}

Outcome DecodeThread::pass() {
    if (stopRequested) return Outcome::Finish;
    if (!currentSource.load()) return Outcome::Cleanup;
    if (paused && replacementIsPending() && !serveReplacement()) return Outcome::Cleanup;

    serveSeek();

    OutputPlugin* out = pluginRecord.outputPlugin;
    if (draining_) {
        if (out->isPlaying()) {
            Sleep(10);
            return Outcome::Continue;
        }
        postToHost(kMsgEndOfStream, 0, 0);
        return Outcome::Finish;
    }

    const bool effects = pluginRecord.dspActive() != 0;
    const uint32_t need = context_.blockBytes() * (effects ? 2 : 1);
    // An output plug-in may answer with a negative count; it then has no room at all.
    const int room = out->canWrite();
    if (room < 0 || static_cast<uint32_t>(room) < need) {
        currentSource.load()->idle();
        return Outcome::Continue;
    }

    const Outcome filled = fillBlock();
    if (filled != Outcome::Continue) return filled;
    if (stopRequested) return Outcome::Finish;
    if (!currentSource.load()) return Outcome::Cleanup;

    if (filled_ == 0) {
        if (reconnectable_ && plan_.dropped(decodePositionMs)) return reconnect();
        out->write(reinterpret_cast<char*>(block_.get()), 0);
        draining_ = true;
        return Outcome::Continue;
    }
    writeBlock();
    return stopRequested ? Outcome::Finish : Outcome::Continue;
}

void DecodeThread::serveSeek() {
    const int32_t target = pendingSeekMs.exchange(-1);
    if (target == -1) return;
    Source* source = currentSource.load();
    source->rebufferOnUnderrun = 0;
    const int linkBefore = source->decoder->currentLink();
    const int result = context_.seekTo(target * 0.001);
    if (source->decoder->currentLink() != linkBefore) postTitleRefresh();
    // A failed seek is dropped: playback goes on from where the decoder stands.
    if (result != 0) return;
    decodePositionMs = target;
    seekBaseMs_ = target;
    pluginRecord.outputPlugin->flush(target);
    samplesSinceBase_ = 0;
    draining_ = false;
    source->startPlayback();
}

Outcome DecodeThread::changeFormat() {
    OutputPlugin* out = pluginRecord.outputPlugin;
    if (stopRequested) return Outcome::Finish;
    // The last link's audio plays out before the output is reopened in the new format.
    while (out->isPlaying()) {
        if (stopRequested) return Outcome::Finish;
        // Paused here, the output never drains: a writer waiting for the file is served now.
        if (paused && replacementIsPending() && !serveReplacement()) return Outcome::Cleanup;
        Sleep(1);
    }
    closeOutput();
    if (!openOutput(context_)) {
        postToHost(WM_COMMAND, kCmdOutputFailed, 0);
        stopRequested = 1;
        return Outcome::Finish;
    }
    allocateBuffers();
    context_.formatChanged = false;
    // The new link's frames count at its own rate, from where the last link ended.
    seekBaseMs_ = decodePositionMs;
    samplesSinceBase_ = 0;
    return Outcome::Continue;
}

Outcome DecodeThread::fillBlock() {
    filled_ = 0;
    for (;;) {
        if (context_.formatChanged) {
            if (filled_ > 0) break;
            const Outcome changed = changeFormat();
            if (changed != Outcome::Continue) return changed;
        }
        const uint32_t blockBytes = context_.blockBytes();
        fillFormat_ = {context_.outChannels, context_.sampleRate, blockBytes};
        filled_ += context_.convert(blockBytes - filled_, block_.get() + filled_);
        if (filled_ >= blockBytes) break;

        if (replacementIsPending() && !serveReplacement()) return Outcome::Cleanup;
        const int linkBefore = context_.source->decoder->currentLink();
        const bool decoded = context_.decodeNextBlock();
        showLinkNotice();
        if (!decoded) break;
        if (stopRequested) return Outcome::Finish;
        if (context_.source->decoder->currentLink() != linkBefore) postTitleRefresh();
        measureBitrate();
    }
    return Outcome::Continue;
}

void DecodeThread::showLinkNotice() {
    Decoder& decoder = *context_.source->decoder;
    const int notices = decoder.linkNotices();
    // A reconnection brings a decoder of its own, which counts from 0 again.
    const bool fresh = notices > noticesShown_;
    noticesShown_ = notices;
    if (fresh) setStatusText(decoder.lastLinkNotice().c_str());
}

void DecodeThread::measureBitrate() {
    const long kbps = context_.source->decoder->instantBitrate();
    if (kbps > 0) {
        const int32_t bytes = static_cast<int32_t>(context_.bitsPerSample / 8) * context_.remaining;
        measuredBytes_ += bytes;
        weightedSum_ += static_cast<int64_t>(kbps) * bytes;
    }
    if (!streamInfoIsPending()) {
        ++blockCounter_;
        if (blockCounter_ % 200 != 0 || measuredBytes_ == 0) return;
    }
    const int value = measuredBytes_ != 0
                          ? static_cast<int>(weightedSum_ / (static_cast<int64_t>(measuredBytes_) * 1000))
                          : context_.source->currentBitrate();
    context_.showBitrate(value);
    weightedSum_ = 0;
    measuredBytes_ = 0;
}

void DecodeThread::writeBlock() {
    const uint32_t blockBytes = fillFormat_.blockBytes;
    const uint32_t bits = context_.bitsPerSample;
    const uint32_t channels = fillFormat_.channels;
    const uint32_t sampleRate = fillFormat_.sampleRate;
    unsigned char* block = block_.get();
    // Only the visualisation sees the padding: the output gets the block's real length.
    if (filled_ < blockBytes) std::memset(block + filled_, bits == 8 ? 128 : 0, blockBytes - filled_);

    void* visData = block;
    int visBits = static_cast<int>(bits);
    if (bits > 16) {
        const uint32_t bytesPerSample = bits / 8;
        const uint32_t samples = channels * kBlockFrames;
        for (uint32_t i = 0; i < samples; ++i) {
            const unsigned char* top = block + (i + 1) * bytesPerSample - 2;
            visBlock_[i] = static_cast<int16_t>(top[0] | (top[1] << 8));
        }
        visData = visBlock_.get();
        visBits = 16;
    }
    pluginRecord.visAddPcm(visData, static_cast<int>(channels), visBits, decodePositionMs);
    pluginRecord.vis2AddPcm(visData, static_cast<int>(channels), visBits, decodePositionMs);

    uint32_t bytes = filled_;
    if (pluginRecord.dspActive()) {
        int frames = static_cast<int>(bytes * 8 / (channels * bits));
        frames = pluginRecord.dspProcess(reinterpret_cast<short*>(block), frames, static_cast<int>(bits),
                                         static_cast<int>(channels), static_cast<int>(sampleRate));
        // An effect may lengthen a block up to twice; never let it claim more than the buffer.
        const uint32_t maxFrames = 2 * kBlockFrames;
        if (frames < 0) frames = 0;
        if (static_cast<uint32_t>(frames) > maxFrames) frames = static_cast<int>(maxFrames);
        bytes = static_cast<uint32_t>(frames) * bits * channels / 8;
    }
    if (stopRequested) return;
    pluginRecord.outputPlugin->write(reinterpret_cast<char*>(block), static_cast<int>(bytes));
    samplesSinceBase_ += bytes * 8 / (bits * channels);
    const int64_t sinceBaseMs = (1000 * samplesSinceBase_ + sampleRate / 2) / sampleRate;
    decodePositionMs = static_cast<int32_t>(seekBaseMs_ + sinceBaseMs);
}

bool DecodeThread::pauseFor(uint32_t ms) {
    const DWORD start = GetTickCount();
    while (!stopRequested && GetTickCount() - start < ms) Sleep(1);
    return !stopRequested;
}

Outcome DecodeThread::reconnect() {
    // A live stream dropped. The output stays open and goes on playing what it holds, so that
    // the listener hears no more of a gap than the outage itself and the position counts on.
    // A server that is not back yet is asked again after a pause growing with each try, for as
    // long as tries are left (net/TimeLimits.h says how they are counted); then playback ends
    // as a stream does, so that the player moves on.
    context_.releaseSource();
    context_.resetBlock();
    context_.opened = false;
    while (plan_.nextTry()) {
        const uint32_t pauseMs = plan_.pauseBeforeTryMs();
        if (pauseMs > 0) {
            char waiting[64];
            std::snprintf(waiting, sizeof waiting, "reconnecting (%d of %d) in %u s...",
                          static_cast<int>(plan_.tryNumber()), static_cast<int>(plan_.tries()),
                          static_cast<unsigned>(pauseMs / 1000));
            setStatusText(waiting);
            if (!pauseFor(pauseMs)) return Outcome::Cleanup;
        }
        std::snprintf(tryText_, sizeof tryText_, "reconnecting (%d of %d)...", static_cast<int>(plan_.tryNumber()),
                      static_cast<int>(plan_.tries()));
        if (context_.reopenSource(tryText_) == 0) {
            plan_.reconnected(decodePositionMs);
            // A new format is served by fillBlock as at a link of another format: the old
            // audio plays out, then the output is reopened.
            currentSource.load()->startPlayback();
            return Outcome::Continue;
        }
        if (stopRequested) return Outcome::Cleanup;
    }
    // No try is left. As at the end of any stream, the output is told with an empty write and
    // what it still holds plays out before the end is reported; the status line keeps the last
    // try's reason.
    OutputPlugin* out = pluginRecord.outputPlugin;
    out->write(reinterpret_cast<char*>(block_.get()), 0);
    while (!stopRequested && out->isPlaying()) Sleep(1);
    if (!stopIsUnderWay()) postToHost(kMsgEndOfStream, 0, 0);
    return Outcome::Cleanup;
}

}  // namespace

int decodeThreadMain(DecodeContext* context) {
    // Nothing may leave the thread procedure; a failure here (out of memory) ends playback as
    // if the stream had ended, so the player moves on, unless the player is stopping it anyway.
    try {
        DecodeThread thread(*context);
        thread.run();
    } catch (...) {
        context->releaseSource();
        if (!stopIsUnderWay()) postToHost(kMsgEndOfStream, 0, 0);
    }
    delete context;
    return 0;
}
