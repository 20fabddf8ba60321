#include "codec/Decoder.h"

#include <vector>

#include "codec/OggProbe.h"

const char* codecName(Codec codec) {
    return codec == Codec::Opus ? "Opus" : "Vorbis";
}

std::unique_ptr<Decoder> openDecoder(const DecoderIo& io, OpenRefusal& refusal) {
    // The first pages are read here and handed to the codec's library as bytes it has already
    // been given, so that a stream that cannot seek loses nothing to the look. A Vorbis stream's
    // first page is its own beginning: a look costs one read.
    constexpr uint32_t kStep = 4096;
    std::vector<unsigned char> head;
    ProbeResult probe;
    bool atEnd = false;
    while (probe.verdict == ProbeVerdict::NeedMore) {
        const size_t had = head.size();
        head.resize(had + kStep);
        const uint32_t got = io.read(io.context, head.data() + had, kStep);
        head.resize(had + got);
        atEnd = got == 0;
        probe = probeOggStart(head.data(), head.size(), atEnd);
    }
    const bool playable = probe.verdict == ProbeVerdict::Vorbis || probe.verdict == ProbeVerdict::Opus;
    // As both libraries tell: a source that cannot seek says so by refusing a seek to where it is.
    const bool canSeek = io.seek && io.seek(io.context, 0, 1) == 0;
    // A stream may change codec at any new link; it is read through the switch, which hands a
    // chain of one codec to that codec's decoder unchanged.
    if (!canSeek && playable) return openLinkSwitchingDecoder(io, head.data(), head.size(), refusal.reason);
    std::unique_ptr<Decoder> decoder;
    switch (probe.verdict) {
    case ProbeVerdict::Opus:
        decoder = openOpusDecoder(io, head.data(), head.size(), refusal.reason);
        break;
    case ProbeVerdict::Foreign:
        refusal.reason = probe.what + " is not played (only Ogg Vorbis and Opus are)";
        return nullptr;
    default:
        // Vorbis, or nothing the look could tell: vorbisfile has the last word, as it always had.
        decoder = openVorbisDecoder(io, head.data(), head.size(), refusal.reason);
        if (!decoder) {
            refusal.notVorbis = true;
            if (probe.verdict == ProbeVerdict::Unknown) {
                refusal.reason = head.empty() ? "the file is empty" : "not an Ogg Vorbis or Opus file";
            }
        }
        break;
    }
    if (decoder || !playable || !canSeek) return decoder;
    // Neither library opens a file whose links change codec (or that has a link of another
    // codec). Such a file is read through the switch, as a stream: a look at every link's
    // beginning first, so that a file refused for any other reason stays refused.
    if (io.seek(io.context, 0, 0) != 0 || !linksChangeCodec(io) || io.seek(io.context, 0, 0) != 0) return nullptr;
    std::string reason;
    decoder = openLinkSwitchingDecoder(io, nullptr, 0, reason);
    if (decoder) refusal = OpenRefusal();
    return decoder;
}
