#include "rgscan/LoudnessMeter.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <utility>

namespace {

int meterChannel(ChannelWeight weight) {
    switch (weight) {
    case ChannelWeight::Unused:
        return EBUR128_UNUSED;
    case ChannelWeight::Surround:
        return EBUR128_Mp110;
    case ChannelWeight::Front:
        break;
    }
    return EBUR128_Mp000;
}

// Frames interleaved per call of the meter: bounds the buffer whatever a caller hands in.
constexpr long kChunkFrames = 4096;

}  // namespace

struct LoudnessMeter::State {
    ebur128_state* meter = nullptr;
    ~State() {
        if (meter != nullptr) ebur128_destroy(&meter);
    }
};

std::vector<ChannelWeight> vorbisChannelWeights(int channels) {
    using W = ChannelWeight;
    switch (channels) {
    case 1:
    case 2:
    case 3:
        return std::vector<W>(static_cast<size_t>(channels), W::Front);
    case 4:  // front left, front right, rear left, rear right
        return {W::Front, W::Front, W::Surround, W::Surround};
    case 5:  // front left, centre, front right, rear left, rear right
        return {W::Front, W::Front, W::Front, W::Surround, W::Surround};
    case 6:  // 5.1: the five, then the low-frequency channel
        return {W::Front, W::Front, W::Front, W::Surround, W::Surround, W::Unused};
    case 7:  // 6.1: front three, side left and right, rear centre, low-frequency
        return {W::Front, W::Front, W::Front, W::Surround, W::Surround, W::Front, W::Unused};
    case 8:  // 7.1: front three, side left and right, rear left and right, low-frequency
        return {W::Front, W::Front, W::Front, W::Surround, W::Surround, W::Front, W::Front, W::Unused};
    default:
        return std::vector<W>(static_cast<size_t>(channels > 0 ? channels : 0), W::Front);
    }
}

LoudnessMeter::LoudnessMeter(int channels, long rate) : LoudnessMeter(vorbisChannelWeights(channels), rate) {}

LoudnessMeter::LoudnessMeter(const std::vector<ChannelWeight>& weights, long rate)
    : state_(new (std::nothrow) State), channels_(static_cast<int>(weights.size())) {
    if (!state_ || weights.empty() || rate <= 0) return;
    state_->meter = ebur128_init(static_cast<unsigned>(weights.size()), static_cast<unsigned long>(rate), EBUR128_MODE_I);
    if (state_->meter == nullptr) return;
    for (size_t i = 0; i < weights.size(); ++i) {
        ebur128_set_channel(state_->meter, static_cast<unsigned>(i), meterChannel(weights[i]));
    }
}

LoudnessMeter::~LoudnessMeter() = default;

bool LoudnessMeter::ok() const { return state_ && state_->meter != nullptr; }

bool LoudnessMeter::add(const float* const* planes, long frames) {
    if (!ok()) return false;
    const size_t channels = static_cast<size_t>(channels_);
    try {
        if (interleaved_.size() < channels * kChunkFrames) interleaved_.resize(channels * kChunkFrames);
    } catch (...) {
        return false;
    }
    float peak = static_cast<float>(peak_);
    for (long start = 0; start < frames; start += kChunkFrames) {
        const long count = frames - start < kChunkFrames ? frames - start : kChunkFrames;
        for (size_t c = 0; c < channels; ++c) {
            const float* in = planes[c] + start;
            float* out = interleaved_.data() + c;
            for (long i = 0; i < count; ++i) {
                const float v = in[i];
                const float magnitude = std::fabs(v);
                if (magnitude > peak) peak = magnitude;
                out[static_cast<size_t>(i) * channels] = v;
            }
        }
        if (ebur128_add_frames_float(state_->meter, interleaved_.data(), static_cast<size_t>(count)) != EBUR128_SUCCESS) {
            // Out of memory for the block list: nothing this meter says can be trusted now.
            state_.reset();
            return false;
        }
    }
    peak_ = peak;
    return true;
}

double LoudnessMeter::loudness() const {
    double value = -std::numeric_limits<double>::infinity();
    if (!ok() || ebur128_loudness_global(state_->meter, &value) != EBUR128_SUCCESS) {
        return -std::numeric_limits<double>::infinity();
    }
    return value;
}

