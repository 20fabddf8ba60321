#include "rgscan/LoudnessMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// `seconds` of a 1 kHz sine of the given amplitude on the channels marked in `on`, silence on
// the others, fed to the meter in blocks of 1000 frames.
void feedSine(LoudnessMeter& meter, const std::vector<bool>& on, long rate, double seconds, double amplitude) {
    const long frames = static_cast<long>(seconds * static_cast<double>(rate));
    std::vector<std::vector<float>> planes(on.size(), std::vector<float>(1000));
    std::vector<const float*> pointers;
    for (const auto& plane : planes) pointers.push_back(plane.data());
    for (long start = 0; start < frames; start += 1000) {
        const long count = frames - start < 1000 ? frames - start : 1000;
        for (size_t c = 0; c < on.size(); ++c) {
            for (long i = 0; i < count; ++i) {
                const double t = static_cast<double>(start + i) / static_cast<double>(rate);
                planes[c][static_cast<size_t>(i)] = on[c] ? static_cast<float>(amplitude * std::sin(2 * kPi * 1000 * t)) : 0.0f;
            }
        }
        ASSERT_TRUE(meter.add(pointers.data(), count));
    }
}

double amplitudeOf(double dbfs) { return std::pow(10.0, dbfs / 20.0); }

// The reference case of loudness meters: a stereo 1 kHz sine at -23 dBFS reads -23 LUFS, at
// every rate the decoder plays (the K-weighting filter is made for each rate).
TEST(LoudnessMeter, StereoSineAtMinus23DbfsReadsMinus23LufsAtEveryRate) {
    for (long rate : {8000L, 11025L, 22050L, 44100L, 48000L, 96000L}) {
        SCOPED_TRACE(rate);
        LoudnessMeter meter(2, rate);
        ASSERT_TRUE(meter.ok());
        feedSine(meter, {true, true}, rate, 5.0, amplitudeOf(-23.0));
        EXPECT_NEAR(meter.loudness(), -23.0, 0.1);
        EXPECT_NEAR(replayGainFor(meter.loudness()), 5.0, 0.1);
    }
}

// The same tone on one channel of a 5.1 stream: the surround channels weigh +1.5 dB (a factor
// of 1.41 in power), the front ones 1.0, and the low-frequency channel (the sixth in Vorbis
// order) not at all.
TEST(LoudnessMeter, ChannelsWeighByTheirPositionInVorbisOrder) {
    const double front = [] {
        LoudnessMeter meter(6, 48000);
        feedSine(meter, {true, false, false, false, false, false}, 48000, 3.0, amplitudeOf(-20.0));
        return meter.loudness();
    }();
    for (int channel : {1, 2}) {
        LoudnessMeter meter(6, 48000);
        std::vector<bool> on(6, false);
        on[static_cast<size_t>(channel)] = true;
        feedSine(meter, on, 48000, 3.0, amplitudeOf(-20.0));
        EXPECT_NEAR(meter.loudness(), front, 0.001) << "channel " << channel;
    }
    for (int channel : {3, 4}) {
        LoudnessMeter meter(6, 48000);
        std::vector<bool> on(6, false);
        on[static_cast<size_t>(channel)] = true;
        feedSine(meter, on, 48000, 3.0, amplitudeOf(-20.0));
        EXPECT_NEAR(meter.loudness() - front, 10 * std::log10(1.41), 0.001) << "channel " << channel;
    }
    LoudnessMeter lfe(6, 48000);
    feedSine(lfe, {false, false, false, false, false, true}, 48000, 3.0, amplitudeOf(-20.0));
    EXPECT_TRUE(std::isinf(lfe.loudness()));
}

TEST(LoudnessMeter, VorbisChannelOrderMapsOntoPositions) {
    using W = ChannelWeight;
    const W F = W::Front;
    const W S = W::Surround;
    const W U = W::Unused;
    const std::vector<std::vector<W>> expected = {
        {F},
        {F, F},
        {F, F, F},
        {F, F, S, S},
        {F, F, F, S, S},
        {F, F, F, S, S, U},
        {F, F, F, S, S, F, U},
        {F, F, F, S, S, F, F, U},
    };
    for (int channels = 1; channels <= 8; ++channels) {
        EXPECT_EQ(vorbisChannelWeights(channels), expected[static_cast<size_t>(channels - 1)]) << channels;
    }
    EXPECT_EQ(vorbisChannelWeights(10), std::vector<W>(10, F));
}

// `seconds` of a tone per channel (frequency 0: silence), fed in blocks of an odd size, so
// that the filters' state is carried across calls and across the meter's 100 ms steps.
void feedTones(LoudnessMeter& meter, const std::vector<double>& hz, const std::vector<double>& amplitude, long rate,
               double seconds) {
    const long frames = static_cast<long>(seconds * static_cast<double>(rate));
    constexpr long kBlock = 777;
    std::vector<std::vector<float>> planes(hz.size(), std::vector<float>(kBlock));
    std::vector<const float*> pointers;
    for (const auto& plane : planes) pointers.push_back(plane.data());
    for (long start = 0; start < frames; start += kBlock) {
        const long count = frames - start < kBlock ? frames - start : kBlock;
        for (size_t c = 0; c < hz.size(); ++c) {
            for (long i = 0; i < count; ++i) {
                const double t = static_cast<double>(start + i) / static_cast<double>(rate);
                planes[c][static_cast<size_t>(i)] = static_cast<float>(amplitude[c] * std::sin(2 * kPi * hz[c] * t));
            }
        }
        ASSERT_TRUE(meter.add(pointers.data(), count));
    }
}

