// The headers of an Ogg Vorbis or Ogg Opus file without its cover art, for the player's title
// query. A picture travels as a comment (METADATA_BLOCK_PICTURE, or COVERART in older files) of
// several megabytes, and a decoder opened on the file reads and unpacks all of it only to answer
// with a title. The skim reads the first link's headers (Vorbis: identification, comment and
// setup headers; Opus: OpusHead and OpusTags) and jumps over the bytes of every picture value
// without reading the pages in between, so that its cost does not grow with the pictures. It
// gives the headers again as new pages with those comments left out (the head), and where the
// file's first audio page starts: the head followed by the file from there reads as the same
// stream to a decoder that only asks for titles, lengths and comments. An Opus comment header
// keeps the data after its comments when the first byte of that data has its lowest bit set
// (RFC 7845); otherwise that is padding, which the head leaves out.
//
// The page sequence numbers after the head do not follow on from it, so the result is for
// information only and never for playback. vorbisfile and opusfile pass over that when they only
// open the file: libogg marks a gap before the first audio page's packets, which both skip there
// before they count the page's samples. Everything read is untrusted: a file that is not a plain
// Vorbis or Opus stream, or whose pages do not add up exactly, is not skimmed, and the caller
// opens it as it always did.
#pragma once

#include <cstdint>
#include <vector>

#include "oggedit/OggRewrite.h"

namespace oggedit {

class RandomReader {
public:
    virtual ~RandomReader() = default;
    // Up to `count` bytes from `offset` into `into`: the count (less only at the end of the
    // input), -1 when reading failed.
    virtual int64_t readAt(uint64_t offset, uint8_t* into, uint32_t count) = 0;
    // Bytes in all.
    virtual uint64_t size() = 0;
};

enum class SkimOutcome {
    Skimmed,
    SmallComments,  // the comment header is no longer than the threshold: nothing to gain
    NotPlain,       // not a plain Vorbis or Opus stream as the skim needs one (multiplexed, pages laid out
                    // otherwise, an Opus header version that is not known)
    Inconsistent,   // lengths or pages that do not add up: damaged or hostile
    TooLarge,       // what is kept would exceed kMaxSkimPacketBytes
    ReadFailed,     // the reader failed
};

struct SkimResult {
    bool skimmed = false;
    SkimOutcome outcome = SkimOutcome::NotPlain;
    // When skimmed: the first page of the file as it is, then new pages with the comment header
    // (the picture comments left out) and, for Vorbis, the setup header, the last page ending
    // with the last header.
    std::vector<uint8_t> head;
    // When skimmed: where the first page after the last header's last page starts in the file.
    uint64_t restOffset = 0;
    // When skimmed: the codec of the first link.
    LinkCodec codec = LinkCodec::Vorbis;
    // Comments left out (for tests and messages).
    uint32_t commentsDropped = 0;
};

// A comment header up to this size costs a decoder next to nothing: such files are not skimmed.
constexpr uint32_t kSkimThreshold = 256u << 10;

// The most the skim keeps of one header (the comments kept, with an Opus header's data after
// them, or the setup header). A file beyond it is not skimmed, so that memory stays bounded
// whatever the file claims.
constexpr uint32_t kMaxSkimPacketBytes = 16u << 20;

// Skims the headers of the first link when its comment header is longer than `threshold` bytes;
// see the top of this file. The comments left out are those picture::kindOf takes for a picture
// block or a COVERART image.
SkimResult skimHeaders(RandomReader& reader, uint32_t threshold = kSkimThreshold);

}  // namespace oggedit
