#include "oggedit/StreamCopy.h"

#include <algorithm>
#include <cstring>

namespace oggedit {

namespace {

// The codec of the link that the page begins, when it is the first page of a Vorbis or an Opus
// link (its identification header, which has a page of its own, begins its body).
std::optional<LinkCodec> codecOfFirstPage(const ogg_page& page) {
    if (!ogg_page_bos(&page)) return std::nullopt;
    ogg_packet first{};
    first.packet = page.body;
    first.bytes = page.body_len;
    return codecOfIdentification(first);
}

}  // namespace

StreamCopier::StreamCopier(PageSink& sink, bool fixGranules) : sink_(sink), fixGranules_(fixGranules) {
    ogg_sync_init(&sync_);
}

StreamCopier::~StreamCopier() {
    if (live_) {
        ogg_stream_clear(&input_);
        ogg_stream_clear(&output_);
    }
    ogg_sync_clear(&sync_);
}

bool StreamCopier::feed(const uint8_t* bytes, uint32_t count) {
    if (stopped_) return false;
    char* buffer = ogg_sync_buffer(&sync_, static_cast<long>(count));
    if (!buffer) return stop();
    std::memcpy(buffer, bytes, count);
    ogg_sync_wrote(&sync_, static_cast<long>(count));
    ogg_page page;
    for (;;) {
        const int got = ogg_sync_pageout(&sync_, &page);
        if (got == 0) break;
        // Negative: bytes were skipped on the way to the next page.
        if (got < 0) continue;
        if (!takePage(page)) return stop();
    }
    return true;
}

bool StreamCopier::takePage(ogg_page& page) {
    const int serial = ogg_page_serialno(&page);
    // A new link begins with its identification page, also one that keeps the serial number of
    // the link before; any other page of another stream is no part of what plays.
    if (!live_ || serial != serial_ || ogg_page_bos(&page)) {
        const std::optional<LinkCodec> codec = codecOfFirstPage(page);
        if (!codec) return live_ && serial == serial_ ? takeLinkPage(page) : true;
        // The next link's first page is where the link in hand ended.
        if (!endLink(true) || !startLink(page, *codec)) return false;
    }
    return takeLinkPage(page);
}

bool StreamCopier::takeLinkPage(ogg_page& page) {
    // A page that does not follow the one before (a listener that joined after the headers, or
    // data lost between) leaves the link incomplete, whatever the packets show.
    // (The number is 32 bits in the page; libogg returns it as a long, 32 bits on 64-bit Windows.)
    const auto number = static_cast<uint32_t>(ogg_page_pageno(&page));
    if (number != nextPageNumber_) gap_ = true;
    nextPageNumber_ = number + 1u;
    if (ogg_stream_pagein(&input_, &page) != 0) return true;
    if (!takePackets()) return false;
    // The link's last page: it ends now rather than at the next link, so that a recorder knows at
    // once that it holds the whole link.
    if (live_ && ogg_page_eos(&page)) return endLink(true);
    return true;
}

bool StreamCopier::startLink(const ogg_page& page, LinkCodec codec) {
    serial_ = ogg_page_serialno(&page);
    codec_ = codec;
    headers_ = headerPackets(codec);
    // Every link of the copy gets a serial number of its own, as a chained file needs, even
    // from a server that repeats them.
    int outputSerial = serial_;
    while (std::find(usedSerials_.begin(), usedSerials_.end(), outputSerial) != usedSerials_.end()) ++outputSerial;
    usedSerials_.push_back(outputSerial);
    ogg_stream_init(&input_, serial_);
    ogg_stream_init(&output_, outputSerial);
    live_ = true;
    packetIndex_ = 0;
    held_ = false;
    announced_ = false;
    gap_ = false;
    nextPageNumber_ = static_cast<uint32_t>(ogg_page_pageno(&page));
    rebaser_.startLink();
    return true;
}

bool StreamCopier::endLink(bool endSeen) {
    if (!live_) return true;
    bool written = true;
    // A link that never completed its headers was never written; one that did ends here.
    if (packetIndex_ >= headers_ && held_) {
        output_.e_o_s = 1;  // libogg marks the page that empties the state as the last one
        written = flush(true);
    }
    ogg_stream_clear(&input_);
    ogg_stream_clear(&output_);
    live_ = false;
    held_ = false;
    if (!written) return false;
    if (!announced_) return true;
    announced_ = false;
    const bool whole = endSeen && !gap_ && rebaser_.decided() && !rebaser_.cutFromLonger();
    return sink_.linkEnded(whole);
}

bool StreamCopier::flush(bool holdsAudio) {
    ogg_page page;
    while (ogg_stream_flush_fill(&output_, &page, pageFill(codec_)) != 0) {
        if (!sink_.writePage(page, holdsAudio)) return false;
    }
    return true;
}

bool StreamCopier::announce() {
    LinkStart start;
    start.serial = output_.serialno;
    start.codec = codec_;
    if (codec_ == LinkCodec::Opus) {
        const OpusHeadFacts* head = rebaser_.opusHead();
        start.comments = rebaser_.headerComments();
        if (head && start.comments) {
            start.readable = true;
            start.channels = head->channels;
            // Opus always decodes at 48 kHz; the header's rate is the encoder's input.
            start.rate = 48000;
        }
    } else if (const vorbis_info* info = rebaser_.headerInfo()) {
        start.readable = true;
        start.channels = info->channels > 0 ? static_cast<unsigned>(info->channels) : 0;
        start.rate = info->rate;
        start.nominalBitrate = info->bitrate_nominal > 0 ? info->bitrate_nominal : 0;
        start.comments = rebaser_.headerComments();
    }
    if (!start.readable) start.comments = nullptr;
    if (!sink_.linkStarted(start)) return false;
    announced_ = true;
    return true;
}

bool StreamCopier::takePackets() {
    pagePackets_.clear();
    for (;;) {
        ogg_packet packet;
        const int got = ogg_stream_packetout(&input_, &packet);
        if (got == 0) break;
        // A gap in the data: the packet is lost; the next one follows.
        if (got < 0) {
            gap_ = true;
            continue;
        }
        pagePackets_.push_back(packet);
    }
    // Each Opus audio packet gets the position it ends at, so that the copy may end a page after
    // any of them (a packet continued from the page before can make the page too long for one).
    if (codec_ == LinkCodec::Opus) countOpusGranulesBack(pagePackets_, packetIndex_);
    bool first = true;
    for (ogg_packet& packet : pagePackets_) {
        if (packetIndex_ < headers_) {
            if (!isLinkHeader(codec_, packet, packetIndex_)) {
                // Not a link that plays: it is dropped whole (none of it was written yet), and
                // its pages are skipped until the next link begins.
                ogg_stream_clear(&input_);
                ogg_stream_clear(&output_);
                live_ = false;
                return true;
            }
            // An Opus link's header pages have the position 0, also where the comment header
            // shared its page with audio and so had none of its own.
            if (codec_ == LinkCodec::Opus) packet.granulepos = 0;
        } else if (first && held_) {
            // The packets of the page before end their own page, as they did in the stream.
            if (!flush(true)) return false;
            held_ = false;
        }
        first = false;
        if (fixGranules_) {
            rebaser_.apply(packet, packetIndex_);
        } else {
            // Only to learn where the link starts: the copy keeps the stream's positions.
            ogg_packet probe = packet;
            rebaser_.apply(probe, packetIndex_);
        }
        if (ogg_stream_packetin(&output_, &packet) != 0) return false;
        ++packetIndex_;
        if (packetIndex_ == headers_) {
            // The headers are complete: the sink hears of the link, then gets the identification
            // header on a page of its own and the others ending theirs, before any audio.
            if (!announce()) return false;
            if (!flush(false)) return false;
        } else if (packetIndex_ > headers_) {
            held_ = true;
        }
    }
    // A packet continued over many pages collects in the input state; past the cap the copy
    // stops rather than hold it.
    if (input_.body_fill - input_.body_returned > static_cast<long>(kMaxPacketBytes)) return false;
    return true;
}

bool StreamCopier::finish() {
    if (stopped_) return false;
    // Cut off: whatever the link in hand still lacked, the copy will never have.
    const bool written = endLink(false);
    stopped_ = true;
    return written;
}

}  // namespace oggedit