// Every channel has a filter of its own, whatever the layout and wherever the unused
// low-frequency channel sits: tones of different pitch and level, one per channel, measure
// together as the power sum of each measured alone on a meter of one channel (the K-weighting
// treats each pitch differently, so a filter that ran on another channel's samples or state
// would show).
TEST(LoudnessMeter, EveryChannelIsFilteredOnItsOwn) {
    const std::vector<double> hz = {60, 1000, 5000, 200, 12000, 3000, 40, 8000};
    const std::vector<double> level = {-14, -20, -26, -17, -23, -29, -11, -19};
    for (size_t channels = 1; channels <= 8; ++channels) {
        SCOPED_TRACE(channels);
        const std::vector<double> tones(hz.begin(), hz.begin() + static_cast<long>(channels));
        std::vector<double> amplitudes;
        for (size_t c = 0; c < channels; ++c) amplitudes.push_back(amplitudeOf(level[c]));
        // Each channel alone on a meter of one channel with that channel's weight.
        const std::vector<ChannelWeight> weights = vorbisChannelWeights(static_cast<int>(channels));
        double power = 0;
        for (size_t c = 0; c < channels; ++c) {
            LoudnessMeter alone(std::vector<ChannelWeight>{weights[c]}, 48000);
            feedTones(alone, {tones[c]}, {amplitudes[c]}, 48000, 3.0);
            if (!std::isinf(alone.loudness())) power += std::pow(10.0, alone.loudness() / 10);
        }
        LoudnessMeter all(static_cast<int>(channels), 48000);
        feedTones(all, tones, amplitudes, 48000, 3.0);
        EXPECT_NEAR(all.loudness(), 10 * std::log10(power), 0.01);
    }
}

TEST(LoudnessMeter, SilenceHasNoLoudnessAndNoPeak) {
    LoudnessMeter meter(2, 44100);
    feedSine(meter, {false, false}, 44100, 2.0, 0.0);
    EXPECT_TRUE(std::isinf(meter.loudness()));
    EXPECT_LT(meter.loudness(), 0);
    EXPECT_EQ(meter.peak(), 0.0);
    EXPECT_TRUE(std::isinf(LoudnessMeter::loudnessOf({&meter})));
}

// Float samples beyond full scale are what the decoder hands out for a loud file: the peak
// keeps them.
TEST(LoudnessMeter, PeakIsTheLargestMagnitudeEvenAboveFullScale) {
    LoudnessMeter meter(2, 44100);
    const float left[] = {0.25f, -1.375f, 0.5f};
    const float right[] = {-0.75f, 1.25f, 0.0f};
    const float* planes[] = {left, right};
    ASSERT_TRUE(meter.add(planes, 3));
    EXPECT_EQ(meter.peak(), 1.375);
}

// An album's gates run over the blocks of every track together, not over the tracks' figures.
// A steady tone gives blocks of one energy each: 4 s make 37 blocks of 400 ms (one every
// 100 ms), 2 s make 17, so two close levels average by block count in the power domain.
TEST(LoudnessMeter, AlbumLoudnessGatesOverEveryTracksBlocks) {
    LoudnessMeter first(2, 44100);
    LoudnessMeter second(1, 48000);
    feedSine(first, {true, true}, 44100, 4.0, amplitudeOf(-20.0));
    feedSine(second, {true}, 48000, 2.0, amplitudeOf(-14.0));
    const double power = (37 * std::pow(10.0, first.loudness() / 10) + 17 * std::pow(10.0, second.loudness() / 10)) / 54;
    EXPECT_NEAR(LoudnessMeter::loudnessOf({&first, &second}), 10 * std::log10(power), 0.01);

    // A track 20 dB below the rest falls under the relative gate of the whole album: the album
    // is as loud as the loud track, far from the mean of the two figures.
    LoudnessMeter quiet(2, 44100);
    feedSine(quiet, {true, true}, 44100, 4.0, amplitudeOf(-40.0));
    const double album = LoudnessMeter::loudnessOf({&quiet, &second});
    EXPECT_NEAR(album, second.loudness(), 0.001);
    EXPECT_GT(album, (quiet.loudness() + second.loudness()) / 2 + 5.0);

    // A track of silence adds no block and changes nothing.
    LoudnessMeter silent(2, 44100);
    feedSine(silent, {false, false}, 44100, 3.0, 0.0);
    EXPECT_DOUBLE_EQ(LoudnessMeter::loudnessOf({&first, &second, &silent}), LoudnessMeter::loudnessOf({&first, &second}));
}

