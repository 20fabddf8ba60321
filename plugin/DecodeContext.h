// Per-playback decoding state: the output format, the conversion parameters of the stream and
// the position inside the block of float samples that the decoder last produced. play creates a
// context; the decode thread owns it from then on and destroys it when it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "plugin/ChannelLayout.h"
#include "plugin/Dither.h"

class Source;

// Frames in one block written to the output.
constexpr int kBlockFrames = 576;

struct DecodeContext {
    float** pcm = nullptr;                    // the block last returned by ov_read_float
    std::unique_ptr<DitherGenerator> dither;  // created on first use while "dither" is on
    int32_t remaining = 0;                    // samples not yet converted, over all output channels
    int32_t frameIndex = 0;                   // next frame of pcm
    float gain = 0.0f;
    float replayGainDb = 0.0f;
    int32_t link = 0;                         // chain link that gain and the format belong to
    int32_t preampAtGain = 0;
    int32_t clipMin = 0;
    int32_t clipMax = 0;
    Source* source = nullptr;                 // owned through currentSource
    uint32_t outChannels = 0;
    uint32_t sampleRate = 0;
    uint32_t bitsPerSample = 0;
    uint32_t sourceChannels = 0;
    bool formatChanged = false;               // rate or output channels changed at a new link
    bool opened = false;
    ChannelMix mix{};                         // how output frames are built from source frames
    std::vector<float> sampleScratch;         // one chunk of the conversion's samples as floats
    std::vector<int32_t> valueScratch;        // the same chunk as integers

    // 0 = open (or already open), 2 = the source cannot be opened, 1 = the output cannot be opened.
    int openContext();
    // Opens the playing item's stream again after it dropped, with the output left as it is;
    // connectingText is the status line while it connects. 0 = open, 2 = it cannot be opened.
    // formatChanged then says whether the output has to be reopened for the new format.
    int reopenSource(const char* connectingText);
    void setupFormat(Source* newSource);
    // Makes an opened source the playing one (what the title query and the info dialog see)
    // and takes its bitrate and length.
    void publishSource(Source* newSource);
    void resetBlock();
    // Decodes the next block; false at the end of the stream or on a decoder error.
    bool decodeNextBlock();
    // Converts whole frames into at most maxBytes of destination; returns the bytes written.
    uint32_t convert(uint32_t maxBytes, unsigned char* destination);
    // 0 when the decoder now stands at `seconds`.
    int seekTo(double seconds);
    void showBitrate(int measuredKbps);
    void computeGain();
    void applyChannelMode();
    // Drops the playing source (play's clean-up when the thread cannot start).
    void releaseSource();

    uint32_t blockBytes() const { return bitsPerSample / 8 * outChannels * kBlockFrames; }
};

// True while the next bitrate report must also send the rate and the channel count.
bool streamInfoIsPending();

bool openOutput(DecodeContext& context);
// Closes the output if it is open.
void closeOutput();

// The decode thread. It destroys the context before it returns.
int decodeThreadMain(DecodeContext* context);
