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
    switch (probe.verdict) {
    case ProbeVerdict::Opus:
        return openOpusDecoder(io, head.data(), head.size(), refusal.reason);
    case ProbeVerdict::Foreign:
        refusal.reason = probe.what + " is not played (only Ogg Vorbis and Opus are)";
        return nullptr;
    default: {
        // Vorbis, or nothing the look could tell: vorbisfile has the last word, as it always had.
        std::unique_ptr<Decoder> decoder = openVorbisDecoder(io, head.data(), head.size(), refusal.reason);
        if (!decoder) {
            refusal.notVorbis = true;
            if (probe.verdict == ProbeVerdict::Unknown) {
                refusal.reason = head.empty() ? "the file is empty" : "not an Ogg Vorbis or Opus file";
            }
        }
        return decoder;
    }
    }
}
