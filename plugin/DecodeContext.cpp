#include "plugin/DecodeContext.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "plugin/GainMath.h"
#include "plugin/Playback.h"
#include "settings/Settings.h"
#include "source/Source.h"

namespace {

std::atomic<int32_t> outputOpen{0};
// The next bitrate report also tells the player the rate and the channel count.
uint8_t streamInfoPending = 0;
int32_t lastShownBitrate = 0;

// The first value of a comment, with the name's ASCII letters in either case.
const char* firstCommentValue(const CommentList& comments, const char* field) {
    const size_t length = std::strlen(field);
    for (int i = 0; i < comments.comments; ++i) {
        const char* comment = comments.user_comments[i];
        if (comment && _strnicmp(comment, field, length) == 0 && comment[length] == '=') return comment + length + 1;
    }
    return nullptr;
}

// The gain comments of a link, as the gain arithmetic asks for them.
struct GainComments {
    const CommentList* comments;
    Codec codec;
    char text[2][32];  // the R128 gains in the form of ReplayGain texts
};

const char* vorbisGainLookup(void* context, const char* field) {
    return firstCommentValue(*static_cast<GainComments*>(context)->comments, field);
}

// An Opus link stores its gains as R128_TRACK_GAIN and R128_ALBUM_GAIN: whole numbers of 1/256 dB
// that bring the track to -23 LUFS, on top of the header's output gain, which the decoder has
// applied already. With 5 dB more they bring it to the -18 LUFS of ReplayGain, and are then asked
// for as ReplayGain comments. A file with no R128 gains but ReplayGain comments (some taggers
// write those) is taken at its word. Opus has no peak comments: what the gain would push past
// full scale is the limiter's to catch.
const char* opusGainLookup(void* context, const char* field) {
    auto& gains = *static_cast<GainComments*>(context);
    const bool track = std::strcmp(field, "replaygain_track_gain") == 0;
    if (track || std::strcmp(field, "replaygain_album_gain") == 0) {
        const char* r128 = firstCommentValue(*gains.comments, track ? "R128_TRACK_GAIN" : "R128_ALBUM_GAIN");
        int q8 = 0;
        if (r128 && parseQ78Gain(r128, q8)) {
            char* text = gains.text[track ? 0 : 1];
            std::snprintf(text, sizeof gains.text[0], "%.8f", q8 / 256.0 + 5.0);
            return text;
        }
        if (firstCommentValue(*gains.comments, "R128_TRACK_GAIN") || firstCommentValue(*gains.comments, "R128_ALBUM_GAIN")) {
            // The other R128 gain stands in, as a ReplayGain album gain stands in for a track's.
            return nullptr;
        }
    }
    return firstCommentValue(*gains.comments, field);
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
    const double total = newSource->decoder->totalSeconds(-1);
    lengthMs = total <= 0 ? -1 : static_cast<int32_t>(total * 1000.0);
    opened = true;
}

void DecodeContext::setupFormat(Source* newSource) {
    source = newSource;
    computeGain();
    bitsPerSample = 8 * (settingBps.clamp(settingBps.value()) + 1);
    clipMin = -(1 << (bitsPerSample - 1));
    clipMax = (1 << (bitsPerSample - 1)) - 1;
    LinkInfo info;
    source->decoder->linkInfo(-1, info);
    sampleRate = info.rate;
    sourceChannels = info.channels;
    outChannels = sourceChannels;
    resetBlock();
    link = source->decoder->currentLink();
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
    GainComments gains{};
    CommentList comments;
    if (source) {
        comments = source->decoder->comments(-1);
        gains.comments = &comments;
        gains.codec = source->decoder->codec();
        if (gains.codec == Codec::Opus) settings.assumedPeak = 0.0f;
    }
    CommentLookup lookup = nullptr;
    if (source) lookup = gains.codec == Codec::Opus ? opusGainLookup : vorbisGainLookup;
    const GainResult result = ::computeGain(settings, lookup, &gains);
    gain = result.gain;
    replayGainDb = result.replayGainDb;
    preampAtGain = result.preampAtGain;
}

bool DecodeContext::decodeNextBlock() {
    formatChanged = false;
    const long n = source->decoder->read(pcm, 4096, Holes::PassOver);
    if (n <= 0) {
        remaining = 0;
        return false;
    }
    frameIndex = 0;

    const int currentLink = source->decoder->currentLink();
    if (currentLink == link) {
        if (settingPreamp.value() != preampAtGain) computeGain();
    } else {
        LinkInfo info;
        source->decoder->linkInfo(-1, info);
        if (info.rate != sampleRate || info.channels != sourceChannels) {
            const uint32_t oldChannels = outChannels;
            const uint32_t oldRate = sampleRate;
            dither.reset();
            sampleRate = info.rate;
            sourceChannels = info.channels;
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
