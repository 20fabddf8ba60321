/*
 * Tells from the first bytes of an Ogg stream which codec its first link carries. probeOggStart
 * copies the bytes into a fresh libogg sync state and hands each whole page to a LinkFollower. The
 * follower groups beginning pages into links and decides a link at its first Vorbis or Opus
 * beginning, or else at its first other page. First packets are named by matching them against the
 * signature table. When the bytes run out undecided, the probe waits for more unless the stream
 * has ended or kProbeLimit is reached.
 */
#include "codec/OggProbe.h"

#include <cstring>

namespace {

// length counts the bytes compared, zero bytes inside the literal included, so it cannot come from
// strlen.
struct Signature {
    const char* bytes;
    size_t length;
    const char* name;
};

// The first bytes of the first packet of the codecs an Ogg file may carry. Skeleton is an index
// of the other streams, not a codec of its own.
const Signature kSignatures[] = {
    {"\x01vorbis", 7, "Vorbis"},
    {"OpusHead", 8, "Opus"},
    {"\x7f" "FLAC", 5, "FLAC"},
    {"fLaC", 4, "FLAC"},
    {"Speex   ", 8, "Speex"},
    {"CELT    ", 8, "CELT"},
    {"PCM     ", 8, "PCM audio"},
    {"\x80theora", 7, "Theora video"},
    {"\x80" "daala", 6, "Daala video"},
    {"OVP80", 5, "VP8 video"},
    {"BBCD\0", 5, "Dirac video"},
    {"\x80kate\0\0\0", 8, "Kate subtitles"},
    {"\x01video\0\0\0", 9, "OGM video"},
    {"\x01" "audio\0\0\0", 9, "OGM audio"},
    {"\x01text\0\0\0\0", 9, "OGM text"},
    {"OggMIDI\0", 8, "MIDI"},
    {"\x8bJNG\r\n\x1a\n", 8, "JNG pictures"},
    {"\x8aMNG\r\n\x1a\n", 8, "MNG pictures"},
    {"\x89PNG\r\n\x1a\n", 8, "PNG pictures"},
    {"CMML\0\0\0\0", 8, "CMML text"},
    {"fishead\0", 8, "Skeleton"},
};

// A name already in the list, found by substring search, is skipped: adding Theora video, Speex,
// then Theora video again gives "Theora video and Speex".
void addName(std::string& list, const std::string& name) {
    if (list.find(name) != std::string::npos) return;
    if (!list.empty()) list += " and ";
    list += name;
}

}  // namespace

// The first signature that fully matches wins. A packet shorter than a signature never matches it,
// so an empty packet gives the empty text.
std::string codecOfFirstPacket(const unsigned char* packet, size_t size) {
    for (const Signature& signature : kSignatures) {
        if (size >= signature.length && std::memcmp(packet, signature.bytes, signature.length) == 0) {
            return signature.name;
        }
    }
    return {};
}

// A page that is not a beginning, with no link begun, returns Same and leaves links() at 0, which
// probeOggStart takes as joining past the headers.
LinkFollower::Step LinkFollower::take(const ogg_page& page) {
    if (!ogg_page_bos(&page)) {
        inBeginnings_ = false;
        if (!deciding_) return Step::Same;
        deciding_ = false;
        kind_ = LinkKind::Other;
        return Step::Decided;
    }
    if (!inBeginnings_) {
        // The first beginning after other pages starts a new link.
        inBeginnings_ = true;
        deciding_ = true;
        // Names and the Skeleton mark belong to one link, so each new link starts them afresh.
        others_.clear();
        skeleton_ = false;
        ++links_;
    }
    if (!deciding_) return Step::Same;
    const std::string name = codecOfFirstPacket(page.body, static_cast<size_t>(page.body_len));
    // The first Vorbis or Opus beginning decides, and later beginnings of the same link return
    // Same.
    if (name == "Vorbis" || name == "Opus") {
        deciding_ = false;
        kind_ = name == "Vorbis" ? LinkKind::Vorbis : LinkKind::Opus;
        return Step::Decided;
    }
    if (name == "Skeleton") {
        skeleton_ = true;
    } else {
        addName(others_, name.empty() ? std::string("a codec that is not known") : name);
    }
    return Step::Undecided;
}

// False when no link is waiting, as when no beginning was seen or the link is already decided.
bool LinkFollower::endUndecided() {
    if (!deciding_) return false;
    deciding_ = false;
    kind_ = LinkKind::Other;
    return true;
}

std::string LinkFollower::what() const {
    if (!others_.empty()) return others_;
    return skeleton_ ? "only a Skeleton index" : "no audio";
}

// The sync state is built anew on each call, so data must hold every byte from the start of the
// stream, not only the newest ones.
ProbeResult probeOggStart(const unsigned char* data, size_t size, bool atEnd) {
    ProbeResult result;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    if (size > 0) {
        char* buffer = ogg_sync_buffer(&sync, static_cast<long>(size));
        if (!buffer) {
            ogg_sync_clear(&sync);
            result.verdict = ProbeVerdict::Unknown;
            return result;
        }
        std::memcpy(buffer, data, size);
        ogg_sync_wrote(&sync, static_cast<long>(size));
    }

    LinkFollower follower;
    bool decided = false;
    ogg_page page;
    for (;;) {
        const int got = ogg_sync_pageout(&sync, &page);
        if (got == 0) break;
        if (got < 0) continue;  // bytes skipped before a page
        const LinkFollower::Step step = follower.take(page);
        if (follower.links() == 0) {
            // A page of a stream whose beginning is not here.
            result.verdict = ProbeVerdict::Unknown;
            decided = true;
            break;
        }
        if (step == LinkFollower::Step::Decided) {
            const LinkKind kind = follower.kind();
            result.verdict = kind == LinkKind::Vorbis ? ProbeVerdict::Vorbis
                             : kind == LinkKind::Opus ? ProbeVerdict::Opus
                                                      : ProbeVerdict::Foreign;
            decided = true;
            break;
        }
    }
    ogg_sync_clear(&sync);

    if (!decided) {
        // With kProbeLimit at 69632, 4000 undecided bytes not at the end give NeedMore. At the
        // limit or at the end, a begun link counts as Foreign and no link at all as Unknown.
        if (!atEnd && size < kProbeLimit) return result;  // NeedMore
        result.verdict = follower.links() > 0 ? ProbeVerdict::Foreign : ProbeVerdict::Unknown;
    }
    if (result.verdict == ProbeVerdict::Foreign) result.what = follower.what();
    return result;
}
