/*
 * Turns comment text into numbers, and those numbers into one linear gain. parseLeadingNumber
 * reads the decimal number at the start of a text with from_chars; when from_chars reports a range
 * error, tooSmall decides between 0 and infinity. computeGain asks the lookup callback for
 * ReplayGain fields in an order set by the mode. It uses the linear comment only when no
 * ReplayGain field was found, adds the preamp, and turns the decibels into a factor. That factor
 * is then scaled by the linear comment or capped by the peak.
 */
#include "plugin/GainMath.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Tells an underflow from an overflow for a number that from_chars found out of range, by the
// sign of its decimal magnitude: the place of its first significant digit plus its exponent.
bool tooSmall(const char* p, const char* end) {
    // magnitude counts the integer digits from the first non-zero one on, so "0042" gives 2.
    long long magnitude = 0;
    bool significant = false;
    for (; p < end && isDigit(*p); ++p) {
        if (*p != '0') {
            significant = true;
        }
        if (significant) {
            ++magnitude;
        }
    }
    // While no digit has been significant, each zero after the point lowers magnitude by one:
    // "0.001" gives -2.
    if (p < end && *p == '.') {
        for (++p; p < end && isDigit(*p); ++p) {
            if (significant) {
                continue;
            }
            if (*p != '0') {
                significant = true;
            } else {
                --magnitude;
            }
        }
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool negativeExponent = *p == '-';
        if (*p == '+' || *p == '-') {
            ++p;
        }
        long long exponent = 0;
        for (; p < end && isDigit(*p); ++p) {
            // Digits past the cap are skipped but not added, which keeps the exponent well inside
            // long long.
            if (exponent < 1000000000) {
                exponent = exponent * 10 + (*p - '0');
            }
        }
        magnitude += negativeExponent ? -exponent : exponent;
    }
    // Example: "0.001e-400" gives -2 - 400 = -402, an underflow; "12e400" gives 2 + 400 = 402, an
    // overflow.
    return magnitude <= 0;
}

const char* firstOf(CommentLookup lookup, void* context, const char* field, const char* fallback) {
    const char* value = lookup(context, field);
    // The fallback field is asked for only when the first one is absent.
    if (value == nullptr && fallback != nullptr) {
        value = lookup(context, fallback);
    }
    return value;
}

// The exponent factor is the single-precision 0.05, slightly above one twentieth.
constexpr float kDbToExponent = 0.05f;

}  // namespace

double parseLeadingNumber(const char* text) {
    if (text == nullptr) {
        return 0.0;
    }
    const char* p = text;
    while (isSpace(*p)) {
        ++p;
    }
    // The sign is read here and applied to the result, so from_chars sees only the digits.
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // from_chars would also take "inf", "nan" and a second sign; only a digit or a point may
    // start a decimal number.
    if (!isDigit(*p) && !(*p == '.' && isDigit(p[1]))) {
        return 0.0;
    }
    const char* end = p + std::strlen(p);
    double value = 0.0;
    // from_chars stops at the first character that cannot continue the number, so " -6.5 dB" gives
    // -6.5.
    const std::from_chars_result result = std::from_chars(p, end, value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        // tooSmall is given only the span from_chars matched, so trailing text such as " dB"
        // cannot change its verdict.
        value = tooSmall(p, result.ptr) ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (result.ec != std::errc()) {
        return 0.0;
    }
    return negative ? -value : value;
}

bool parseQ78Gain(const char* text, int& q8) {
    if (text == nullptr) {
        return false;
    }
    // No white space is skipped, so " 5" is refused.
    const char* p = text;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') {
        ++p;
    }
    if (!isDigit(*p)) {
        return false;
    }
    long value = 0;
    for (; isDigit(*p); ++p) {
        value = value * 10 + (*p - '0');
        // Stopping at 32768 keeps the long from overflowing and still lets "-32768" through, while
        // "32768" fails at the range check below.
        if (value > 32768) {
            return false;
        }
    }
    if (*p != '\0') {
        return false;
    }
    value = negative ? -value : value;
    if (value > 32767) {
        return false;
    }
    q8 = static_cast<int>(value);
    return true;
}

GainResult computeGain(const GainSettings& settings, CommentLookup lookup, void* context) {
    // preampAtGain holds the preamp setting even when the preamp is not applied.
    GainResult result{1.0f, 0.0f, settings.preamp};
    double linearFactor = 0.0;
    bool informationFound = false;
    float peak = settings.assumedPeak;

    if (lookup != nullptr) {
        if (settings.rg != 0) {
            const bool album = settings.rgMode == 1;
            const char* albumGain = firstOf(lookup, context, "replaygain_album_gain", "rg_audiophile");
            const char* trackGain = firstOf(lookup, context, "replaygain_track_gain", "rg_radio");
            const char* albumPeak = lookup(context, "replaygain_album_peak");
            const char* trackPeak = lookup(context, "replaygain_track_peak");

            // Mode 1 takes the album field and falls back to the track one; any other mode does
            // the reverse. rg_peak is asked for only when neither peak field exists.
            const char* gainText = album ? (albumGain ? albumGain : trackGain) : (trackGain ? trackGain : albumGain);
            const char* peakText = album ? (albumPeak ? albumPeak : trackPeak) : (trackPeak ? trackPeak : albumPeak);
            if (peakText == nullptr) {
                peakText = lookup(context, "rg_peak");
            }
            if (peakText != nullptr) {
                peak = static_cast<float>(parseLeadingNumber(peakText));
            }
            if (gainText != nullptr) {
                result.replayGainDb = static_cast<float>(parseLeadingNumber(gainText));
            }
            // A peak alone counts as information: the gain stays at 0 dB, but the preamp then
            // applies.
            informationFound = peakText != nullptr || gainText != nullptr;
        }
        // The linear comment is read only when ReplayGain gave nothing, which includes rg being 0.
        if (!informationFound) {
            if (const char* linear = lookup(context, "lwing_gain")) {
                linearFactor = parseLeadingNumber(linear);
                informationFound = true;
            }
        }
    }

    // Example: preamp 60 (6.0 dB) with -8.5 dB read gives 10^(-2.5 × 0.05) ≈ 0.750. With preampRg
    // non-zero and nothing found, the gain is 1.
    const double preampDb = (informationFound || settings.preampRg == 0) ? settings.preamp * 0.1 : 0.0;
    result.gain = static_cast<float>(std::pow(10.0, (preampDb + result.replayGainDb) * kDbToExponent));
    // A linear comment that parses to 0 counts as none, and the clip check runs instead.
    if (linearFactor != 0.0) {
        result.gain = static_cast<float>(result.gain * linearFactor);
    } else if (settings.rgNoclip == 1 && result.gain * peak > 1.0f) {
        result.gain = static_cast<float>(1.0 / peak);
    }
    return result;
}