double LoudnessMeter::loudnessOf(const std::vector<const LoudnessMeter*>& meters) {
    std::vector<ebur128_state*> states;
    for (const LoudnessMeter* meter : meters) {
        if (meter != nullptr && meter->ok()) states.push_back(meter->state_->meter);
    }
    double value = -std::numeric_limits<double>::infinity();
    if (states.empty() || ebur128_loudness_global_multiple(states.data(), states.size(), &value) != EBUR128_SUCCESS) {
        return -std::numeric_limits<double>::infinity();
    }
    return value;
}

std::string formatGainTag(double gainDb) {
    char text[64];
    // Rounded first, so that a gain of -0.004 dB reads "+0.00 dB" rather than "-0.00 dB".
    double rounded = std::round(gainDb * 100.0) / 100.0;
    if (rounded == 0.0) rounded = 0.0;
    std::snprintf(text, sizeof text, "%+.2f dB", rounded);
    return text;
}

std::string formatPeakTag(double peak) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", peak);
    return text;
}

namespace {

// Whether the comment's name starts with `prefix` (upper-case ASCII), in any letter case; the
// length of the prefix when it does, else 0.
size_t startsWithName(const std::string& comment, const char* prefix) {
    size_t i = 0;
    for (; prefix[i] != 0; ++i) {
        if (i >= comment.size()) return 0;
        char c = comment[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != prefix[i] || c == '=') return 0;
    }
    return i;
}

// Whether comment names the field `field` (upper-case ASCII), in any letter case.
bool namesField(const std::string& comment, const char* field) {
    const size_t length = startsWithName(comment, field);
    return length > 0 && length < comment.size() && comment[length] == '=';
}

// Whether the comment is a ReplayGain one (its name starts with "REPLAYGAIN_"), in any case.
bool isReplayGainComment(const std::string& comment) {
    const size_t length = startsWithName(comment, "REPLAYGAIN_");
    return length > 0 && comment.find('=', length) != std::string::npos;
}

// The comments without those `drop` picks, then `tags` as NAME=text.
std::vector<std::string> replacedTags(const std::vector<std::string>& comments,
                                      const std::vector<std::pair<const char*, std::string>>& tags,
                                      bool (*drop)(const std::string&)) {
    std::vector<std::string> result;
    for (const std::string& comment : comments) {
        bool replaced = drop != nullptr && drop(comment);
        for (const auto& tag : tags) replaced = replaced || namesField(comment, tag.first);
        if (!replaced) result.push_back(comment);
    }
    for (const auto& tag : tags) result.push_back(std::string(tag.first) + "=" + tag.second);
    return result;
}

}  // namespace

std::vector<std::string> withReplayGainTags(const std::vector<std::string>& comments, const ReplayGainValues& values) {
    std::vector<std::pair<const char*, std::string>> tags = {
        {"REPLAYGAIN_TRACK_GAIN", formatGainTag(values.trackGain)},
        {"REPLAYGAIN_TRACK_PEAK", formatPeakTag(values.trackPeak)},
    };
    if (values.hasAlbum) {
        tags.emplace_back("REPLAYGAIN_ALBUM_GAIN", formatGainTag(values.albumGain));
        tags.emplace_back("REPLAYGAIN_ALBUM_PEAK", formatPeakTag(values.albumPeak));
    }
    return replacedTags(comments, tags, nullptr);
}

std::string formatR128Tag(double gainDb) {
    const double units = std::round((gainDb + kR128ReferenceLoudness - kReferenceLoudness) * 256.0);
    return std::to_string(static_cast<int>(std::clamp(units, -32768.0, 32767.0)));
}

std::vector<std::string> withR128Tags(const std::vector<std::string>& comments, const ReplayGainValues& values) {
    std::vector<std::pair<const char*, std::string>> tags = {{"R128_TRACK_GAIN", formatR128Tag(values.trackGain)}};
    if (values.hasAlbum) tags.emplace_back("R128_ALBUM_GAIN", formatR128Tag(values.albumGain));
    return replacedTags(comments, tags, isReplayGainComment);
}
