// Copies a live Ogg Vorbis or Ogg Opus stream, as its bytes arrive, into new pages: the page side
// of saving a radio stream while it plays, free of files and of Windows. The bytes are cut into
// pages, the pages of each chain link are taken apart into packets, and the packets are written
// again as pages, optionally with the link's granule positions moved back (LinkRebaser), so that
// a recording joined in the middle of a stream seeks and shows its length: a Vorbis link then
// starts near zero, an Opus link with its pre-skip, as a stream encoded from its start does.
//
// What a server sends is untrusted. Only links that begin with a Vorbis or an Opus
// identification page are copied, each by its own codec's rules (a chain may change codec);
// pages of any other stream (another codec, a multiplexed one, garbage, a stream joined without
// its headers) are left out. A link reaches the sink only once its headers are complete (three
// for Vorbis, two for Opus, each of the kind its place asks for), and every link the copy holds
// ends with a page marked end of stream, also when the stream is cut off: the copier holds the
// packets of the latest input page back until the next page or the end tells whether they are
// the last. The identification header gets a page of its own and the last header ends its page;
// an Opus link's header pages have the granule position 0 (RFC 7845), also where the stream put
// its comment header on a page with audio, whose audio then goes on a page of its own.
//
// The sink also hears where links begin and end, so that a recorder can keep each song of a
// radio stream (which marks a new song with a new link) in a file of its own: a link is announced
// with its headers before its first page, and its end after its last page, with whether the copy
// holds the whole link. A link is whole when its first audio packet followed its headers (the
// listener saw the link begin, rather than joining in the middle of it), no page of it went
// missing, and its end was seen: its page marked end of stream, or the next link's first page.
// A link cut off by the end of the copy (a stop, a failure, a stream that broke off) is not.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <ogg/ogg.h>

#include "oggedit/OggRewrite.h"

namespace oggedit {

// A link as it begins: its headers are complete, and its pages follow. What its headers say is
// given alike for both codecs; `readable` is false when the headers have the right kinds but
// could not be read (libvorbis refused a Vorbis link's, an Opus comment header's lengths lie),
// and the figures and comments are then empty: such a link would not play from a file either.
struct LinkStart {
    int serial = 0;                           // the serial number its pages have in the copy
    LinkCodec codec = LinkCodec::Vorbis;
    bool readable = false;
    unsigned channels = 0;
    long rate = 0;                            // samples per second of the decoded audio (48000 for Opus)
    long nominalBitrate = 0;                  // bits per second as the header names it; 0 when it
                                              // names none (Opus headers never do)
    const vorbis_comment* comments = nullptr; // its comments, either codec's, as one record
};

class PageSink {
public:
    virtual ~PageSink() = default;
    // One finished page. `holdsAudio` is false for the pages of a link's headers. False when the
    // page could not be written: the copier then stops.
    virtual bool writePage(const ogg_page& page, bool holdsAudio) = 0;
    // A link begins; its header pages come next. The texts live for the call only. False stops
    // the copier.
    virtual bool linkStarted(const LinkStart&) { return true; }
    // The link announced last has had its last page, marked end of stream; `whole` as above.
    // False stops the copier.
    virtual bool linkEnded(bool /*whole*/) { return true; }
};

class StreamCopier {
public:
    StreamCopier(PageSink& sink, bool fixGranules);
    ~StreamCopier();
    StreamCopier(const StreamCopier&) = delete;
    StreamCopier& operator=(const StreamCopier&) = delete;

    // The next bytes of the stream, in any split. False once the copy has stopped: the sink
    // failed, or a link broke the limits (a packet beyond kMaxPacketBytes).
    bool feed(const uint8_t* bytes, uint32_t count);
    // Ends the copy: the link in hand gets its last page, marked end of stream. Packets of a page
    // not yet complete are dropped. False when that page could not be written.
    bool finish();
    bool stopped() const { return stopped_; }

private:
    bool takePage(ogg_page& page);
    bool takeLinkPage(ogg_page& page);
    bool takePackets();
    bool startLink(const ogg_page& page, LinkCodec codec);
    // `endSeen`: the link's end was in the stream (its last page, or the next link's first).
    bool endLink(bool endSeen);
    bool flush(bool holdsAudio);
    // Tells the sink that the link in hand begins, with what its headers say.
    bool announce();
    bool stop() {
        stopped_ = true;
        return false;
    }

    PageSink& sink_;
    bool fixGranules_;
    bool stopped_ = false;
    ogg_sync_state sync_;
    ogg_stream_state input_;
    ogg_stream_state output_;
    bool live_ = false;            // a link is in hand (both stream states are set up)
    int serial_ = 0;               // of the link in hand, as the stream has it
    std::vector<int> usedSerials_; // of the links of the copy
    LinkCodec codec_ = LinkCodec::Vorbis;  // of the link in hand, told by its first page
    uint64_t headers_ = 3;         // how many header packets begin it
    uint64_t packetIndex_ = 0;     // packets of the link so far; those below headers_ are its headers
    std::vector<ogg_packet> pagePackets_;  // the packets the latest input page completed
    bool held_ = false;            // the output state holds audio packets not yet on a page
    bool announced_ = false;       // the sink heard that the link in hand began
    bool gap_ = false;             // a page of the link in hand went missing
    uint32_t nextPageNumber_ = 0;  // the page sequence number the link's next page should have
    // Decides the start of every link (whether it was joined in the middle); its positions
    // change only when fixGranules_ is set.
    LinkRebaser rebaser_;
};

}  // namespace oggedit
