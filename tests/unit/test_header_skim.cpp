// The header skim: files whose comment headers hold pictures of several sizes, before, between
// and after other comments, on pages of several layouts, are skimmed and checked against what
// libvorbis and vorbisfile make of the original file; damaged and hostile files are refused or
// skimmed soundly, and the skim reads next to nothing of a picture.
#include "oggedit/HeaderSkim.h"

#include <gtest/gtest.h>
#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "picture/PictureBlock.h"
#include "tools/OggPager.h"

namespace {

using Bytes = std::vector<uint8_t>;
using oggedit::SkimOutcome;

constexpr uint32_t kSerial = 0x1234567;
constexpr const char* kVendor = "skim test encoder";

const char* outcomeName(SkimOutcome outcome) {
    switch (outcome) {
    case SkimOutcome::Skimmed: return "Skimmed";
    case SkimOutcome::SmallComments: return "SmallComments";
    case SkimOutcome::NotPlain: return "NotPlain";
    case SkimOutcome::Inconsistent: return "Inconsistent";
    case SkimOutcome::TooLarge: return "TooLarge";
    case SkimOutcome::ReadFailed: return "ReadFailed";
    }
    return "?";
}

// A reader over bytes in memory that counts what it reads and fails from a chosen offset on.
class MemoryReader : public oggedit::RandomReader {
public:
    explicit MemoryReader(const Bytes& bytes, uint64_t failFrom = UINT64_MAX) : bytes_(bytes), failFrom_(failFrom) {}
    int64_t readAt(uint64_t offset, uint8_t* into, uint32_t count) override {
        ++reads;
        if (offset >= bytes_.size()) return 0;
        const uint64_t n = std::min<uint64_t>(count, bytes_.size() - offset);
        if (offset + n > failFrom_) return -1;
        std::memcpy(into, bytes_.data() + offset, n);
        bytesRead += n;
        return static_cast<int64_t>(n);
    }
    uint64_t size() override { return bytes_.size(); }
    int reads = 0;
    uint64_t bytesRead = 0;

private:
    const Bytes& bytes_;
    uint64_t failFrom_;
};

struct AudioPacket {
    Bytes bytes;
    int64_t granule;
    bool last;
};

// One second of a quiet mono tone from the encoder: its identification and setup headers and its
// audio packets, made once.
struct Encoded {
    Bytes identification;
    Bytes setup;
    std::vector<AudioPacket> audio;
};

const Encoded& encoded() {
    static const Encoded stream = [] {
        Encoded out;
        vorbis_info vi;
        vorbis_info_init(&vi);
        EXPECT_EQ(vorbis_encode_init_vbr(&vi, 1, 22050, 0.1f), 0);
        vorbis_comment vc;
        vorbis_comment_init(&vc);
        vorbis_dsp_state vd;
        vorbis_block vb;
        vorbis_analysis_init(&vd, &vi);
        vorbis_block_init(&vd, &vb);
        ogg_packet id, comment, setup;
        vorbis_analysis_headerout(&vd, &vc, &id, &comment, &setup);
        out.identification.assign(id.packet, id.packet + id.bytes);
        out.setup.assign(setup.packet, setup.packet + setup.bytes);
        const int frames = 22050;
        for (int done = 0; done <= frames; done += 1024) {
            const int count = std::min(1024, frames - done);
            if (count > 0) {
                float** buffer = vorbis_analysis_buffer(&vd, count);
                for (int i = 0; i < count; ++i) buffer[0][i] = 0.25f * static_cast<float>(std::sin((done + i) * 0.0627));
            }
            vorbis_analysis_wrote(&vd, count);
            while (vorbis_analysis_blockout(&vd, &vb) == 1) {
                vorbis_analysis(&vb, nullptr);
                vorbis_bitrate_addblock(&vb);
                ogg_packet packet;
                while (vorbis_bitrate_flushpacket(&vd, &packet) == 1) {
                    out.audio.push_back({Bytes(packet.packet, packet.packet + packet.bytes), packet.granulepos,
                                         packet.e_o_s != 0});
                }
            }
        }
        vorbis_block_clear(&vb);
        vorbis_dsp_clear(&vd);
        vorbis_comment_clear(&vc);
        vorbis_info_clear(&vi);
        return out;
    }();
    return stream;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A picture comment whose value is `size` characters of base64 text (the picture's bytes do not
// matter to the skim), with the capture pattern of a page here and there, as base64 may hold it.
std::string picture(size_t size, const char* name = "METADATA_BLOCK_PICTURE") {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string value(size, 'A');
    uint32_t state = static_cast<uint32_t>(size) * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        value[i] = kAlphabet[state >> 26];
        if (i % 9973 == 17 && i + 4 <= size) {
            value.replace(i, 4, "OggS");
            i += 3;
        }
    }
    return std::string(name) + "=" + value;
}

bool isPicture(const std::string& comment) {
    const picture::CommentKind kind = picture::kindOf(comment);
    return kind == picture::CommentKind::BlockPicture || kind == picture::CommentKind::LegacyCoverArt;
}

void putLe32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes commentPacket(const std::vector<std::string>& comments) {
    Bytes packet = text(std::string("\x03vorbis"));
    putLe32(packet, static_cast<uint32_t>(std::strlen(kVendor)));
    const Bytes vendor = text(kVendor);
    packet.insert(packet.end(), vendor.begin(), vendor.end());
    putLe32(packet, static_cast<uint32_t>(comments.size()));
    for (const std::string& comment : comments) {
        putLe32(packet, static_cast<uint32_t>(comment.size()));
        packet.insert(packet.end(), comment.begin(), comment.end());
    }
    packet.push_back(1);
    return packet;
}

struct Link {
    std::vector<std::string> comments;
    // Lacing values per page of the comment and setup headers, repeated; empty: libogg's pages.
    std::vector<int> layout;
    // Changes the comment header's bytes before they are paged (hostile files).
    std::function<void(Bytes&)> tweakComments;
    // The first audio packet shares the setup header's last page.
    bool audioOnSetupPage = false;
};

Link plainLink(std::vector<std::string> comments, std::vector<int> layout = {}) {
    return Link{std::move(comments), std::move(layout), nullptr, false};
}

struct File {
    Bytes bytes;
    std::vector<uint64_t> headerPages;  // offsets of the first link's header pages
    uint64_t audioStart = 0;            // of the first link's first audio page
};

void appendPage(Bytes& out, const ogg_page& page) {
    out.insert(out.end(), page.header, page.header + page.header_len);
    out.insert(out.end(), page.body, page.body + page.body_len);
}

void writeLink(File& file, const Link& link, uint32_t serial, bool first) {
    const Encoded& stream = encoded();
    Bytes comment = commentPacket(link.comments);
    if (link.tweakComments) link.tweakComments(comment);
    auto note = [&](const ogg_page& page) {
        if (first) file.headerPages.push_back(file.bytes.size());
        appendPage(file.bytes, page);
    };

    ogg_stream_state os;
    ogg_stream_init(&os, static_cast<int>(serial));
    uint32_t sequence = 0;
    size_t audioFrom = 0;
    if (link.layout.empty()) {
        ogg_packet packets[3] = {
            {const_cast<unsigned char*>(stream.identification.data()), static_cast<long>(stream.identification.size()), 1, 0, 0, 0},
            {comment.data(), static_cast<long>(comment.size()), 0, 0, 0, 1},
            {const_cast<unsigned char*>(stream.setup.data()), static_cast<long>(stream.setup.size()), 0, 0, 0, 2}};
        for (ogg_packet& packet : packets) ogg_stream_packetin(&os, &packet);
        ogg_page page;
        while (ogg_stream_flush(&os, &page) != 0) note(page);
    } else {
        oggpager::cutPages(serial, sequence, true, {{stream.identification.data(), stream.identification.size()}}, {255}, note);
        std::vector<oggpager::PacketBytes> packets = {{comment.data(), comment.size()},
                                                      {stream.setup.data(), stream.setup.size()}};
        if (link.audioOnSetupPage) {
            packets.push_back({stream.audio[0].bytes.data(), stream.audio[0].bytes.size()});
            audioFrom = 1;
        }
        oggpager::cutPages(serial, sequence, false, packets, link.layout, note);
        // The audio goes on in libogg's pages, numbered on from the header pages.
        os.pageno = sequence;
        os.b_o_s = 1;
    }
    if (first) file.audioStart = file.bytes.size();
    for (size_t i = audioFrom; i < stream.audio.size(); ++i) {
        const AudioPacket& audio = stream.audio[i];
        ogg_packet packet{const_cast<unsigned char*>(audio.bytes.data()), static_cast<long>(audio.bytes.size()), 0,
                          audio.last ? 1 : 0, audio.granule, static_cast<int64_t>(3 + i)};
        ogg_stream_packetin(&os, &packet);
        ogg_page page;
        while (ogg_stream_pageout(&os, &page) != 0) appendPage(file.bytes, page);
    }
    ogg_page page;
    while (ogg_stream_flush(&os, &page) != 0) appendPage(file.bytes, page);
    ogg_stream_clear(&os);
}

// The first link as given; a second link of plain tags when `chained`.
File makeFile(const Link& link, bool chained = false) {
    File file;
    writeLink(file, link, kSerial, true);
    if (chained) writeLink(file, plainLink({"TITLE=Second"}), kSerial + 1, false);
    return file;
}

// The three headers as libvorbis reads them from the head's pages, which must hold exactly them.
struct Headers {
    bool ok = false;
    std::string vendor;
    std::vector<std::string> comments;
    Bytes setup;
};

Headers readHead(const Bytes& head) {
    Headers headers;
    ogg_sync_state oy;
    ogg_sync_init(&oy);
    std::memcpy(ogg_sync_buffer(&oy, static_cast<long>(head.size())), head.data(), head.size());
    ogg_sync_wrote(&oy, static_cast<long>(head.size()));
    ogg_stream_state os;
    ogg_stream_init(&os, static_cast<int>(kSerial));
    vorbis_info vi;
    vorbis_comment vc;
    vorbis_info_init(&vi);
    vorbis_comment_init(&vc);
    int packets = 0;
    long expectedSequence = 0;
    bool sound = true;
    ogg_page page;
    while (sound && ogg_sync_pageout(&oy, &page) == 1) {
        sound = ogg_page_serialno(&page) == static_cast<int>(kSerial) && ogg_page_pageno(&page) == expectedSequence++ &&
                ogg_page_eos(&page) == 0 && ogg_stream_pagein(&os, &page) == 0;
        ogg_packet packet;
        while (sound && ogg_stream_packetout(&os, &packet) == 1) {
            sound = packets < 3 && vorbis_synthesis_headerin(&vi, &vc, &packet) == 0;
            if (packets == 2) headers.setup.assign(packet.packet, packet.packet + packet.bytes);
            ++packets;
        }
    }
    // Nothing may be left over: the head ends with the page that ends the setup header.
    headers.ok = sound && packets == 3 && oy.fill == oy.returned && os.body_fill == os.body_returned;
    if (headers.ok) {
        headers.vendor = vc.vendor;
        for (int i = 0; i < vc.comments; ++i) headers.comments.emplace_back(vc.user_comments[i], vc.comment_lengths[i]);
    }
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
    ogg_stream_clear(&os);
    ogg_sync_clear(&oy);
    return headers;
}

// The bytes vorbisfile is shown: the head, then the file from restOffset on.
struct VirtualFile {
    const Bytes* head;
    const Bytes* file;
    uint64_t restOffset;
    uint64_t position = 0;
    uint64_t size() const { return head->size() + file->size() - restOffset; }
};

size_t virtualRead(void* into, size_t size, size_t count, void* source) {
    auto& v = *static_cast<VirtualFile*>(source);
    size_t wanted = size * count;
    auto* out = static_cast<uint8_t*>(into);
    size_t done = 0;
    while (done < wanted && v.position < v.size()) {
        const bool inHead = v.position < v.head->size();
        const uint8_t* from = inHead ? v.head->data() + v.position : v.file->data() + (v.position - v.head->size() + v.restOffset);
        const uint64_t left = inHead ? v.head->size() - v.position : v.size() - v.position;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(wanted - done, left));
        std::memcpy(out + done, from, n);
        done += n;
        v.position += n;
    }
    return done;
}

int virtualSeek(void* source, ogg_int64_t offset, int origin) {
    auto& v = *static_cast<VirtualFile*>(source);
    const int64_t base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? static_cast<int64_t>(v.position) : static_cast<int64_t>(v.size());
    if (base + offset < 0 || base + offset > static_cast<int64_t>(v.size())) return -1;
    v.position = static_cast<uint64_t>(base + offset);
    return 0;
}

long virtualTell(void* source) { return static_cast<long>(static_cast<VirtualFile*>(source)->position); }

// What a title query reads of a file through vorbisfile.
struct Described {
    bool opened = false;
    long links = 0;
    ogg_int64_t samples = 0;
    double seconds = 0;
    std::vector<long> serials;
    std::vector<std::vector<std::string>> comments;  // per link
};

Described describe(const Bytes& head, const Bytes& file, uint64_t restOffset) {
    static const Bytes kNone;
    VirtualFile source{&head, &file, restOffset};
    const ov_callbacks callbacks{virtualRead, virtualSeek, nullptr, virtualTell};
    OggVorbis_File vf;
    Described d;
    if (ov_open_callbacks(&source, &vf, nullptr, 0, callbacks) != 0) return d;
    d.opened = true;
    d.links = ov_streams(&vf);
    d.samples = ov_pcm_total(&vf, -1);
    d.seconds = ov_time_total(&vf, -1);
    for (int i = 0; i < d.links; ++i) {
        d.serials.push_back(ov_serialnumber(&vf, i));
        std::vector<std::string> link;
        const vorbis_comment* vc = ov_comment(&vf, i);
        for (int c = 0; c < vc->comments; ++c) link.emplace_back(vc->user_comments[c], vc->comment_lengths[c]);
        d.comments.push_back(link);
    }
    ov_clear(&vf);
    return d;
}

std::vector<std::string> withoutPictures(const std::vector<std::string>& comments) {
    std::vector<std::string> kept;
    for (const std::string& c : comments) {
        if (!isPicture(c)) kept.push_back(c);
    }
    return kept;
}

enum class Expect {
    // Skimmed, and what vorbisfile makes of the head and the rest is what it makes of the file,
    // the pictures left out.
    SameAsTheFile,
    // A damaged file the decoder may not even open: skimmed or not, and when skimmed, the headers
    // are exactly the file's, the pictures left out, and vorbisfile opens the head and the rest.
    SoundIfSkimmed,
};

// Skims `file` and checks the result against the file's comments (in the order given) and its
// encoder's setup header.
void expectSoundSkim(const File& file, const std::vector<std::string>& comments, uint32_t threshold,
                     Expect expect = Expect::SameAsTheFile) {
    MemoryReader reader(file.bytes);
    const oggedit::SkimResult result = oggedit::skimHeaders(reader, threshold);
    if (expect == Expect::SameAsTheFile) {
        ASSERT_TRUE(result.skimmed) << outcomeName(result.outcome);
    } else if (!result.skimmed) {
        EXPECT_TRUE(result.head.empty());
        return;
    }
    const std::vector<std::string> kept = withoutPictures(comments);
    EXPECT_EQ(result.restOffset, file.audioStart);
    EXPECT_EQ(result.commentsDropped, comments.size() - kept.size());
    const Headers headers = readHead(result.head);
    ASSERT_TRUE(headers.ok);
    EXPECT_EQ(headers.vendor, kVendor);
    EXPECT_EQ(headers.comments, kept);
    EXPECT_EQ(headers.setup, encoded().setup);
    // The head starts with the file's first page as it is.
    ASSERT_GE(file.headerPages.size(), 2u);
    EXPECT_TRUE(std::equal(file.bytes.begin(), file.bytes.begin() + static_cast<long>(file.headerPages[1]), result.head.begin()));

    const Described skimmed = describe(result.head, file.bytes, result.restOffset);
    ASSERT_TRUE(skimmed.opened);
    ASSERT_FALSE(skimmed.comments.empty());
    EXPECT_EQ(skimmed.comments[0], kept);
    if (expect != Expect::SameAsTheFile) return;
    static const Bytes kNoHead;
    const Described original = describe(kNoHead, file.bytes, 0);
    ASSERT_TRUE(original.opened);
    EXPECT_EQ(skimmed.links, original.links);
    EXPECT_EQ(skimmed.samples, original.samples);
    EXPECT_EQ(skimmed.seconds, original.seconds);
    EXPECT_EQ(skimmed.serials, original.serials);
    ASSERT_EQ(skimmed.comments.size(), original.comments.size());
    EXPECT_EQ(skimmed.comments[0], withoutPictures(original.comments[0]));
    for (size_t i = 1; i < original.comments.size(); ++i) EXPECT_EQ(skimmed.comments[i], original.comments[i]);
}

const std::vector<std::vector<int>> kLayouts = {
    {},                    // libogg's: every page of a long packet 255 values
    {16},                  // about 4 KB a page
    {1, 7, 255, 3, 100},   // pages of every size, one lacing value to 255
};

std::string layoutName(const std::vector<int>& layout) {
    if (layout.empty()) return "libogg";
    std::string name;
    for (int n : layout) name += (name.empty() ? "" : ",") + std::to_string(n);
    return name;
}

struct PictureCase {
    const char* name;
    std::vector<std::string> comments;
};

TEST(HeaderSkim, PicturesBeforeBetweenAndAfterOtherCommentsLeaveExactlyTheOtherComments) {
    const std::string lyrics = "LYRICS=" + std::string(300000, 'l');
    const PictureCase cases[] = {
        {"between", {"ARTIST=Someone", picture(300000), "TITLE=Between", "ALBUM=Album"}},
        {"first", {picture(1000000), "TITLE=First", "TRACKNUMBER=1"}},
        {"last", {"TITLE=Last", "ARTIST=A", "ARTIST=B", picture(600000)}},
        {"two kinds, any case", {picture(400000, "coverart"), "TITLE=Two", picture(300000, "Metadata_Block_Picture"),
                                 "METADATA_BLOCK_PICTURES=not a picture", "COVERART", "COVERARTMIME=image/png"}},
        {"only pictures", {picture(500000), picture(270000, "COVERART")}},
        {"a long comment kept", {lyrics, picture(300000), "TITLE=Lyrics"}},
        {"no picture, long", {lyrics, "TITLE=Nothing to drop"}},
        {"empty values", {"TITLE=", picture(300000), "=", ""}},
    };
    for (const PictureCase& c : cases) {
        for (const std::vector<int>& layout : kLayouts) {
            for (bool chained : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + " / " + layoutName(layout) + (chained ? " / chained" : ""));
                expectSoundSkim(makeFile(plainLink(c.comments, layout), chained), c.comments, oggedit::kSkimThreshold);
            }
        }
    }
}

