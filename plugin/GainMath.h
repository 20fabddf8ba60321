// The linear gain of a chain link, worked out from its ReplayGain comments, the older linear
// gain comment and the gain settings.
#pragma once

#include <cstdint>

struct GainSettings {
    int rg;        // 0 = ignore the ReplayGain comments
    int rgMode;    // 1 = album gain first, otherwise track gain first
    int preamp;    // tenths of a dB
    int preampRg;  // 1 = the preamp applies only when the comments carry gain information
    int rgNoclip;  // 1 = lower the gain so that the peak cannot exceed full scale
    // The peak taken when the comments name none. An Opus link never names one: it takes 0, so
    // that the limiter, not a guess, keeps its peaks in range.
    float assumedPeak = 0.99f;
};

// Returns the first value of a comment field, or null when the link has no such field. Field
// names are given in lower case; matching them regardless of case is the callee's job.
using CommentLookup = const char* (*)(void* context, const char* field);

struct GainResult {
    float gain;            // linear factor for every sample
    float replayGainDb;    // gain read from the comments, 0 when none
    int32_t preampAtGain;  // the preamp setting this result was computed with
};

// lookup is null when the link has no comments at all.
GainResult computeGain(const GainSettings& settings, CommentLookup lookup, void* context);

// An R128 gain comment's value: a whole number of 1/256 dB from -32768 to 32767, written in
// decimal with an optional sign and nothing else. False (and q8 untouched) for anything else.
bool parseQ78Gain(const char* text, int& q8);

// The decimal number at the start of text (after white space, with an optional sign), whatever
// follows it, such as " dB". The decimal point is always "." whatever the locale. Text without
// a leading number gives 0; hexadecimal, "inf" and "nan" are not numbers here. A magnitude
// beyond the double range gives an infinity, one below it 0.
double parseLeadingNumber(const char* text);
