// The Opus comment header taken apart and built again: the vendor kept, the comments replaced,
// the data after the comments kept when its first byte has its lowest bit set and dropped as
// padding otherwise, and every lying length refused. Then whole Opus links, built here packet by
// packet, through the rewriter: new comments with the identification header and the audio kept to
// the byte, a comment header that shares its page with audio mended, a link joined in the middle
// rebased to start with its pre-skip, and every damaged header refused with its reason.
#include <gtest/gtest.h>

#include <ogg/ogg.h>

#include <algorithm>
#include <climits>

#include <cstring>
#include <string>
#include <vector>

#include "oggedit/OggRewrite.h"

namespace {

using Bytes = std::vector<unsigned char>;

void addLe32(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void addText(Bytes& out, const std::string& text) {
    addLe32(out, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

Bytes opusTags(const std::string& vendor, const std::vector<std::string>& comments, const Bytes& tail = {}) {
    Bytes out{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    addText(out, vendor);
    addLe32(out, static_cast<uint32_t>(comments.size()));
    for (const std::string& comment : comments) addText(out, comment);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

Bytes opusHead(unsigned version = 1, unsigned channels = 2, unsigned preSkip = 312) {
    Bytes out{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
    out.push_back(static_cast<unsigned char>(version));
    out.push_back(static_cast<unsigned char>(channels));
    out.push_back(static_cast<unsigned char>(preSkip));
    out.push_back(static_cast<unsigned char>(preSkip >> 8));
    addLe32(out, 44100);
    out.insert(out.end(), {0, 0, 0});  // output gain 0, mapping family 0
    return out;
}

const std::string kVendor = "test encoder";

// A 20 ms CELT packet (960 samples at 48 kHz) with a body that tells the packets apart.
Bytes audioPacket(int index, size_t size = 0) {
    Bytes out{0xF8};
    const size_t body = size > 0 ? size - 1 : 40 + index % 7;
    for (size_t i = 0; i < body; ++i) out.push_back(static_cast<unsigned char>(index * 31 + i));
    return out;
}

struct Page {
    int64_t granule;
    bool bos, eos;
    uint32_t serial;
    std::vector<Bytes> packets;  // the packets that end on the page
};

// Lays out a link: the identification header alone, then the comment header, then the audio
// packets `perPage` to a page with positions counted from `startGranule` on (a page may hold more
// than libogg's 4096 bytes, as Opus encoders write them; with perPage 0, the audio in pages of 255
// lacing values, packets continued from one page to the next). With `tagsShareAPage` the comment
// header and the first audio packets go on one page, as a careless muxer might. `packetBytes`
// sets the audio packets' size.
Bytes buildLink(uint32_t serial, const Bytes& head, const Bytes& tags, int audioPackets, int perPage,
                int64_t startGranule, bool tagsShareAPage = false, size_t packetBytes = 0) {
    Bytes file;
    ogg_stream_state state;
    ogg_stream_init(&state, static_cast<int>(serial));
    auto flush = [&] {
        ogg_page page;
        while (ogg_stream_flush_fill(&state, &page, 255 * 255) != 0) {
            file.insert(file.end(), page.header, page.header + page.header_len);
            file.insert(file.end(), page.body, page.body + page.body_len);
        }
    };
    int64_t packetNo = 0;
    auto put = [&](const Bytes& bytes, int64_t granule, bool last) {
        ogg_packet packet{};
        packet.packet = const_cast<unsigned char*>(bytes.data());
        packet.bytes = static_cast<long>(bytes.size());
        packet.b_o_s = packetNo == 0;
        packet.e_o_s = last;
        packet.granulepos = granule;
        packet.packetno = packetNo++;
        ogg_stream_packetin(&state, &packet);
    };
    put(head, 0, false);
    flush();
    int64_t granule = startGranule;
    put(tags, tagsShareAPage ? -1 : 0, false);
    if (!tagsShareAPage) flush();
    for (int i = 0; i < audioPackets; ++i) {
        granule += 960;
        const bool last = i + 1 == audioPackets;
        put(audioPacket(i, packetBytes), granule, last);
        if (perPage > 0 && ((i + 1) % perPage == 0 || last)) flush();
    }
    ogg_page page;
    while (ogg_stream_flush_fill(&state, &page, INT_MAX) != 0) {
        file.insert(file.end(), page.header, page.header + page.header_len);
        file.insert(file.end(), page.body, page.body + page.body_len);
    }
    ogg_stream_clear(&state);
    return file;
}

std::vector<Page> pagesOf(const Bytes& file) {
    std::vector<Page> pages;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char* buffer = ogg_sync_buffer(&sync, static_cast<long>(file.size()));
    std::memcpy(buffer, file.data(), file.size());
    ogg_sync_wrote(&sync, static_cast<long>(file.size()));
    ogg_stream_state state;
    bool live = false;
    ogg_page page;
    while (ogg_sync_pageout(&sync, &page) == 1) {
        if (ogg_page_bos(&page)) {
            if (live) ogg_stream_clear(&state);
            ogg_stream_init(&state, ogg_page_serialno(&page));
            live = true;
        }
        if (!live) continue;
        ogg_stream_pagein(&state, &page);
        Page facts{ogg_page_granulepos(&page), ogg_page_bos(&page) != 0, ogg_page_eos(&page) != 0,
                   static_cast<uint32_t>(ogg_page_serialno(&page)), {}};
        ogg_packet packet;
        while (ogg_stream_packetout(&state, &packet) == 1) facts.packets.emplace_back(packet.packet, packet.packet + packet.bytes);
        pages.push_back(std::move(facts));
    }
    if (live) ogg_stream_clear(&state);
    ogg_sync_clear(&sync);
    return pages;
}

std::vector<Bytes> packetsOf(const std::vector<Page>& pages) {
    std::vector<Bytes> packets;
    for (const Page& page : pages) packets.insert(packets.end(), page.packets.begin(), page.packets.end());
    return packets;
}

class MemoryReader : public oggedit::ByteReader {
public:
    explicit MemoryReader(const Bytes& bytes) : bytes_(bytes) {}
    int64_t read(uint8_t* into, uint32_t room) override {
        const size_t n = std::min<size_t>(room, bytes_.size() - at_);
        std::memcpy(into, bytes_.data() + at_, n);
        at_ += n;
        return static_cast<int64_t>(n);
    }

private:
    const Bytes& bytes_;
    size_t at_ = 0;
};

class MemoryWriter : public oggedit::ByteWriter {
public:
    bool write(const uint8_t* bytes, uint32_t count) override {
        bytes_.insert(bytes_.end(), bytes, bytes + count);
        return true;
    }
    Bytes bytes_;
};

std::vector<std::string> commentsOf(const oggedit::OpusTagsView& view) {
    std::vector<std::string> texts;
    for (const auto& [bytes, length] : view.comments) texts.emplace_back(reinterpret_cast<const char*>(bytes), length);
    return texts;
}

// A record of new comments, as the rewriter gets them.
struct Record {
    explicit Record(std::vector<std::string> texts) : texts_(std::move(texts)) {
        for (std::string& text : texts_) pointers_.push_back(text.data());
        record.user_comments = pointers_.data();
        record.comments = static_cast<int>(pointers_.size());
    }
    vorbis_comment record{};

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

oggedit::Report rewriteBytes(const Bytes& in, Bytes& out, const vorbis_comment* records, int count) {
    MemoryReader reader(in);
    MemoryWriter writer;
    const oggedit::Report report = oggedit::rewrite(reader, writer, records, count);
    out = std::move(writer.bytes_);
    return report;
}

oggedit::Report inspectBytes(const Bytes& in) {
    MemoryReader reader(in);
    return oggedit::inspect(reader);
}

}  // namespace

TEST(OpusTags, RebuiltWithNewCommentsKeepsTheVendorAndTheDataAfterThem) {
    struct Case {
        const char* name;
        Bytes tail;
        Bytes kept;  // what the new header carries after its comments
    };
    const Case cases[] = {
        {"nothing after the comments", {}, {}},
        {"data to keep (lowest bit set)", {0x01, 0xAB, 0x00, 0xCD}, {0x01, 0xAB, 0x00, 0xCD}},
        {"padding (lowest bit clear)", Bytes(300, 0x00), {}},
        {"padding that is not zero", {0x02, 0xFF, 0xFF}, {}},
    };
    const Record fresh({"TITLE=Новое", "ARTIST=One", "ARTIST=Two", "EMPTY="});
    for (const Case& c : cases) {
        const Bytes old = opusTags("libopus 1.3.1", {"TITLE=Old", "R128_TRACK_GAIN=-256"}, c.tail);
        Bytes built;
        ASSERT_EQ(oggedit::buildOpusCommentPacket(old.data(), old.size(), fresh.record, built), oggedit::Problem::None)
            << c.name;
        EXPECT_EQ(built, opusTags("libopus 1.3.1", {"TITLE=Новое", "ARTIST=One", "ARTIST=Two", "EMPTY="}, c.kept))
            << c.name;
        oggedit::OpusTagsView view;
        ASSERT_EQ(oggedit::readOpusTags(built.data(), built.size(), view), oggedit::Problem::None) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.vendor), view.vendorLength), "libopus 1.3.1");
        EXPECT_EQ(commentsOf(view).size(), 4u);
        EXPECT_EQ(view.keepsTail(), !c.kept.empty()) << c.name;
    }
}

TEST(OpusTags, LyingLengthsAndOtherPacketsAreRefused) {
    const Bytes good = opusTags("vendor", {"A=1", "B=2"});
    struct Case {
        const char* name;
        Bytes packet;
    };
    Bytes vendorTooLong = good;
    vendorTooLong[8] = 0xFF;
    Bytes countTooLarge = good;
    countTooLarge[8 + 4 + 6] = 0x40;  // 64 comments in a packet with room for two
    Bytes countHuge = good;
    countHuge[8 + 4 + 6 + 3] = 0xFF;
    Bytes commentTooLong = good;
    commentTooLong[8 + 4 + 6 + 4] = 0x7F;
    const Bytes vorbis{0x03, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const Case cases[] = {
        {"vendor length past the end", vendorTooLong},
        {"more comments than the packet holds", countTooLarge},
        {"a count near 2^32", countHuge},
        {"a comment past the end", commentTooLong},
        {"cut before the count", Bytes(good.begin(), good.begin() + 8 + 4 + 6 + 2)},
        {"cut inside a comment", Bytes(good.begin(), good.end() - 1)},
        {"a Vorbis comment header", vorbis},
        {"nothing", {}},
    };
    const Record fresh({"TITLE=x"});
    for (const Case& c : cases) {
        oggedit::OpusTagsView view;
        EXPECT_EQ(oggedit::readOpusTags(c.packet.data(), c.packet.size(), view), oggedit::Problem::BadCommentHeader)
            << c.name;
        Bytes built;
        EXPECT_EQ(oggedit::buildOpusCommentPacket(c.packet.data(), c.packet.size(), fresh.record, built),
                  oggedit::Problem::BadCommentHeader)
            << c.name;
    }
    oggedit::OpusTagsView view;
    EXPECT_EQ(oggedit::readOpusTags(good.data(), good.size(), view), oggedit::Problem::None);
    EXPECT_EQ(commentsOf(view), (std::vector<std::string>{"A=1", "B=2"}));
}

TEST(OpusRewrite, NewCommentsKeepTheHeadTheAudioAndThePagesPositions) {
    const Bytes kept{0x01, 0xAA, 0xBB};
    for (const bool share : {false, true}) {
        const Bytes head = opusHead();
        const Bytes in = buildLink(7, head, opusTags(kVendor, {"TITLE=Old", "ARTIST=A"}, kept), 25, 4, 0, share);
        const Record fresh({"TITLE=Новое 🎵", "ARTIST=A", "EMPTY="});
        Bytes out;
        const oggedit::Report report = rewriteBytes(in, out, &fresh.record, 1);
        ASSERT_TRUE(report.ok()) << oggedit::describe(report.problem);
        EXPECT_EQ(inspectBytes(out).links, report.links);

        const std::vector<Page> before = pagesOf(in);
        const std::vector<Page> after = pagesOf(out);
        ASSERT_GE(after.size(), 3u);
        // The identification header alone on the first page, the comment header ending the
        // second, both at position 0; then the audio.
        EXPECT_TRUE(after[0].bos);
        EXPECT_EQ(after[0].packets, std::vector<Bytes>{head});
        EXPECT_EQ(after[0].granule, 0);
        EXPECT_EQ(after[1].packets, std::vector<Bytes>{opusTags(kVendor, {"TITLE=Новое 🎵", "ARTIST=A", "EMPTY="}, kept)});
        EXPECT_EQ(after[1].granule, 0);
        std::vector<Bytes> audioBefore = packetsOf(before);
        audioBefore.erase(audioBefore.begin(), audioBefore.begin() + 2);
        std::vector<Bytes> audioAfter = packetsOf(after);
        audioAfter.erase(audioAfter.begin(), audioAfter.begin() + 2);
        EXPECT_EQ(audioAfter, audioBefore) << "tags share a page: " << share;
        // Every audio page of the input ends where one of the copy ends, at the same position.
        std::vector<int64_t> endsBefore, endsAfter;
        for (const Page& page : before)
            if (page.granule > 0) endsBefore.push_back(page.granule);
        for (size_t i = 2; i < after.size(); ++i) endsAfter.push_back(after[i].granule);
        EXPECT_EQ(endsAfter, endsBefore);
        EXPECT_TRUE(after.back().eos);
    }
}

TEST(OpusRewrite, EveryPageOnWhichAPacketEndsSaysWhereItIs) {
    // Packets of 300 bytes (two lacing values) on pages of 255 values: every page continues a
    // packet from the one before, so the copy, which lays out whole packets, cannot end its pages
    // where the input's ended and must cut some in other places.
    const Bytes in = buildLink(5, opusHead(), opusTags(kVendor, {"TITLE=x"}), 400, 0, 0, false, 300);
    const Record fresh({"TITLE=y"});
    Bytes out;
    const oggedit::Report report = rewriteBytes(in, out, &fresh.record, 1);
    ASSERT_TRUE(report.ok()) << oggedit::describe(report.problem);
    const std::vector<Page> after = pagesOf(out);
    int64_t packets = 0;
    for (size_t i = 2; i < after.size(); ++i) {
        packets += static_cast<int64_t>(after[i].packets.size());
        if (!after[i].packets.empty()) {
            EXPECT_EQ(after[i].granule, packets * 960) << "page " << i;
        }
    }
    EXPECT_EQ(packets, 400);
    EXPECT_EQ(packetsOf(after).size(), packetsOf(pagesOf(in)).size());
}

TEST(OpusRewrite, ALinkJoinedInTheMiddleStartsWithItsPreSkipAndOneFromTheStartIsKept) {
    struct Case {
        const char* name;
        int64_t startGranule;  // where the stream's positions were when the link's audio began
        int perPage;           // audio packets of 960 samples on a page
        int packets;
    };
    const Case cases[] = {
        {"from the start", 0, 4, 30},
        {"joined after ten minutes", 48000 * 600 + 123, 4, 30},
        // Each page holds more than 4096 bytes: the copy's pages are the input's, none of them
        // cut in two with a packet ending on the first part at the position -1.
        {"from the start, on pages of more than 4096 bytes", 0, 120, 300},
        {"joined, on pages of more than 4096 bytes", 48000 * 600 + 123, 120, 300},
    };
    for (const Case& c : cases) {
        const Bytes in = buildLink(9, opusHead(1, 2, 312), opusTags(kVendor, {"TITLE=Radio"}), c.packets, c.perPage,
                                   c.startGranule);
        Bytes out;
        const oggedit::Report report = rewriteBytes(in, out, nullptr, 0);
        ASSERT_TRUE(report.ok()) << c.name << ": " << oggedit::describe(report.problem);
        const std::vector<Page> after = pagesOf(out);
        ASSERT_GE(after.size(), 4u);
        EXPECT_EQ(after[2].granule, c.perPage * 960) << c.name;
        EXPECT_EQ(after.back().granule, c.packets * 960) << c.name;
        EXPECT_EQ(after.size(), pagesOf(in).size()) << c.name;
        for (const Page& page : after) EXPECT_TRUE(page.granule >= 0 || page.packets.empty()) << c.name;
        EXPECT_EQ(packetsOf(after), packetsOf(pagesOf(in))) << c.name;
        if (c.startGranule == 0) {
            EXPECT_EQ(out, in) << c.name;
        }
    }
}

TEST(OpusRewrite, ALinkCutOffBeforeItsLastPageEndsWithAPageMarkedLast) {
    // A recording torn by a crash: its last page is only partly there.
    const Bytes whole = buildLink(11, opusHead(), opusTags(kVendor, {"TITLE=Torn"}), 30, 4, 0);
    size_t lastPage = 0;
    for (size_t at = 0; at < whole.size();) {
        lastPage = at;
        size_t body = 0;
        for (int k = 0; k < whole[at + 26]; ++k) body += whole[at + 27 + k];
        at += 27 + whole[at + 26] + body;
    }
    const Bytes torn(whole.begin(), whole.begin() + static_cast<long>(lastPage) + 40);
    Bytes out;
    const oggedit::Report report = rewriteBytes(torn, out, nullptr, 0);
    ASSERT_TRUE(report.ok()) << oggedit::describe(report.problem);
    const std::vector<Page> before = pagesOf(torn);
    const std::vector<Page> after = pagesOf(out);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_FALSE(before.back().eos);
    EXPECT_TRUE(after.back().eos);
    for (size_t i = 0; i + 1 < after.size(); ++i) EXPECT_FALSE(after[i].eos) << "page " << i;
    EXPECT_EQ(packetsOf(after), packetsOf(before));
    EXPECT_EQ(after.back().granule, before.back().granule);
}

TEST(OpusRewrite, DamagedHeadersAreRefusedWithTheirReason) {
    const Bytes tags = opusTags(kVendor, {"TITLE=x"});
    Bytes lyingTags = tags;
    lyingTags[8 + 4 + kVendor.size()] = 0x40;  // 64 comments in a packet with room for one
    Bytes onlyHead;
    {
        const Bytes link = buildLink(3, opusHead(), tags, 1, 1, 0);
        onlyHead.assign(link.begin(), link.begin() + 27 + 1 + 19);  // the first page alone
    }
    struct Case {
        const char* name;
        Bytes file;
        oggedit::Problem problem;
        bool onlyWhenReplacing;  // a damaged comment header matters only to a rewrite of it
    };
    const Case cases[] = {
        {"version 16", buildLink(1, opusHead(16), tags, 3, 3, 0), oggedit::Problem::BadOpusHead, false},
        {"no channels", buildLink(1, opusHead(1, 0), tags, 3, 3, 0), oggedit::Problem::BadOpusHead, false},
        {"audio where the comment header belongs", buildLink(1, opusHead(), audioPacket(0), 3, 3, 0),
         oggedit::Problem::MissingOpusHeaders, false},
        {"a link that ends after its first header", onlyHead, oggedit::Problem::MissingOpusHeaders, false},
        {"neither codec", buildLink(1, Bytes{'S', 'p', 'e', 'e', 'x', ' ', ' ', ' ', 0, 0}, tags, 3, 3, 0),
         oggedit::Problem::UnknownCodec, false},
        {"comment count beyond the packet", buildLink(1, opusHead(), lyingTags, 3, 3, 0),
         oggedit::Problem::BadCommentHeader, true},
    };
    const Record fresh({"TITLE=y"});
    for (const Case& c : cases) {
        Bytes out;
        const oggedit::Report report = rewriteBytes(c.file, out, &fresh.record, 1);
        EXPECT_EQ(report.problem, c.problem) << c.name;
        EXPECT_EQ(report.link, 1u) << c.name;
        EXPECT_EQ(inspectBytes(c.file).problem, c.onlyWhenReplacing ? oggedit::Problem::None : c.problem) << c.name;
    }
}

TEST(OpusRewrite, PacketLengthsFollowTheTableOfContents) {
    struct Case {
        Bytes packet;
        int samples;
    };
    const Case cases[] = {
        {{0x00}, 480},               // SILK 10 ms, one frame
        {{0x18}, 2880},              // SILK 60 ms
        {{0x19}, 5760},              // SILK 60 ms, two frames: 120 ms
        {{0x1B, 0x03}, -1},          // SILK 60 ms, three frames: beyond 120 ms
        {{0x60}, 480},               // hybrid 10 ms
        {{0x68}, 960},               // hybrid 20 ms
        {{0x80}, 120},               // CELT 2.5 ms
        {{0xFB, 0x06}, 5760},        // CELT 20 ms, six frames
        {{0xFB, 0x00}, -1},          // a count of no frames
        {{0xFB}, -1},                // the count missing
        {{}, -1},                    // empty
    };
    for (const Case& c : cases) {
        EXPECT_EQ(oggedit::opusPacketSamples(c.packet.data(), c.packet.size()), c.samples)
            << "toc " << (c.packet.empty() ? -1 : int{c.packet[0]});
    }
}