// With a small threshold, small pictures end at every place of a page: on its first byte, its
// last, across one page boundary or several, on pages of one lacing value to 255.
TEST(HeaderSkim, PictureEndsAtEveryPlaceOfAPage) {
    for (const std::vector<int>& layout : {std::vector<int>{1}, std::vector<int>{2}, std::vector<int>{3, 1}, std::vector<int>{255}}) {
        for (size_t size = 700; size < 1300; size += 37) {
            for (size_t before = 0; before < 3; ++before) {
                SCOPED_TRACE(layoutName(layout) + " / " + std::to_string(size) + " / " + std::to_string(before));
                std::vector<std::string> comments(before, "A=" + std::string(before * 50, 'x'));
                comments.push_back(picture(size));
                comments.push_back("TITLE=After");
                expectSoundSkim(makeFile(plainLink(comments, layout)), comments, 600);
            }
        }
    }
}

TEST(HeaderSkim, SmallCommentHeadersAreLeftToTheDecoderAfterOneRead) {
    for (const std::vector<int>& layout : kLayouts) {
        SCOPED_TRACE(layoutName(layout));
        const std::vector<std::string> comments = {"ARTIST=A", "TITLE=Small", picture(20000)};
        const File file = makeFile(plainLink(comments, layout));
        MemoryReader reader(file.bytes);
        const oggedit::SkimResult result = oggedit::skimHeaders(reader);
        EXPECT_FALSE(result.skimmed);
        EXPECT_EQ(result.outcome, SkimOutcome::SmallComments);
        EXPECT_TRUE(result.head.empty());
        // libogg's pages of 255 values put 20 KB on the second page; the others need the headers
        // of the pages after it, which the first read holds only for small pages.
        if (layout.empty()) {
            EXPECT_EQ(reader.reads, 1);
        }
    }
    const File plain = makeFile(plainLink({"TITLE=Plain"}));
    MemoryReader reader(plain.bytes);
    EXPECT_EQ(oggedit::skimHeaders(reader).outcome, SkimOutcome::SmallComments);
    EXPECT_EQ(reader.reads, 1);
    EXPECT_LE(reader.bytesRead, 4096u);
}

