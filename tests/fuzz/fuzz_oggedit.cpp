// libFuzzer target for the Ogg rewriter's input path: arbitrary bytes go through a tag rewrite
// and a seeking-info fix into memory. Either the rewriter refuses them, or what it wrote reads
// back with exactly the links it reported (the check that guards every real rewrite must never
// fail on the rewriter's own output), and with the same packets as the input: the identification
// header and every audio packet to the byte, and the comment header of a rewritten link with the
// old vendor string and exactly the new comments, whether the link is Vorbis or Opus. The same
// bytes, arriving as a stream in pieces, go through the stream saver's copier: whatever it writes
// is a file the rewriter reads without complaint, every link of it announced with the codec its
// first packet has, laid out as its codec asks (the identification header alone on the first
// page, the last header ending its page, an Opus link's header pages at position 0, the last page
// marked end of stream), an Opus link that was rebased starting with its pre-skip (its first
// position no later than its packets decode to), and a file the rewriter's seeking-info fix
// leaves as it is, since the copy is already what it makes.
// The title query's header skim reads them too: what it gives in place of the first link's
// headers holds the same identification and setup packets and the same comments, the pictures
// left out; for Opus, the same OpusHead, vendor and comments less the pictures, and the data
// after the comments when it is kept, and the file from where the rest is taken begins a page
// after the comment header's last one. The same bytes, as the body of an Opus comment header,
// are rebuilt with new comments: the vendor string and the data after the comments (when it is
// kept) come through unchanged.
//
// Run with the argument --make-seeds DIR, it writes small Ogg files with Vorbis- and Opus-shaped
// headers (single and chained, a stream saved from the middle, a big comment, a chain of both
// codecs) for the corpus: the rewriter reads packets, never decodes them, so the headers need
// only look right. Opus-shaped files with a picture (padding or data after the comments, pages of
// several sizes) seed the skim's Opus path.
#include <ogg/ogg.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "oggedit/HeaderSkim.h"
#include "oggedit/OggRewrite.h"
#include "oggedit/StreamCopy.h"
#include "picture/PictureBlock.h"
#include "tests/fuzz/FuzzSeeds.h"
#include "tools/OggPager.h"

