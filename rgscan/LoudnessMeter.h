// The loudness side of the ReplayGain scanner: one meter per track, fed the decoder's float
// samples, measuring integrated loudness (K-weighted, 400 ms blocks, absolute and relative
// gating) and the largest sample value; the gains and tag texts computed from them. No Windows
// header: it is built and tested natively too.
#pragma once

#include <memory>
#include <string>
#include <vector>

// ReplayGain 2.0 aims every track at this loudness.
constexpr double kReferenceLoudness = -18.0;

// How one channel counts in the sum of channel powers.
enum class ChannelWeight {
    Unused,    // not counted (the low-frequency channel)
    Front,     // 1.0: left, right, centre, rear centre, rear left and right beyond 120 degrees
    Surround,  // 1.41 (+1.5 dB): channels between 60 and 120 degrees off centre
};

// The weights of the channels of a stream in Vorbis channel order. One to eight channels have
// defined positions (the 7- and 8-channel side channels are the surround pair; the 8-channel
// rear pair sits behind them); beyond eight every channel counts as a front one.
std::vector<ChannelWeight> vorbisChannelWeights(int channels);

class LoudnessMeter {
public:
    // A meter for a track of `channels` channels (Vorbis order) at `rate` Hz.
    LoudnessMeter(int channels, long rate);
    // A meter whose channels have the weights given, in order.
    LoudnessMeter(const std::vector<ChannelWeight>& weights, long rate);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    // False when the meter could not be made (no memory, a rate or channel count out of range);
    // such a meter takes samples and measures nothing.
    bool ok() const;
    int channels() const { return channels_; }

    // Takes `frames` frames of planar samples, one array per channel, as vorbisfile hands them.
    // False when the meter failed (out of memory); it measures nothing from then on.
    bool add(const float* const* planes, long frames);

    // Integrated loudness in LUFS; minus infinity when no block passed the gates (silence).
    double loudness() const;
    // The largest absolute sample value taken; may exceed 1.0.
    double peak() const { return peak_; }

    // The loudness of several tracks measured as one: the gates run over all their blocks
    // together. Minus infinity when none of them has a block that passes.
    static double loudnessOf(const std::vector<const LoudnessMeter*>& meters);

private:
    struct State;
    std::unique_ptr<State> state_;
    std::vector<float> interleaved_;
    int channels_ = 0;
    double peak_ = 0.0;
};

// The gain that brings a loudness to the reference level, in dB.
inline double replayGainFor(double loudness) { return kReferenceLoudness - loudness; }

// The values of the ReplayGain tags as they are written: "-6.52 dB" (a sign on positive gains
// too, two decimals, never "-0.00") and "0.912345" (six decimals).
std::string formatGainTag(double gainDb);
std::string formatPeakTag(double peak);

// What a scan gives one track to write.
struct ReplayGainValues {
    double trackGain = 0.0;
    double trackPeak = 0.0;
    bool hasAlbum = false;  // a track-only scan leaves album tags as they are
    double albumGain = 0.0;
    double albumPeak = 0.0;
};

// The comments of a link with its ReplayGain tags replaced: comments of the names written
// (any letter case) are dropped, every other comment keeps its place and bytes, and the new
// tags follow them.
std::vector<std::string> withReplayGainTags(const std::vector<std::string>& comments, const ReplayGainValues& values);

// Opus files carry their gains as RFC 7845 has them: R128_TRACK_GAIN and R128_ALBUM_GAIN, each a
// whole number of 1/256 dB (Q7.8) that brings the track to this loudness on top of the output
// gain in the file's header (which stays as it is). There is no peak tag.
constexpr double kR128ReferenceLoudness = -23.0;

// The R128 text of a gain given at the player's reference: the same track aimed at -23 LUFS
// rather than -18 needs 5 dB less; in 1/256 dB, rounded, within the field's 16 bits ("-3079").
std::string formatR128Tag(double gainDb);

// The comments of an Opus link with its R128 tags replaced, as formatR128Tag writes them:
// R128_TRACK_GAIN, and R128_ALBUM_GAIN for an album (a track-only scan leaves it as it is). Every
// REPLAYGAIN_ comment goes, since RFC 7845 asks that an Opus file not carry both kinds; every
// other comment keeps its place and bytes, and the new tags follow them.
std::vector<std::string> withR128Tags(const std::vector<std::string>& comments, const ReplayGainValues& values);