TEST(HeaderSkim, AFiveMegabytePictureIsJumpedOverNotRead) {
    for (const std::vector<int>& layout : kLayouts) {
        SCOPED_TRACE(layoutName(layout));
        const std::vector<std::string> comments = {"ARTIST=A", picture(5u << 20), "TITLE=Big"};
        const File file = makeFile(plainLink(comments, layout));
        MemoryReader reader(file.bytes);
        const oggedit::SkimResult result = oggedit::skimHeaders(reader);
        ASSERT_TRUE(result.skimmed) << outcomeName(result.outcome);
        EXPECT_EQ(readHead(result.head).comments, withoutPictures(comments));
        // A few windows around the headers and the picture's end: nothing like the picture.
        EXPECT_LT(reader.bytesRead, 400000u) << reader.reads << " reads";
        EXPECT_LT(reader.reads, 12);
    }
}

// Hostile and damaged files. Each is refused with the outcome given, or, where `sound` is set,
// skimmed or refused, and when skimmed the headers are exactly those of the file.
struct HostileCase {
    const char* name;
    std::function<File()> make;
    std::optional<SkimOutcome> outcome;
    std::vector<std::string> comments = {};  // for a sound result
    uint64_t failFrom = UINT64_MAX;
};

const std::vector<std::string> kBase = {"ARTIST=A", picture(300000), "TITLE=T"};
const std::vector<int> kSmallPages = {16};

