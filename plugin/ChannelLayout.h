// Turns each decoded frame into a frame of output channels: pass-through, a 5.1 reordering or
// matrix downmix, or a mono average. The mixing case is chosen once per format, so that building
// a frame, which runs once per frame in the conversion loop, reads no setting and allocates
// nothing.
#pragma once

#include <cstdint>

// Output channel count for a source: 1 with "mono" on; for a six-channel source 4, 2 or 1 when
// mc6Mode asks for a downmix; otherwise the source's own count.
unsigned outputChannelsFor(unsigned sourceChannels, int mc6Mode, bool mono);

enum class ChannelMixKind : uint8_t {
    Mono,         // average of all source channels
    PassThrough,  // source channel k to output k
    Remap6,       // 5.1 reordered to FL FR FC LFE BL BR
    Downmix4,     // 5.1 to FL FR BL BR with centre and LFE folded into the fronts
    DownmixDs,    // 5.1 to two channels, surrounds added in opposite phase
    DownmixDs2,   // as DownmixDs, each surround weighted towards its own side
};

struct ChannelMix {
    ChannelMixKind kind;
    unsigned sourceChannels;
    unsigned outChannels;
    // Source indices of front right and front centre, which depend on the source order.
    unsigned frontRight;
    unsigned frontCentre;
};

// Picks the mixing case for a source of sourceChannels giving outChannels, the count the output
// was opened with (normally outputChannelsFor of the same settings). mc6Mode and mc6Map only
// matter for six-channel sources. Whatever the arguments, the mix reads only source channels
// below sourceChannels and writes exactly outChannels values.
ChannelMix chooseMix(unsigned sourceChannels, unsigned outChannels, int mc6Mode, int mc6Map);

namespace channel_layout_detail {

// 0.707 is the decimal constant, not the square root of one half.
constexpr double kCentreWeight = 0.707;
// 10^0.075: the surround of the own side gets this weight, that of the other side its inverse.
constexpr double kSideWeight = 1.1885022274370185;

constexpr unsigned kFrontLeft = 0;
constexpr unsigned kBackLeft = 3;
constexpr unsigned kBackRight = 4;
constexpr unsigned kLfe = 5;

}  // namespace channel_layout_detail

namespace channel_layout_detail {

// One frame of the mixing case Kind; mix.kind must be Kind.
template <ChannelMixKind Kind>
inline void buildFrameAs(const ChannelMix& mix, const float* const* pcm, int frameIndex, float* out) {
    if constexpr (Kind == ChannelMixKind::Mono) {
        float sum = 0.0f;
        for (unsigned k = 0; k < mix.sourceChannels; ++k) {
            sum += pcm[k][frameIndex];
        }
        out[0] = sum / static_cast<float>(mix.sourceChannels);
    } else if constexpr (Kind == ChannelMixKind::PassThrough) {
        const unsigned copied = mix.outChannels < mix.sourceChannels ? mix.outChannels : mix.sourceChannels;
        unsigned k = 0;
        for (; k < copied; ++k) {
            out[k] = pcm[k][frameIndex];
        }
        for (; k < mix.outChannels; ++k) {
            out[k] = 0.0f;
        }
    } else if constexpr (Kind == ChannelMixKind::Remap6) {
        out[0] = pcm[kFrontLeft][frameIndex];
        out[1] = pcm[mix.frontRight][frameIndex];
        out[2] = pcm[mix.frontCentre][frameIndex];
        out[3] = pcm[kLfe][frameIndex];
        out[4] = pcm[kBackLeft][frameIndex];
        out[5] = pcm[kBackRight][frameIndex];
    } else {
        const double fl = pcm[kFrontLeft][frameIndex];
        const double fr = pcm[mix.frontRight][frameIndex];
        const double fc = pcm[mix.frontCentre][frameIndex];
        const double bl = pcm[kBackLeft][frameIndex];
        const double br = pcm[kBackRight][frameIndex];
        const double lfe = pcm[kLfe][frameIndex];
        if constexpr (Kind == ChannelMixKind::Downmix4) {
            out[0] = static_cast<float>(fl + kCentreWeight * (fc + lfe));
            out[1] = static_cast<float>(fr + kCentreWeight * (fc + lfe));
            out[2] = static_cast<float>(bl);
            out[3] = static_cast<float>(br);
        } else if constexpr (Kind == ChannelMixKind::DownmixDs) {
            out[0] = static_cast<float>(fl + kCentreWeight * (fc - bl - br + lfe));
            out[1] = static_cast<float>(fr + kCentreWeight * (fc + lfe + br + bl));
        } else {
            out[0] = static_cast<float>(fl + kCentreWeight * (fc - kSideWeight * bl - br / kSideWeight + lfe));
            out[1] = static_cast<float>(fr + kCentreWeight * (fc + lfe + bl / kSideWeight + kSideWeight * br));
        }
    }
}

template <ChannelMixKind Kind>
inline void buildFramesAs(const ChannelMix& mix, const float* const* pcm, int firstFrame, unsigned frames,
                          float* out) {
    for (unsigned f = 0; f < frames; ++f) {
        buildFrameAs<Kind>(mix, pcm, firstFrame + static_cast<int>(f), out);
        out += mix.outChannels;
    }
}

}  // namespace channel_layout_detail

