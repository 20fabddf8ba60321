#include "plugin/DecodeContext.h"

#include <windows.h>


#include "plugin/GainMath.h"
#include "plugin/Playback.h"
#include "settings/Settings.h"
#include "source/Source.h"

namespace {

std::atomic<int32_t> outputOpen{0};
// The next bitrate report also tells the player the rate and the channel count.
uint8_t streamInfoPending = 0;
int32_t lastShownBitrate = 0;

const char* firstCommentValue(void* comments, const char* field) {
    return vorbis_comment_query(static_cast<vorbis_comment*>(comments), field, 0);
}

}  // namespace

int DecodeContext::openContext() {
    if (opened) return 0;
    lastShownBitrate = 0;
    TextBuffer name;
    {
        PlaybackLockGuard lock;
        name.assign(currentFileName.data());
    }
    Source* newSource = openSource(name.data(), OpenPurpose::Playback, playbackHooks());
    if (!newSource) return 2;
    setupFormat(newSource);
    if (!openOutput(*this)) {
        delete newSource;
        source = nullptr;
        return 1;
    }
    publishSource(newSource);
    return 0;
}

int DecodeContext::reopenSource(const char* connectingText) {
    TextBuffer name;
    {
        PlaybackLockGuard lock;
        name.assign(currentFileName.data());
    }
    PlaybackHooks hooks = playbackHooks();
    hooks.connectingText = connectingText;
    Source* newSource = openSource(name.data(), OpenPurpose::Playback, hooks);
    if (!newSource) return 2;
    const uint32_t oldRate = sampleRate;
    const uint32_t oldChannels = outChannels;
    const uint32_t oldBits = bitsPerSample;
    setupFormat(newSource);
    publishSource(newSource);
    // The decode thread reopens the output as at a chained link of another format.
    formatChanged = sampleRate != oldRate || outChannels != oldChannels || bitsPerSample != oldBits;
    return 0;
}

void DecodeContext::publishSource(Source* newSource) {
    {
        PlaybackLockGuard lock;
        currentSource = newSource;
    }
    showBitrate(newSource->currentBitrate());
    const double total = ov_time_total(&newSource->decoder, -1);
    lengthMs = (total == OV_EINVAL || total <= 0) ? -1 : static_cast<int32_t>(total * 1000.0);
    opened = true;
}

void DecodeContext::setupFormat(Source* newSource) {
    source = newSource;
    computeGain();
    bitsPerSample = 8 * (settingBps.clamp(settingBps.value()) + 1);
    clipMin = -(1 << (bitsPerSample - 1));
    clipMax = (1 << (bitsPerSample - 1)) - 1;
    const vorbis_info* info = ov_info(&source->decoder, -1);
    sampleRate = static_cast<uint32_t>(info->rate);
    sourceChannels = static_cast<uint32_t>(info->channels);
    outChannels = sourceChannels;
    resetBlock();
    link = source->decoder.current_link;
    applyChannelMode();
}

void DecodeContext::resetBlock() {
    pcm = nullptr;
    remaining = 0;
    frameIndex = 0;
    dither.reset();
}

void DecodeContext::applyChannelMode() {
    const int mode = settingMc6Downmix.value();
    outChannels = outputChannelsFor(sourceChannels, mode, settingMono.value() != 0);
    mix = chooseMix(sourceChannels, outChannels, mode, settingMc6Map.value());
}

void DecodeContext::computeGain() {
    GainSettings settings;
    settings.rg = settingRg.value();
    settings.rgMode = settingRgMode.value();
    settings.preamp = settingPreamp.value();
    settings.preampRg = settingPreampRg.value();
    settings.rgNoclip = settingRgNoclip.value();
    vorbis_comment* comments = source ? ov_comment(&source->decoder, -1) : nullptr;
    const GainResult result = ::computeGain(settings, comments ? firstCommentValue : nullptr, comments);
    gain = result.gain;
    replayGainDb = result.replayGainDb;
    preampAtGain = result.preampAtGain;
}

bool DecodeContext::decodeNextBlock() {
    formatChanged = false;
    long n;
    do {
        n = ov_read_float(&source->decoder, &pcm, 4096, nullptr);
    } while (n == OV_HOLE);
    if (n <= 0) {
        remaining = 0;
        return false;
    }
    frameIndex = 0;

    const int currentLink = source->decoder.current_link;
    if (currentLink == link) {
        if (settingPreamp.value() != preampAtGain) computeGain();
    } else {
        const vorbis_info* info = ov_info(&source->decoder, -1);
        if (static_cast<uint32_t>(info->rate) != sampleRate ||
            static_cast<uint32_t>(info->channels) != sourceChannels) {
            const uint32_t oldChannels = outChannels;
            const uint32_t oldRate = sampleRate;
            dither.reset();
            sampleRate = static_cast<uint32_t>(info->rate);
            sourceChannels = static_cast<uint32_t>(info->channels);
            outChannels = sourceChannels;
            applyChannelMode();
            formatChanged = outChannels != oldChannels || sampleRate != oldRate;
        }
        computeGain();
        link = currentLink;
    }
    remaining = static_cast<int32_t>(n * outChannels);
    return true;
}

int DecodeContext::seekTo(double seconds) {
    resetBlock();
    return source->timeSeek(seconds);
}

void DecodeContext::showBitrate(int measuredKbps) {
    const int value = settingAbr.value() ? source->currentBitrate() : measuredKbps;
    if ((value == 0 || value == lastShownBitrate) && !streamInfoPending) return;
    lastShownBitrate = value;
    if (streamInfoPending) {
        pluginRecord.setStreamInfo(value, static_cast<int>(sampleRate / 1000), static_cast<int>(outChannels), 1);
        streamInfoPending = 0;
    } else {
        pluginRecord.setStreamInfo(value, -1, -1, 1);
    }
}

void DecodeContext::releaseSource() {
    Source* old;
    {
        PlaybackLockGuard lock;
        old = currentSource.exchange(nullptr);
    }
    delete old;
    source = nullptr;
}

bool streamInfoIsPending() {
    return streamInfoPending != 0;
}

bool openOutput(DecodeContext& context) {
    OutputPlugin* out = pluginRecord.outputPlugin;
    const int latency = out->open(static_cast<int>(context.sampleRate), static_cast<int>(context.outChannels),
                                  static_cast<int>(context.bitsPerSample), -1, -1);
    if (latency < 0) return false;
    out->setVolume(-666);
    out->setPan(savedPan);
    pluginRecord.visInit(latency, static_cast<int>(context.sampleRate));
    pluginRecord.vis2SetInfo(static_cast<int>(context.sampleRate), static_cast<int>(context.outChannels));
    outputOpen = 1;
    streamInfoPending = 1;
    return true;
}

void closeOutput() {
    if (!outputOpen) return;
    pluginRecord.outputPlugin->close();
    pluginRecord.visDeinit();
    outputOpen = 0;
}