// Offsets in the comment header of kBase.
constexpr size_t kCountAt = 7 + 4 + 17;
constexpr size_t kFirstLengthAt = kCountAt + 4;
constexpr size_t kPictureLengthAt = kFirstLengthAt + 4 + 8;

File withTweak(std::function<void(Bytes&)> tweak, std::vector<int> layout = kSmallPages) {
    return makeFile(Link{kBase, std::move(layout), std::move(tweak), false});
}

void setLe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Rewrites the checksum of the page at `offset` after its bytes were changed.
void fixChecksum(Bytes& file, uint64_t offset) {
    const uint32_t segments = file[offset + 26];
    uint32_t body = 0;
    for (uint32_t i = 0; i < segments; ++i) body += file[offset + 27 + i];
    ogg_page page{file.data() + offset, static_cast<long>(27 + segments), file.data() + offset + 27 + segments, static_cast<long>(body)};
    ogg_page_checksum_set(&page);
}

uint64_t pageBytes(const Bytes& file, uint64_t offset) {
    const uint32_t segments = file[offset + 26];
    uint64_t body = 0;
    for (uint32_t i = 0; i < segments; ++i) body += file[offset + 27 + i];
    return 27 + segments + body;
}

// A page of another stream, inserted before header page `index`.
File withForeignPage(size_t index) {
    File file = withTweak(nullptr);
    const Bytes payload = text("another stream");
    uint32_t sequence = 5;
    Bytes page;
    oggpager::cutPages(kSerial ^ 0xFF, sequence, false, {{payload.data(), payload.size()}}, {255},
                       [&](const ogg_page& p) { appendPage(page, p); });
    file.bytes.insert(file.bytes.begin() + static_cast<long>(file.headerPages[index]), page.begin(), page.end());
    return file;
}

