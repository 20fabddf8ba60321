// What the first pages of an Ogg file or stream say it holds: the codec of each logical stream
// that begins there, told by the first bytes of its first packet. Platform-neutral: it works on
// bytes already read, so that a stream that cannot seek loses nothing to the look.
#pragma once

#include <cstddef>
#include <string>

#include <ogg/ogg.h>

enum class ProbeVerdict {
    NeedMore,  // no complete page yet, or the beginnings of the link may not all be there yet
    Vorbis,    // the link holds a Vorbis stream (perhaps beside others, such as a video)
    Opus,      // the link holds an Opus stream, and no Vorbis stream before it
    Foreign,   // the link begins with streams none of which is Vorbis or Opus
    Unknown,   // no beginning of a stream was found: not Ogg, or joined past the headers
};

struct ProbeResult {
    ProbeVerdict verdict = ProbeVerdict::NeedMore;
    // With Foreign: what the link holds, as a user would name it ("FLAC", "Theora video and
    // Speex").
    std::string what;
};

// What a link of a chain holds: a stream either decoder reads, or none.
enum class LinkKind { Vorbis, Opus, Other };

// Follows the beginnings of the links of a chain page by page. Every stream of a link begins
// before the link's first other page, so a link is known by its first Vorbis or Opus beginning
// (the stream either library would pick), or else, at its first other page, as a link of other
// codecs.
class LinkFollower {
public:
    enum class Step {
        Undecided,  // a beginning of a link that is not known yet
        Decided,    // this page made its link known (see kind())
        Same,       // a page of a link already known, or of no link begun yet
    };

    Step take(const ogg_page& page);
    // The bytes ended in the middle of a link's beginnings: true when there was such a link,
    // which is then known as Other.
    bool endUndecided();

    LinkKind kind() const { return kind_; }
    // What an Other link holds, as a user would name it ("FLAC", "Theora video and Speex").
    std::string what() const;
    // The links begun so far.
    int links() const { return links_; }

private:
    bool inBeginnings_ = false;
    bool deciding_ = false;
    LinkKind kind_ = LinkKind::Other;
    std::string others_;
    bool skeleton_ = false;
    int links_ = 0;
};

// The bytes a probe looks at before it gives up on finding a page: the most the decoders
// themselves would pass over before the first page.
constexpr size_t kProbeLimit = 65536 + 4096;

// Looks at `size` bytes from the start of a stream. `atEnd`: no more bytes will come, so what
// is there is all there is.
ProbeResult probeOggStart(const unsigned char* data, size_t size, bool atEnd);

// The name of the codec whose first packet begins with these bytes ("FLAC", "Theora video"),
// or an empty text when it is not known.
std::string codecOfFirstPacket(const unsigned char* packet, size_t size);