// Writes mix.outChannels floats for the frame at frameIndex of pcm, an array of
// mix.sourceChannels per-channel sample arrays.
inline void buildFrame(const ChannelMix& mix, const float* const* pcm, int frameIndex, float* out) {
    using namespace channel_layout_detail;
    switch (mix.kind) {
    case ChannelMixKind::Mono: buildFrameAs<ChannelMixKind::Mono>(mix, pcm, frameIndex, out); return;
    case ChannelMixKind::PassThrough: buildFrameAs<ChannelMixKind::PassThrough>(mix, pcm, frameIndex, out); return;
    case ChannelMixKind::Remap6: buildFrameAs<ChannelMixKind::Remap6>(mix, pcm, frameIndex, out); return;
    case ChannelMixKind::Downmix4: buildFrameAs<ChannelMixKind::Downmix4>(mix, pcm, frameIndex, out); return;
    case ChannelMixKind::DownmixDs: buildFrameAs<ChannelMixKind::DownmixDs>(mix, pcm, frameIndex, out); return;
    case ChannelMixKind::DownmixDs2: buildFrameAs<ChannelMixKind::DownmixDs2>(mix, pcm, frameIndex, out); return;
    }
}

// Writes `frames` frames from firstFrame on, one after the other (mix.outChannels floats each):
// the values buildFrame gives, with the mixing case chosen once for all of them.
inline void buildFrames(const ChannelMix& mix, const float* const* pcm, int firstFrame, unsigned frames, float* out) {
    using namespace channel_layout_detail;
    switch (mix.kind) {
    case ChannelMixKind::Mono: buildFramesAs<ChannelMixKind::Mono>(mix, pcm, firstFrame, frames, out); return;
    case ChannelMixKind::PassThrough:
        buildFramesAs<ChannelMixKind::PassThrough>(mix, pcm, firstFrame, frames, out);
        return;
    case ChannelMixKind::Remap6: buildFramesAs<ChannelMixKind::Remap6>(mix, pcm, firstFrame, frames, out); return;
    case ChannelMixKind::Downmix4: buildFramesAs<ChannelMixKind::Downmix4>(mix, pcm, firstFrame, frames, out); return;
    case ChannelMixKind::DownmixDs:
        buildFramesAs<ChannelMixKind::DownmixDs>(mix, pcm, firstFrame, frames, out);
        return;
    case ChannelMixKind::DownmixDs2:
        buildFramesAs<ChannelMixKind::DownmixDs2>(mix, pcm, firstFrame, frames, out);
        return;
    }
}