namespace {

class MemoryReader : public oggedit::ByteReader {
public:
    MemoryReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    int64_t read(uint8_t* into, uint32_t room) override {
        const size_t n = size_ - at_ < room ? size_ - at_ : room;
        std::memcpy(into, data_ + at_, n);
        at_ += n;
        return static_cast<int64_t>(n);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

class MemoryWriter : public oggedit::ByteWriter {
public:
    bool write(const uint8_t* bytes, uint32_t count) override {
        bytes_.insert(bytes_.end(), bytes, bytes + count);
        return true;
    }
    std::vector<uint8_t> bytes_;
};

// The packets of every link, as the rewriter cuts them: a page of another serial number begins
// the next link, and a packet lost in a gap is passed over.
std::vector<std::vector<std::string>> packetsByLink(const uint8_t* data, size_t size) {
    std::vector<std::vector<std::string>> links;
    ogg_sync_state oy;
    ogg_sync_init(&oy);
    std::memcpy(ogg_sync_buffer(&oy, static_cast<long>(size)), data, size);
    ogg_sync_wrote(&oy, static_cast<long>(size));
    ogg_stream_state os;
    bool started = false;
    ogg_page page;
    for (;;) {
        const int got = ogg_sync_pageout(&oy, &page);
        if (got == 0) break;
        if (got < 0) continue;
        if (!started || ogg_page_serialno(&page) != os.serialno) {
            if (started) ogg_stream_clear(&os);
            ogg_stream_init(&os, ogg_page_serialno(&page));
            started = true;
            links.emplace_back();
        }
        if (ogg_stream_pagein(&os, &page) != 0) continue;
        ogg_packet packet;
        for (int out; (out = ogg_stream_packetout(&os, &packet)) != 0;) {
            if (out > 0) links.back().emplace_back(reinterpret_cast<char*>(packet.packet), static_cast<size_t>(packet.bytes));
        }
    }
    if (started) ogg_stream_clear(&os);
    ogg_sync_clear(&oy);
    return links;
}

bool readComments(const std::string& packet, std::vector<std::string>& comments);

// The vendor string and the comments of a rebuilt comment header of either codec.
bool commentsOfHeader(const std::string& packet, std::string& vendor, std::vector<std::string>& comments) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(packet.data());
    oggedit::OpusTagsView view;
    if (oggedit::isOpusTags(bytes, packet.size())) {
        if (oggedit::readOpusTags(bytes, packet.size(), view) != oggedit::Problem::None) return false;
        vendor.assign(reinterpret_cast<const char*>(view.vendor), view.vendorLength);
        comments.clear();
        for (const auto& [text, length] : view.comments) comments.emplace_back(reinterpret_cast<const char*>(text), length);
        return true;
    }
    if (packet.size() < 11 || !readComments(packet, comments)) return false;
    vendor = packet.substr(11, oggedit::readLe32(bytes + 7));
    return true;
}

void checkRoundTrip(const uint8_t* data, size_t size, const vorbis_comment* records, int count) {
    MemoryReader in(data, size);
    MemoryWriter out;
    const oggedit::Report written = oggedit::rewrite(in, out, records, count);
    if (!written.ok()) return;
    MemoryReader back(out.bytes_.data(), out.bytes_.size());
    const oggedit::Report readBack = oggedit::inspect(back);
    if (!readBack.ok() || readBack.links != written.links) std::abort();

    const auto before = packetsByLink(data, size);
    const auto after = packetsByLink(out.bytes_.data(), out.bytes_.size());
    if (before.size() != after.size()) std::abort();
    for (size_t link = 0; link < before.size(); ++link) {
        if (before[link].size() != after[link].size()) std::abort();
        for (size_t i = 0; i < before[link].size(); ++i) {
            if (i != 1 || !records || link >= static_cast<size_t>(count)) {
                if (before[link][i] != after[link][i]) std::abort();
                continue;
            }
            std::string oldVendor, newVendor;
            std::vector<std::string> oldComments, newComments;
            if (!commentsOfHeader(before[link][i], oldVendor, oldComments) ||
                !commentsOfHeader(after[link][i], newVendor, newComments) || newVendor != oldVendor ||
                newComments.size() != static_cast<size_t>(records[link].comments)) {
                std::abort();
            }
            for (size_t c = 0; c < newComments.size(); ++c) {
                if (newComments[c] != records[link].user_comments[c]) std::abort();
            }
        }
    }
}

// Keeps the copy, and each announced link's pages apart as a recorder with a file per song
// would: every page belongs to a link announced before it and not yet ended.
class MemorySink : public oggedit::PageSink {
public:
    bool writePage(const ogg_page& page, bool) override {
        if (!open_) std::abort();
        bytes_.insert(bytes_.end(), page.header, page.header + page.header_len);
        bytes_.insert(bytes_.end(), page.body, page.body + page.body_len);
        links_.back().insert(links_.back().end(), page.header, page.header + page.header_len);
        links_.back().insert(links_.back().end(), page.body, page.body + page.body_len);
        return true;
    }
    bool linkStarted(const oggedit::LinkStart& start) override {
        if (open_) std::abort();
        // What the headers say comes only from headers that could be read.
        if (!start.readable && (start.comments || start.channels || start.rate || start.nominalBitrate)) std::abort();
        open_ = true;
        links_.emplace_back();
        codecs_.push_back(start.codec);
        return true;
    }
    bool linkEnded(bool) override {
        if (!open_) std::abort();
        open_ = false;
        return true;
    }
    std::vector<uint8_t> bytes_;
    std::vector<std::vector<uint8_t>> links_;
    std::vector<oggedit::LinkCodec> codecs_;
    bool open_ = false;
};

// Checks the pages of one link of a copy (a file of that one link): its first page alone begins
// the stream and holds the identification header alone, the page that completes the last header
// holds no audio and ends with it, an Opus link's headers end on pages at position 0, the last
// page ends the stream, and, when `rebased` and every packet says how long it is, an Opus link's
// first position counts no more samples than the packets up to it decode to. Aborts otherwise.
void checkCopiedLink(const std::vector<uint8_t>& link, oggedit::LinkCodec announced, bool rebased) {
    ogg_sync_state oy;
    ogg_sync_init(&oy);
    std::memcpy(ogg_sync_buffer(&oy, static_cast<long>(link.size())), link.data(), link.size());
    ogg_sync_wrote(&oy, static_cast<long>(link.size()));
    ogg_stream_state os;
    bool started = false;
    ogg_page page;
    uint64_t packets = 0;
    uint64_t headers = 3;
    int64_t samples = 0;
    bool countable = true;
    bool firstPosition = true;
    bool lastEnded = false;
    for (size_t number = 0; ogg_sync_pageout(&oy, &page) == 1; ++number) {
        if (!started) {
            ogg_stream_init(&os, ogg_page_serialno(&page));
            started = true;
        }
        if ((number == 0) != (ogg_page_bos(&page) != 0) || lastEnded) std::abort();
        lastEnded = ogg_page_eos(&page) != 0;
        if (ogg_stream_pagein(&os, &page) != 0) std::abort();
        const uint64_t before = packets;
        ogg_packet packet;
        for (int got; (got = ogg_stream_packetout(&os, &packet)) != 0;) {
            if (got < 0) std::abort();
            if (packets == 0) {
                const std::optional<oggedit::LinkCodec> codec = oggedit::codecOfIdentification(packet);
                if (!codec || *codec != announced) std::abort();
                headers = oggedit::headerPackets(*codec);
            } else if (packets >= headers && announced == oggedit::LinkCodec::Opus) {
                const int length = oggedit::opusPacketSamples(packet.packet, static_cast<size_t>(packet.bytes));
                if (length < 0) countable = false;
                samples += length > 0 ? length : 0;
            }
            ++packets;
        }
        if (number == 0 && packets != 1) std::abort();
        // An Opus header ends on a page at position 0; the page on which the last header ends
        // holds no audio and ends with that header.
        if (before < headers && packets > before && announced == oggedit::LinkCodec::Opus &&
            ogg_page_granulepos(&page) != 0) {
            std::abort();
        }
        if (before < headers && packets >= headers && (packets > headers || os.body_fill != os.body_returned)) {
            std::abort();
        }
        if (rebased && announced == oggedit::LinkCodec::Opus && packets > headers && firstPosition &&
            ogg_page_granulepos(&page) >= 0) {
            firstPosition = false;
            if (countable && ogg_page_granulepos(&page) > samples) std::abort();
        }
    }
    // A link of the copy has its headers; one with audio ends with a page marked as the last.
    if (packets < headers || (packets > headers && !lastEnded)) std::abort();
    if (started) ogg_stream_clear(&os);
    ogg_sync_clear(&oy);
}

void checkStreamCopy(const uint8_t* data, size_t size, bool fix) {
    MemorySink sink;
    oggedit::StreamCopier copier(sink, fix);
    // Pieces of varying size, as a network hands them over.
    size_t at = 0;
    for (size_t piece = 1; at < size; piece = piece * 3 % 1000 + 1) {
        const size_t n = size - at < piece ? size - at : piece;
        if (!copier.feed(data + at, static_cast<uint32_t>(n))) std::abort();
        at += n;
    }
    if (!copier.finish()) std::abort();
    if (sink.open_) std::abort();
    if (sink.bytes_.empty()) return;
    MemoryReader back(sink.bytes_.data(), sink.bytes_.size());
    if (!oggedit::inspect(back).ok()) std::abort();
    // Each link alone is a file of one link that reads back clean.
    for (size_t i = 0; i < sink.links_.size(); ++i) {
        const std::vector<uint8_t>& link = sink.links_[i];
        MemoryReader alone(link.data(), link.size());
        const oggedit::Report report = oggedit::inspect(alone);
        if (!report.ok() || report.links.size() != 1) std::abort();
        checkCopiedLink(link, sink.codecs_[i], fix);
    }
    // A rebased copy is what the seeking-info fix makes of it: "Fix saved files..." leaves it as
    // it is.
    if (fix) {
        MemoryReader again(sink.bytes_.data(), sink.bytes_.size());
        MemoryWriter fixed;
        if (!oggedit::rewrite(again, fixed, nullptr, 0).ok() || fixed.bytes_ != sink.bytes_) std::abort();
    }
}

class MemoryRandomReader : public oggedit::RandomReader {
public:
    MemoryRandomReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    int64_t readAt(uint64_t offset, uint8_t* into, uint32_t count) override {
        if (offset >= size_) return 0;
        const size_t n = size_ - offset < count ? size_ - offset : count;
        std::memcpy(into, data_ + offset, n);
        return static_cast<int64_t>(n);
    }
    uint64_t size() override { return size_; }

private:
    const uint8_t* data_;
    size_t size_;
};

// The first three packets of the first logical stream, as libogg cuts them; fewer when the bytes
// do not hold three. With `hole`, the look goes on past a damaged page and tells whether libogg
// met a gap on the way (a page lost, or bytes at the end that make no page).
std::vector<std::string> firstPackets(const uint8_t* data, size_t size, bool* hole = nullptr) {
    std::vector<std::string> packets;
    ogg_sync_state oy;
    ogg_sync_init(&oy);
    std::memcpy(ogg_sync_buffer(&oy, static_cast<long>(size)), data, size);
    ogg_sync_wrote(&oy, static_cast<long>(size));
    ogg_stream_state os;
    bool started = false;
    ogg_page page;
    int synced = 0;
    // Bytes passed over on the way to a page (a damaged page) end the look, or, when the caller
    // asks about gaps, are one.
    while (packets.size() < 3 && (synced = ogg_sync_pageout(&oy, &page)) != 0) {
        if (synced < 0) {
            if (!hole) break;
            *hole = true;
            continue;
        }
        if (!started) {
            ogg_stream_init(&os, ogg_page_serialno(&page));
            started = true;
        }
        if (ogg_stream_pagein(&os, &page) != 0) continue;
        ogg_packet packet;
        int got = 0;
        while (packets.size() < 3 && (got = ogg_stream_packetout(&os, &packet)) == 1) {
            packets.emplace_back(reinterpret_cast<char*>(packet.packet), static_cast<size_t>(packet.bytes));
        }
        if (got < 0 && hole) *hole = true;
    }
    // Bytes left over that make no whole page: a damaged page that claims more than there is.
    if (hole && packets.size() < 3 && oy.returned < oy.fill) *hole = true;
    if (started) ogg_stream_clear(&os);
    ogg_sync_clear(&oy);
    return packets;
}

// The comments of a Vorbis comment packet; false when it is not one.
bool readComments(const std::string& packet, std::vector<std::string>& comments) {
    size_t at = 7;
    auto number = [&](uint32_t& v) {
        if (packet.size() - at < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(packet[at + i])) << (8 * i);
        at += 4;
        return true;
    };
    uint32_t length = 0, count = 0;
    if (packet.size() < at || packet.compare(0, 7, "\3vorbis") != 0) return false;
    if (!number(length) || packet.size() - at < length) return false;
    at += length;
    if (!number(count)) return false;
    comments.clear();
    for (uint32_t i = 0; i < count; ++i) {
        if (!number(length) || packet.size() - at < length) return false;
        comments.push_back(packet.substr(at, length));
        at += length;
    }
    return true;
}

bool isPictureComment(const std::string& comment) {
    const picture::CommentKind kind = picture::kindOf(comment);
    return kind == picture::CommentKind::BlockPicture || kind == picture::CommentKind::LegacyCoverArt;
}

std::string viewText(const unsigned char* bytes, size_t length) {
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

// An Opus file's skim: the head holds exactly the OpusHead and OpusTags packets, on pages
// numbered from 0 of one stream, the OpusHead being the file's; its comments are the file's less
// the pictures, with its vendor, and the data after the comments when that is kept; and the file
// up to where the rest is taken from holds those two headers, the comment header ending there.
// Where libogg meets a gap in the file's headers (a damaged page that the skim jumped over
// inside a picture), only what the head holds is checked.
void checkOpusSkim(const uint8_t* data, size_t size, const oggedit::SkimResult& skim) {
    bool headHole = false;
    const std::vector<std::string> after = firstPackets(skim.head.data(), skim.head.size(), &headHole);
    if (headHole || after.size() != 2) std::abort();
    oggedit::OpusTagsView kept;
    const auto* keptBytes = reinterpret_cast<const unsigned char*>(after[1].data());
    if (oggedit::readOpusTags(keptBytes, after[1].size(), kept) != oggedit::Problem::None) std::abort();
    for (const auto& [bytes, length] : kept.comments) {
        if (isPictureComment(viewText(bytes, length))) std::abort();
    }
    if (kept.tailLength > 0 && !kept.keepsTail()) std::abort();
    // The head begins with the file's first page as it is (the skim took that page whole).
    if (size < 27) std::abort();
    size_t firstPage = 27 + size_t{data[26]};
    for (size_t i = 0; i < data[26] && 27 + i < size; ++i) firstPage += data[27 + i];
    if (firstPage > size || firstPage > skim.head.size() || std::memcmp(skim.head.data(), data, firstPage) != 0) {
        std::abort();
    }

    bool hole = false;
    const std::vector<std::string> before = firstPackets(data, size, &hole);
    if (hole) return;
    if (before.size() < 2 || before[0] != after[0]) std::abort();
    // The comment header ends the page before the rest.
    bool cut = false;
    const std::vector<std::string> upToRest = firstPackets(data, static_cast<size_t>(skim.restOffset), &cut);
    if (cut || upToRest.size() != 2 || upToRest[1] != before[1]) std::abort();
    oggedit::OpusTagsView all;
    const auto* allBytes = reinterpret_cast<const unsigned char*>(before[1].data());
    if (oggedit::readOpusTags(allBytes, before[1].size(), all) != oggedit::Problem::None) std::abort();
    if (viewText(all.vendor, all.vendorLength) != viewText(kept.vendor, kept.vendorLength)) std::abort();
    std::vector<std::string> expected;
    for (const auto& [bytes, length] : all.comments) {
        if (!isPictureComment(viewText(bytes, length))) expected.push_back(viewText(bytes, length));
    }
    if (expected.size() != kept.comments.size() || skim.commentsDropped != all.comments.size() - kept.comments.size()) {
        std::abort();
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] != viewText(kept.comments[i].first, kept.comments[i].second)) std::abort();
    }
    const size_t tail = all.keepsTail() ? all.tailLength : 0;
    if (kept.tailLength != tail || (tail > 0 && std::memcmp(kept.tail, all.tail, tail) != 0)) std::abort();
}

void checkSkim(const uint8_t* data, size_t size) {
    MemoryRandomReader reader(data, size);
    // No threshold: small inputs are skimmed too.
    const oggedit::SkimResult skim = oggedit::skimHeaders(reader, 0);
    if (!skim.skimmed) return;
    if (skim.restOffset > size) std::abort();
    if (skim.codec == oggedit::LinkCodec::Opus) {
        checkOpusSkim(data, size, skim);
        return;
    }
    const std::vector<std::string> before = firstPackets(data, size);
    const std::vector<std::string> after = firstPackets(skim.head.data(), skim.head.size());
    if (before.size() != 3 || after.size() != 3 || before[0] != after[0] || before[2] != after[2]) std::abort();
    std::vector<std::string> all, kept;
    if (!readComments(before[1], all) || !readComments(after[1], kept)) std::abort();
    std::vector<std::string> expected;
    for (const std::string& comment : all) {
        const picture::CommentKind kind = picture::kindOf(comment);
        if (kind != picture::CommentKind::BlockPicture && kind != picture::CommentKind::LegacyCoverArt) {
            expected.push_back(comment);
        }
    }
    if (kept != expected || skim.commentsDropped != all.size() - kept.size()) std::abort();
}

// --- seeds ---

std::string header(unsigned char type, const std::string& rest) {
    return std::string(1, static_cast<char>(type)) + "vorbis" + rest;
}

std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// Packets of one logical stream laid out on pages appended to a seed file.
class SeedStream {
public:
    SeedStream(std::string& file, int serial) : file_(file) { ogg_stream_init(&os_, serial); }
    ~SeedStream() { ogg_stream_clear(&os_); }
    void put(const std::string& bytes, int64_t granule, bool eos = false) {
        ogg_packet p{};
        p.packet = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
        p.bytes = static_cast<long>(bytes.size());
        p.b_o_s = number_ == 0;
        p.e_o_s = eos;
        p.granulepos = granule;
        p.packetno = number_++;
        ogg_stream_packetin(&os_, &p);
    }
    // Ends the page in hand (flush), or writes only the pages libogg considers full.
    void drain(bool flush = true) {
        ogg_page page;
        while (flush ? ogg_stream_flush(&os_, &page) : ogg_stream_pageout(&os_, &page)) {
            file_.append(reinterpret_cast<char*>(page.header), page.header_len);
            file_.append(reinterpret_cast<char*>(page.body), page.body_len);
        }
    }

private:
    std::string& file_;
    ogg_stream_state os_;
    long number_ = 0;
};

void addLink(std::string& file, int serial, int64_t firstGranule, const std::string& comment) {
    SeedStream link(file, serial);
    link.put(header(1, std::string(23, '\1')), 0);
    link.drain();
    link.put(header(3, le32(6) + "vendor" + le32(1) + le32(static_cast<uint32_t>(comment.size())) + comment + "\1"), 0);
    link.put(header(5, std::string(40, '\5')), 0);
    link.drain();
    for (int i = 0; i < 40; ++i) {
        link.put(std::string(60 + i % 7, static_cast<char>(i)), firstGranule + 512 * (i + 1), i == 39);
        if (i % 8 == 7) link.drain();
    }
    link.drain();
}

// An Opus-shaped link: an OpusHead on its own page, an OpusTags of `comments` and `tail` on
// pages of `segments` lacing values each (0: libogg's), and forty small audio packets of 20 ms
// with positions counted from `firstGranule`. The packets are not Opus audio: the skim and the
// rewriter never decode them.
void addOpusLink(std::string& file, uint32_t serial, const std::vector<std::string>& comments, const std::string& tail,
                 int segments, int64_t firstGranule = 0) {
    const std::string head = std::string("OpusHead\x01\x02\x38\x01", 12) + le32(48000) + std::string(3, '\0');
    std::string tags = "OpusTags" + le32(6) + "vendor" + le32(static_cast<uint32_t>(comments.size()));
    for (const std::string& comment : comments) tags += le32(static_cast<uint32_t>(comment.size())) + comment;
    tags += tail;
    auto append = [&file](const ogg_page& page) {
        file.append(reinterpret_cast<const char*>(page.header), page.header_len);
        file.append(reinterpret_cast<const char*>(page.body), page.body_len);
    };
    uint32_t sequence = 0;
    auto bytes = [](const std::string& s) {
        return oggpager::PacketBytes{reinterpret_cast<const unsigned char*>(s.data()), s.size()};
    };
    oggpager::cutPages(serial, sequence, true, {bytes(head)}, {255}, append);
    oggpager::cutPages(serial, sequence, false, {bytes(tags)}, {segments > 0 ? segments : 255}, append);
    ogg_stream_state os;
    ogg_stream_init(&os, static_cast<int>(serial));
    os.pageno = sequence;
    os.b_o_s = 1;
    for (int i = 0; i < 40; ++i) {
        const std::string audio(30 + i % 5, static_cast<char>(0xF8));
        ogg_packet p{};
        p.packet = reinterpret_cast<unsigned char*>(const_cast<char*>(audio.data()));
        p.bytes = static_cast<long>(audio.size());
        p.e_o_s = i == 39;
        p.granulepos = firstGranule + 960 * (i + 1);
        p.packetno = 2 + i;
        ogg_stream_packetin(&os, &p);
        ogg_page page;
        while (i % 10 == 9 ? ogg_stream_flush(&os, &page) : ogg_stream_pageout(&os, &page)) append(page);
    }
    ogg_page page;
    while (ogg_stream_flush(&os, &page)) append(page);
    ogg_stream_clear(&os);
}

int makeSeeds(const char* folder) {
    const struct {
        const char* name;
        std::vector<int64_t> links;  // first granule of each link
        size_t commentBytes;
    } seeds[] = {
        {"single", {0}, 20},
        {"chained", {0, 0, 0}, 10},
        {"from_the_middle", {4410000}, 10},
        {"big_comment", {0}, 70000},
    };
    for (const auto& seed : seeds) {
        std::string file;
        int serial = 1000;
        for (int64_t first : seed.links) addLink(file, serial++, first, "TITLE=" + std::string(seed.commentBytes, 'c'));
        if (!writeSeed(folder, seed.name, file.data(), file.size())) return 1;
    }
    // A picture comment for the header skim, long enough to span pages. Its value need not be
    // sound base64: the skim goes by the comment's name.
    std::string file;
    addLink(file, 2000, 0, "METADATA_BLOCK_PICTURE=" + std::string(9000, 'A'));
    if (!writeSeed(folder, "picture_comment", file.data(), file.size())) return 1;
    // The body of an Opus comment header (after "OpusTags"): a vendor, two comments and data to
    // keep after them.
    const std::string opusTags("\x0d\0\0\0libopus 1.3.1\x02\0\0\0\x05\0\0\0A=one\x05\0\0\0B=two\x01kept", 44);
    if (!writeSeed(folder, "opus_tags", opusTags.data(), opusTags.size())) return 1;
    // Opus links: one from the start, one saved from the middle, and a chain of both codecs.
    for (const int64_t first : {int64_t{0}, int64_t{28800000}}) {
        std::string opus;
        addOpusLink(opus, 3000, {"TITLE=opus"}, "\1kept", 0, first);
        if (!writeSeed(folder, first == 0 ? "opus_single" : "opus_from_the_middle", opus.data(), opus.size())) return 1;
    }
    std::string mixed;
    addLink(mixed, 4000, 0, "TITLE=vorbis");
    addOpusLink(mixed, 4001, {"TITLE=opus"}, "", 0);
    if (!writeSeed(folder, "vorbis_then_opus", mixed.data(), mixed.size())) return 1;
    // Opus files for the skim: a picture between two comments, then padding or data to keep, on
    // libogg's pages, on pages of 16 lacing values and of one; one of them chained.
    const struct {
        const char* name;
        std::string tail;
        int segments;  // per page of the comment header; 0: libogg's
        bool chained;
    } opusSeeds[] = {
        {"opus_picture_padding", std::string(300, '\0'), 0, false},
        {"opus_picture_data", "\x01kept data", 16, false},
        {"opus_picture_small_pages", "", 1, false},
        {"opus_picture_chained", std::string(20, '\0'), 16, true},
    };
    for (const auto& seed : opusSeeds) {
        std::string file;
        addOpusLink(file, 3000, {"TITLE=Opus", "METADATA_BLOCK_PICTURE=" + std::string(9000, 'A'), "ARTIST=A"}, seed.tail,
                    seed.segments);
        if (seed.chained) addOpusLink(file, 3001, {"TITLE=Second"}, "", 0);
        if (!writeSeed(folder, seed.name, file.data(), file.size())) return 1;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    makeSeedsWhenAsked(*argc, *argv, makeSeeds);
    return 0;
}

// The bytes after "OpusTags" as an Opus comment header, rebuilt with `record`: either it is
// refused, or the new header reads back with the old vendor string, exactly the new comments and
// the old data after the comments when that is kept.
void checkOpusTags(const uint8_t* data, size_t size, const vorbis_comment& record) {
    std::vector<unsigned char> old{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    old.insert(old.end(), data, data + size);
    std::vector<unsigned char> built;
    if (oggedit::buildOpusCommentPacket(old.data(), old.size(), record, built) != oggedit::Problem::None) return;
    oggedit::OpusTagsView before;
    oggedit::OpusTagsView after;
    if (oggedit::readOpusTags(old.data(), old.size(), before) != oggedit::Problem::None ||
        oggedit::readOpusTags(built.data(), built.size(), after) != oggedit::Problem::None) {
        std::abort();
    }
    if (after.vendorLength != before.vendorLength ||
        std::memcmp(after.vendor, before.vendor, before.vendorLength) != 0 ||
        after.comments.size() != static_cast<size_t>(record.comments)) {
        std::abort();
    }
    for (size_t i = 0; i < after.comments.size(); ++i) {
        const auto& [bytes, length] = after.comments[i];
        if (length != std::strlen(record.user_comments[i]) || std::memcmp(bytes, record.user_comments[i], length) != 0) {
            std::abort();
        }
    }
    const size_t kept = before.keepsTail() ? before.tailLength : 0;
    if (after.tailLength != kept || (kept > 0 && std::memcmp(after.tail, before.tail, kept) != 0)) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char title[] = "TITLE=fuzz";
    char artist[] = "ARTIST=\xf0\x9f\x8e\xb5";
    char* comments[] = {title, artist};
    vorbis_comment records[2]{};
    for (vorbis_comment& r : records) {
        r.user_comments = comments;
        r.comments = 2;
    }
    checkRoundTrip(data, size, records, 2);
    checkRoundTrip(data, size, nullptr, 0);
    checkStreamCopy(data, size, true);
    checkStreamCopy(data, size, false);
    checkSkim(data, size);
    checkOpusTags(data, size, records[0]);
    return 0;
}
