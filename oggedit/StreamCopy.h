// Copies a live Ogg Vorbis stream, as its bytes arrive, into new pages: the page side of saving
// a radio stream while it plays, free of files and of Windows. The bytes are cut into pages,
// the pages of each chain link are taken apart into packets, and the packets are written again
// as pages, optionally with the link's granule positions moved back to zero (LinkRebaser), so
// that a recording joined in the middle of a stream seeks and shows its length.
//
// What a server sends is untrusted. Only links that begin with a Vorbis identification page are
// copied; pages of any other stream (a multiplexed one, garbage, a stream joined without its
// headers) are left out. A link reaches the sink only once its three headers are complete, and
// every link the copy holds ends with a page marked end of stream, also when the stream is cut
// off: the copier holds the packets of the latest input page back until the next page or the end
// tells whether they are the last.
#pragma once

#include <cstdint>
#include <vector>

#include <ogg/ogg.h>

#include "oggedit/OggRewrite.h"

namespace oggedit {

class PageSink {
public:
    virtual ~PageSink() = default;
    // One finished page. `holdsAudio` is false for the pages of a link's three headers. False
    // when the page could not be written: the copier then stops.
    virtual bool writePage(const ogg_page& page, bool holdsAudio) = 0;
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
    bool startLink(const ogg_page& page);
    bool endLink();
    bool flush(bool holdsAudio);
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
    uint64_t packetIndex_ = 0;     // packets of the link so far; 0, 1, 2 are its headers
    bool held_ = false;            // the output state holds audio packets not yet on a page
    LinkRebaser rebaser_;
};

}  // namespace oggedit