// One byte of the body of header page `index` changed: its checksum fails.
File withDamagedPage(size_t index) {
    File file = withTweak(nullptr);
    file.bytes[file.headerPages[index] + 100] ^= 1;
    return file;
}

// Header page `index` numbered 7, with a checksum that matches.
File withPageOutOfSequence(size_t index) {
    File file = withTweak(nullptr);
    setLe32(file.bytes, file.headerPages[index] + 18, 7);
    fixChecksum(file.bytes, file.headerPages[index]);
    return file;
}

TEST(HeaderSkim, HostileAndDamagedFilesAreRefusedOrSkimmedSoundly) {
    const HostileCase cases[] = {
        {"empty", [] { return File{}; }, SkimOutcome::NotPlain},
        {"not Ogg", [] { return File{text(std::string(5000, 'x')), {}, 0}; }, SkimOutcome::NotPlain},
        {"the first page alone", [] {
             File f = withTweak(nullptr);
             f.bytes.resize(f.headerPages[1]);
             return f;
         }, SkimOutcome::NotPlain},
        {"a comment count of 2^31", [] { return withTweak([](Bytes& b) { setLe32(b, kCountAt, 0x80000000u); }); },
         SkimOutcome::Inconsistent},
        {"a comment count of 2^32 - 1", [] { return withTweak([](Bytes& b) { setLe32(b, kCountAt, 0xFFFFFFFFu); }); },
         SkimOutcome::Inconsistent},
        {"one comment more than there are", [] { return withTweak([](Bytes& b) { setLe32(b, kCountAt, 4); }); },
         SkimOutcome::Inconsistent},
        {"one comment fewer than there are", [] { return withTweak([](Bytes& b) { setLe32(b, kCountAt, 2); }); },
         SkimOutcome::Inconsistent},
        {"a vendor length beyond the file", [] { return withTweak([](Bytes& b) { setLe32(b, 7, 0x7FFFFFF0u); }); },
         SkimOutcome::Inconsistent},
        {"a picture length of 2^31", [] { return withTweak([](Bytes& b) { setLe32(b, kPictureLengthAt, 0x80000000u); }); },
         SkimOutcome::Inconsistent},
        {"a picture length beyond the header, within the file",
         [] { return withTweak([](Bytes& b) { setLe32(b, kPictureLengthAt, 300023 + 20000); }); }, SkimOutcome::Inconsistent},
        {"a picture length one short", [] { return withTweak([](Bytes& b) { setLe32(b, kPictureLengthAt, 300022); }); },
         SkimOutcome::Inconsistent},
        {"a picture length one long", [] { return withTweak([](Bytes& b) { setLe32(b, kPictureLengthAt, 300024); }); },
         SkimOutcome::Inconsistent},
        {"a picture length reaching the framing byte",
         [] { return withTweak([](Bytes& b) { setLe32(b, kPictureLengthAt, 300023 + 4 + 7); }); }, SkimOutcome::Inconsistent},
        {"no framing bit", [] { return withTweak([](Bytes& b) { b.back() = 0; }); }, SkimOutcome::Inconsistent},
        {"bytes after the framing bit", [] { return withTweak([](Bytes& b) { b.push_back(0); }); }, SkimOutcome::Inconsistent},
        {"not a comment header", [] { return withTweak([](Bytes& b) { b[0] = 5; }); }, SkimOutcome::NotPlain},
        {"the comment header never ends", [] {
             File f = withTweak(nullptr);
             f.bytes.resize(f.headerPages[f.headerPages.size() / 2]);
             return f;
         }, SkimOutcome::Inconsistent},
        {"cut after the comment header", [] {
             File f = withTweak(nullptr);
             f.bytes.resize(f.headerPages.back() + 30);
             return f;
         }, SkimOutcome::Inconsistent},
        {"another stream's page before the picture", [] { return withForeignPage(2); }, SkimOutcome::Inconsistent},
        // The second header page holds the picture's start, and the 74th its end (4,080 bytes a
        // page): the skim reads none of the pages between.
        {"another stream's page inside the picture", [] { return withForeignPage(70); }, SkimOutcome::Inconsistent},
        {"another stream's page before the picture's end", [] { return withForeignPage(74); },
         SkimOutcome::Inconsistent},
        {"a second stream begins after the first page (multiplexed)", [] {
             File f = withTweak(nullptr);
             const Encoded& e = encoded();
             uint32_t sequence = 0;
             Bytes page;
             oggpager::cutPages(kSerial + 9, sequence, true, {{e.identification.data(), e.identification.size()}}, {255},
                                [&](const ogg_page& p) { appendPage(page, p); });
             f.bytes.insert(f.bytes.begin() + static_cast<long>(f.headerPages[1]), page.begin(), page.end());
             return f;
         }, SkimOutcome::NotPlain},
        {"a damaged checksum on the second page", [] { return withDamagedPage(1); }, SkimOutcome::Inconsistent},
        // The skim never reads this page: the file is damaged where it holds nothing of a title.
        {"a damaged page inside the picture", [] { return withDamagedPage(30); }, std::nullopt, kBase},
        {"a damaged page holding the picture's end", [] { return withDamagedPage(74); }, SkimOutcome::Inconsistent},
        {"a page out of sequence inside the picture", [] { return withPageOutOfSequence(2); }, std::nullopt, kBase},
        {"a page out of sequence holding the picture's end", [] { return withPageOutOfSequence(74); },
         SkimOutcome::Inconsistent},
        {"a header page marked as the last", [] {
             File f = withTweak(nullptr);
             f.bytes[f.headerPages.back() + 5] |= 4;
             fixChecksum(f.bytes, f.headerPages.back());
             return f;
         }, SkimOutcome::Inconsistent},
        {"a page of the picture shorter than its lacing says", [] {
             File f = withTweak(nullptr);
             // Its last lacing value made 254: the picture ends early for the skim's accounting.
             const uint64_t page = f.headerPages[68];
             f.bytes[page + 27 + 15] = 254;
             f.bytes.erase(f.bytes.begin() + static_cast<long>(page + pageBytes(f.bytes, page)));
             fixChecksum(f.bytes, page);
             return f;
         }, SkimOutcome::Inconsistent},
        {"audio on the setup header's page", [] {
             return makeFile(Link{kBase, kSmallPages, nullptr, true});
         }, SkimOutcome::NotPlain},
        {"reading fails at once", [] { return withTweak(nullptr); }, SkimOutcome::ReadFailed, {}, 0},
        {"reading fails inside the picture", [] { return withTweak(nullptr); }, SkimOutcome::ReadFailed, {}, 150000},
        {"reading fails after the picture", [] { return withTweak(nullptr); }, SkimOutcome::ReadFailed, {}, 305000},
        {"kept comments beyond the cap", [] {
             std::vector<std::string> comments(9, "LYRICS=" + std::string(2u << 20, 'z'));
             return makeFile(plainLink(comments));
         }, SkimOutcome::TooLarge},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const File file = c.make();
        MemoryReader reader(file.bytes, c.failFrom);
        const oggedit::SkimResult result = oggedit::skimHeaders(reader);
        if (c.outcome) {
            EXPECT_FALSE(result.skimmed);
            EXPECT_STREQ(outcomeName(result.outcome), outcomeName(*c.outcome));
            EXPECT_TRUE(result.head.empty());
        } else {
            expectSoundSkim(file, c.comments, oggedit::kSkimThreshold, Expect::SoundIfSkimmed);
        }
    }
}

}  // namespace