TEST(LoudnessMeter, MeterThatCannotBeMadeMeasuresNothing) {
    LoudnessMeter none(0, 44100);
    EXPECT_FALSE(none.ok());
    LoudnessMeter tooMany(65, 44100);
    EXPECT_FALSE(tooMany.ok());
    EXPECT_TRUE(std::isinf(tooMany.loudness()));
    const float sample = 0.5f;
    const float* planes[] = {&sample};
    EXPECT_FALSE(none.add(planes, 1));
}

TEST(ReplayGainTags, GainsAndPeaksAreWrittenAsThePlayerReadsThem) {
    const struct {
        double gain;
        const char* text;
    } gains[] = {
        {-6.5249, "-6.52 dB"}, {-6.525001, "-6.53 dB"}, {2.3, "+2.30 dB"},  {-0.004, "+0.00 dB"},
        {0.0, "+0.00 dB"},     {14.0, "+14.00 dB"},     {-30.016, "-30.02 dB"},
    };
    for (const auto& gain : gains) EXPECT_EQ(formatGainTag(gain.gain), gain.text) << gain.gain;
    EXPECT_EQ(formatPeakTag(0.9123454), "0.912345");
    EXPECT_EQ(formatPeakTag(1.5), "1.500000");
}

TEST(ReplayGainTags, ReplaceOnlyTheirOwnFieldsInAnyLetterCase) {
    const std::vector<std::string> comments = {
        "TITLE=One",
        "replaygain_track_gain=-1.00 dB",
        "REPLAYGAIN_ALBUM_GAIN=-3.00 dB",
        "REPLAYGAIN_TRACK_GAINX=kept",
        "Replaygain_Track_Peak=0.5",
        "ARTIST=Two",
        "REPLAYGAIN_ALBUM_PEAK=0.9",
    };
    ReplayGainValues track;
    track.trackGain = -7.126;
    track.trackPeak = 0.25;
    EXPECT_EQ(withReplayGainTags(comments, track),
              (std::vector<std::string>{"TITLE=One", "REPLAYGAIN_ALBUM_GAIN=-3.00 dB", "REPLAYGAIN_TRACK_GAINX=kept",
                                        "ARTIST=Two", "REPLAYGAIN_ALBUM_PEAK=0.9", "REPLAYGAIN_TRACK_GAIN=-7.13 dB",
                                        "REPLAYGAIN_TRACK_PEAK=0.250000"}));
    ReplayGainValues album = track;
    album.hasAlbum = true;
    album.albumGain = 1.5;
    album.albumPeak = 1.25;
    EXPECT_EQ(withReplayGainTags(comments, album),
              (std::vector<std::string>{"TITLE=One", "REPLAYGAIN_TRACK_GAINX=kept", "ARTIST=Two",
                                        "REPLAYGAIN_TRACK_GAIN=-7.13 dB", "REPLAYGAIN_TRACK_PEAK=0.250000",
                                        "REPLAYGAIN_ALBUM_GAIN=+1.50 dB", "REPLAYGAIN_ALBUM_PEAK=1.250000"}));
}

TEST(R128Tags, OpusGainsAreWholeSixteenthsOfADecibelAtMinus23) {
    const struct {
        double gain;  // at the player's -18 LUFS
        const char* text;
    } gains[] = {
        {-7.027, "-3079"},  // -12.027 dB at -23 LUFS
        {5.0, "0"},        {5.001, "0"},   {-2.0, "-1792"}, {10.5, "1408"},
        {200.0, "32767"},  // clamped to the field's 16 bits
        {-200.0, "-32768"},
    };
    for (const auto& gain : gains) EXPECT_EQ(formatR128Tag(gain.gain), gain.text) << gain.gain;
}

TEST(R128Tags, ReplaceTheirOwnAndDropEveryReplayGainComment) {
    const std::vector<std::string> comments = {
        "TITLE=One",
        "r128_track_gain=-100",
        "REPLAYGAIN_TRACK_GAIN=-1.00 dB",
        "R128_ALBUM_GAIN=12",
        "replaygain_reference_loudness=89.0 dB",
        "REPLAYGAINS=kept",
        "R128_TRACK_GAINX=kept",
        "ARTIST=Two",
    };
    ReplayGainValues track;
    track.trackGain = -7.027;
    track.trackPeak = 0.25;
    EXPECT_EQ(withR128Tags(comments, track),
              (std::vector<std::string>{"TITLE=One", "R128_ALBUM_GAIN=12", "REPLAYGAINS=kept", "R128_TRACK_GAINX=kept",
                                        "ARTIST=Two", "R128_TRACK_GAIN=-3079"}));
    ReplayGainValues album = track;
    album.hasAlbum = true;
    album.albumGain = -8.27;
    EXPECT_EQ(withR128Tags(comments, album),
              (std::vector<std::string>{"TITLE=One", "REPLAYGAINS=kept", "R128_TRACK_GAINX=kept", "ARTIST=Two",
                                        "R128_TRACK_GAIN=-3079", "R128_ALBUM_GAIN=-3397"}));
}

}  // namespace
