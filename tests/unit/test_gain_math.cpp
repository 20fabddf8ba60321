/*
 * Tests the gain computation and its two number parsers with gtest. computeGain reads comment
 * fields through a lookup callback and a void context, here a map from field name to value. Each
 * gain test changes only the GainSettings fields that matter to it and traces decibels to a linear
 * factor, capped by a peak when clipping prevention is on. The parser tests run tables of texts
 * against expected values, and the locale test switches LC_NUMERIC and then restores it.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "plugin/GainMath.h"

namespace {

using Comments = std::map<std::string, std::string>;

// Returns nullptr for an absent field. Otherwise it returns a pointer into the map's string, which
// stays valid only while the map lives.
const char* lookUp(void* context, const char* field) {
    const Comments& comments = *static_cast<const Comments*>(context);
    const auto it = comments.find(field);
    return it == comments.end() ? nullptr : it->second.c_str();
}

// The const_cast only fits the void* context of the callback: lookUp reads the map and never
// writes to it.
GainResult gainFor(const GainSettings& settings, const Comments& comments) {
    return computeGain(settings, lookUp, const_cast<Comments*>(&comments));
}

// "rg" on, track mode, no preamp, preamp for every file, clipping prevention on.
constexpr GainSettings kDefaults{1, 0, 0, 0, 1};

// Each factor is 10^(dB × 0.05), so +6 dB gives about 1.995.
constexpr float kPlus6Db = 1.99526238f;  // 10^(6 x 0.05)
constexpr float kPlus3Db = 1.41253757f;  // 10^(3 x 0.05)

TEST(GainMath, TrackGainBelowFullScaleStays) {
    const GainResult r = gainFor(kDefaults, {{"replaygain_track_gain", "-7.50 dB"}});
    // 0.05 enters as the single-precision constant, which moves the result one float below the
    // float nearest to 10^-0.375.
    EXPECT_EQ(r.gain, 0.42169648f);
    EXPECT_EQ(r.replayGainDb, -7.5f);
    EXPECT_EQ(r.preampAtGain, 0);
}

// +6 dB gives about 1.995, but with no peak in the comments the default peak of 0.99 caps the gain
// at 1 / 0.99, about 1.0101. EXPECT_EQ checks that exact float.
TEST(GainMath, ClippingPreventionUsesTheDefaultPeak) {
    const Comments comments{{"replaygain_track_gain", "+6.00 dB"}};
    EXPECT_EQ(gainFor(kDefaults, comments).gain, static_cast<float>(1.0 / 0.99f));
    GainSettings noPrevention = kDefaults;
    noPrevention.rgNoclip = 0;
    EXPECT_FLOAT_EQ(gainFor(noPrevention, comments).gain, kPlus6Db);
}

TEST(GainMath, ModeChoosesWhichFieldsComeFirst) {
    const Comments both{{"replaygain_track_gain", "6"},
                        {"replaygain_track_peak", "0.5"},
                        {"replaygain_album_gain", "-3"},
                        {"replaygain_album_peak", "0.8"}};
    const Comments trackOnly{{"replaygain_track_gain", "6"}, {"replaygain_track_peak", "0.5"}};
    const Comments albumOnly{{"replaygain_album_gain", "6"}, {"replaygain_album_peak", "0.5"}};
    const Comments olderFields{{"rg_radio", "6"}, {"rg_audiophile", "-3"}, {"rg_peak", "0.5"}};
    const Comments newerBeforeOlder{{"replaygain_track_gain", "-3"}, {"rg_radio", "6"},
                                    {"replaygain_track_peak", "0.8"}, {"rg_peak", "0.5"}};
    // A mode of 1 reads the album fields first and falls back on the track fields.
    GainSettings album = kDefaults;
    album.rgMode = 1;

    const struct {
        const char* name;
        const GainSettings& settings;
        const Comments& comments;
        float db;
        float gain;
    } cases[] = {
        // 6 dB with a peak of 0.5 stays below full scale; -3 dB stays anyway.
        {"track, both", kDefaults, both, 6.0f, kPlus6Db},
        {"album, both", album, both, -3.0f, 0.70794576f},
        {"album, track fields only", album, trackOnly, 6.0f, kPlus6Db},
        {"track, album fields only", kDefaults, albumOnly, 6.0f, kPlus6Db},
        {"track, older fields", kDefaults, olderFields, 6.0f, kPlus6Db},
        {"album, older fields", album, olderFields, -3.0f, 0.70794576f},
        // The older 6 dB against the newer peak of 0.8 would have been limited to 1.25.
        {"newer fields win", kDefaults, newerBeforeOlder, -3.0f, 0.70794576f},
    };
    // Each case carries its name so that a failure shows which case it was.
    for (const auto& c : cases) {
        const GainResult r = gainFor(c.settings, c.comments);
        EXPECT_EQ(r.replayGainDb, c.db) << c.name;
        EXPECT_FLOAT_EQ(r.gain, c.gain) << c.name;
    }

    // The older peak field counts only when neither newer one is there: 6 dB against a peak of
    // 0.8 is limited to 1 / 0.8.
    const Comments peaks{{"replaygain_track_gain", "6"}, {"replaygain_album_peak", "0.8"}, {"rg_peak", "0.1"}};
    // Had rg_peak counted, its limit of 1 / 0.1 = 10 would leave the gain at 1.995 instead of
    // 1.25.
    EXPECT_FLOAT_EQ(gainFor(kDefaults, peaks).gain, 1.25f);
}

// A peak of 0 does not cap the gain (there is no 1 / 0), so the full +6 dB passes.
TEST(GainMath, PeakOfZeroNeverLimits) {
    const GainResult r = gainFor(kDefaults, {{"replaygain_track_gain", "6"}, {"replaygain_track_peak", "0"}});
    EXPECT_FLOAT_EQ(r.gain, kPlus6Db);
}

// With preampRg set, the preamp applies only to files that carry ReplayGain information, and a
// peak alone counts as information. A preamp of 30 gives the 3 dB factor of about 1.413, below the
// cap of 1 / 0.5 = 2.
TEST(GainMath, PeakAloneSetsTheInformationFlag) {
    GainSettings settings = kDefaults;
    settings.preamp = 30;
    settings.preampRg = 1;
    const GainResult withPeak = gainFor(settings, {{"replaygain_album_peak", "0.5"}});
    EXPECT_EQ(withPeak.replayGainDb, 0.0f);
    EXPECT_FLOAT_EQ(withPeak.gain, kPlus3Db);
    EXPECT_EQ(withPeak.preampAtGain, 30);
    // The same peak limits a preamp that would push it past full scale.
    settings.preamp = 90;
    // 9 dB is about 2.818, which the 0.5 peak caps at 2.
    EXPECT_FLOAT_EQ(gainFor(settings, {{"replaygain_album_peak", "0.5"}}).gain, 2.0f);
}

TEST(GainMath, LinearFactorOfTheOlderComment) {
    GainSettings settings = kDefaults;
    settings.preamp = 30;
    // Never limited by a peak, even with clipping prevention on.
    EXPECT_FLOAT_EQ(gainFor(settings, {{"lwing_gain", "2"}}).gain, 2.0f * kPlus3Db);
    // Any ReplayGain field takes precedence while "rg" is on.
    EXPECT_FLOAT_EQ(gainFor(settings, {{"lwing_gain", "2"}, {"rg_peak", "0.5"}}).gain, kPlus3Db);
}

TEST(GainMath, ReplayGainOffLeavesOnlyTheLinearFactor) {
    GainSettings settings = kDefaults;
    settings.rg = 0;
    settings.preamp = 30;
    settings.preampRg = 1;
    const Comments replayGainOnly{{"replaygain_track_gain", "-7.5"}, {"replaygain_track_peak", "0.5"}};
    // With rg off the ReplayGain fields are not information, so preampRg leaves the preamp out and
    // the gain stays at 1.
    const GainResult ignored = gainFor(settings, replayGainOnly);
    EXPECT_EQ(ignored.gain, 1.0f);
    EXPECT_EQ(ignored.replayGainDb, 0.0f);

    const Comments withLinear{{"replaygain_track_gain", "-7.5"}, {"lwing_gain", "0.5"}};
    const GainResult linear = gainFor(settings, withLinear);
    // A linear factor counts as information even with rg off, so the preamp applies to it: 0.5 ×
    // 1.413.
    EXPECT_FLOAT_EQ(linear.gain, 0.5f * kPlus3Db);
    EXPECT_EQ(linear.replayGainDb, 0.0f);

    // Without "preamp_rg" the preamp applies to every file, and clipping prevention still
    // holds it to the default peak.
    settings.preampRg = 0;
    // The track peak of 0.5 is ignored while rg is off, so 1.413 is capped by the default 0.99,
    // not by 0.5.
    EXPECT_EQ(gainFor(settings, replayGainOnly).gain, static_cast<float>(1.0 / 0.99f));
    settings.rgNoclip = 0;
    EXPECT_FLOAT_EQ(gainFor(settings, replayGainOnly).gain, kPlus3Db);
}

TEST(GainMath, NoComments) {
    GainSettings settings = kDefaults;
    settings.preamp = -30;
    // A null callback is read as an empty comment list. Without preampRg the -3 dB preamp still
    // applies, giving about 0.708.
    const GainResult r = computeGain(settings, nullptr, nullptr);
    EXPECT_FLOAT_EQ(r.gain, 0.70794576f);
    EXPECT_EQ(r.replayGainDb, 0.0f);
    EXPECT_EQ(r.preampAtGain, -30);

    settings.preampRg = 1;
    EXPECT_EQ(computeGain(settings, nullptr, nullptr).gain, 1.0f);
    // An empty comment list is no information either.
    EXPECT_EQ(gainFor(settings, {}).gain, 1.0f);
}

TEST(GainMath, PreampAddsToTheReplayGain) {
    GainSettings settings = kDefaults;
    settings.preamp = 30;
    settings.preampRg = 1;
    // -7.5 dB plus the 3 dB preamp is -4.5 dB, and 10^-0.225 is about 0.5957.
    EXPECT_FLOAT_EQ(gainFor(settings, {{"replaygain_track_gain", "-7.5 dB"}}).gain, 0.59566212f);
}

// Leading blanks are skipped, and an exponent with no digits is left unread. Words such as inf or
// nan, hex, and a second sign all give 0. Overflow gives ±infinity and underflow gives 0.
TEST(ParseLeadingNumber, TakesTheDecimalPrefix) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"-7.50 dB", -7.5}, {"+6.00 dB", 6.0}, {"  \t3.25", 3.25}, {".5", 0.5},     {"5.", 5.0},
        {"1e3x", 1000.0},   {"1e", 1.0},       {"2.5E-1", 0.25},   {"0.99000", 0.99}, {"1,5", 1.0},
        {"", 0.0},          {"dB", 0.0},       {"-", 0.0},         {".", 0.0},      {"+-1", 0.0},
        {"inf", 0.0},       {"nan", 0.0},      {"-infinity", 0.0}, {"0x10", 0.0},   {"- 1", 0.0},
        {"1e400", inf},     {"-1e400", -inf},  {"1e-400", 0.0},    {"0.5e400", inf}, {"1000e-400", 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseLeadingNumber(c.text), c.value) << '"' << c.text << '"';
    }
    EXPECT_EQ(parseLeadingNumber(nullptr), 0.0);
}

TEST(ParseLeadingNumber, IgnoresTheNumericLocale) {
    // The name is copied because the next setlocale call may overwrite the string it returns.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    const char* locales[] = {"de_DE.UTF-8", "de_DE", "German_Germany.1252", "German"};
    bool switched = false;
    for (const char* name : locales) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            switched = true;
            break;
        }
    }
    if (!switched) {
        GTEST_SKIP() << "no locale with a decimal comma available";
    }
    const double value = parseLeadingNumber("-7.5 dB");
    const double commaValue = parseLeadingNumber("-7,5 dB");
    // The locale is restored before the checks, so the tests that follow run under the previous
    // numeric locale.
    std::setlocale(LC_NUMERIC, previous.c_str());
    EXPECT_EQ(value, -7.5);
    // A decimal comma ends the number, so "-7,5" reads as -7.
    EXPECT_EQ(commaValue, -7.0);
}

}  // namespace

// Only a plain decimal integer with an optional sign, from -32768 to 32767, is accepted. Blanks,
// fractions, units, hex and exponents are refused.
TEST(ParseQ78Gain, TakesOnlyWholeNumbersInTheRangeOfSixteenBits) {
    const struct {
        const char* text;
        bool ok;
        int q8;
    } cases[] = {
        {"-1792", true, -1792}, {"0", true, 0},          {"+256", true, 256},       {"32767", true, 32767},
        {"-32768", true, -32768}, {"32768", false, 0},   {"-32769", false, 0},      {"99999999999", false, 0},
        {"-7.5", false, 0},     {"-7 dB", false, 0},     {" -7", false, 0},         {"", false, 0},
        {"-", false, 0},        {"0x10", false, 0},      {"1e3", false, 0},
    };
    for (const auto& c : cases) {
        // On refusal q8 must keep this sentinel value, so a failed parse writes nothing.
        int q8 = 12345;
        EXPECT_EQ(parseQ78Gain(c.text, q8), c.ok) << c.text;
        EXPECT_EQ(q8, c.ok ? c.q8 : 12345) << c.text;
    }
    int q8 = 0;
    EXPECT_FALSE(parseQ78Gain(nullptr, q8));
}

// An assumed peak of 0 behaves like a peak of 0: +6 dB passes uncapped. A peak given in the
// comments still caps it, here at 1 / 1.0.
TEST(GainMath, AnAssumedPeakOfZeroLeavesAGainWithoutPeakToTheLimiter) {
    GainSettings settings = kDefaults;
    settings.assumedPeak = 0.0f;
    EXPECT_FLOAT_EQ(gainFor(settings, {{"replaygain_track_gain", "+6 dB"}}).gain, kPlus6Db);
    // A peak the comments do give still counts.
    EXPECT_FLOAT_EQ(gainFor(settings, {{"replaygain_track_gain", "+6 dB"}, {"replaygain_track_peak", "1.0"}}).gain,
                    1.0f);
}
