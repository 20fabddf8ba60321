#include "plugin/ChannelLayout.h"

namespace {

constexpr unsigned kSurroundChannels = 6;

// Values of the six-channel conversion setting.
constexpr int kModeRemap = 1;
constexpr int kModeDownmix4 = 2;
constexpr int kModeDownmixDs = 3;
constexpr int kModeDownmixDs2 = 4;
constexpr int kModeMono = 5;

// The value of the source-order setting for FL FR FC BL BR LFE.
constexpr int kMapFrontsFirst = 1;

}  // namespace

unsigned outputChannelsFor(unsigned sourceChannels, int mc6Mode, bool mono) {
    if (mono) {
        return 1;
    }
    if (sourceChannels == kSurroundChannels) {
        switch (mc6Mode) {
        case kModeDownmix4:
            return 4;
        case kModeDownmixDs:
        case kModeDownmixDs2:
            return 2;
        case kModeMono:
            return 1;
        default:
            return kSurroundChannels;
        }
    }
    return sourceChannels;
}

ChannelMix chooseMix(unsigned sourceChannels, unsigned outChannels, int mc6Mode, int mc6Map) {
    ChannelMix mix{ChannelMixKind::PassThrough, sourceChannels, outChannels, 2, 1};
    if (mc6Map == kMapFrontsFirst) {
        mix.frontRight = 1;
        mix.frontCentre = 2;
    }

    if (outChannels == 1 && sourceChannels > 0) {
        mix.kind = ChannelMixKind::Mono;
    } else if (sourceChannels == kSurroundChannels) {
        // The output count decides; the setting only tells apart the cases that share a count.
        // It may have changed since the output was opened, so every count stays well defined.
        switch (outChannels) {
        case 6:
            mix.kind = mc6Mode == kModeRemap ? ChannelMixKind::Remap6 : ChannelMixKind::PassThrough;
            break;
        case 4:
            mix.kind = ChannelMixKind::Downmix4;
            break;
        case 2:
            mix.kind = mc6Mode == kModeDownmixDs2 ? ChannelMixKind::DownmixDs2 : ChannelMixKind::DownmixDs;
            break;
        default:
            break;
        }
    }
    return mix;
}
