// The header skim: files whose comment headers hold pictures of several sizes, before, between
// and after other comments, on pages of several layouts, are skimmed and checked against what
// libvorbis and vorbisfile make of the original file; damaged and hostile files are refused or
// skimmed soundly, and the skim reads next to nothing of a picture.
#include "oggedit/HeaderSkim.h"

#include <gtest/gtest.h>
#include <opus/opus.h>
#include <opus/opusfile.h>
#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "oggedit/OggRewrite.h"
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

// A link's audio packets from `from` on, after its `headers` header packets, in libogg's pages
// numbered on from the header pages; the stream state is cleared at the end.
void writeAudio(File& file, ogg_stream_state& os, const std::vector<AudioPacket>& audio, size_t from, int64_t headers) {
    for (size_t i = from; i < audio.size(); ++i) {
        ogg_packet packet{const_cast<unsigned char*>(audio[i].bytes.data()), static_cast<long>(audio[i].bytes.size()), 0,
                          audio[i].last ? 1 : 0, audio[i].granule, headers + static_cast<int64_t>(i)};
        ogg_stream_packetin(&os, &packet);
        ogg_page page;
        while (ogg_stream_pageout(&os, &page) != 0) appendPage(file.bytes, page);
    }
    ogg_page page;
    while (ogg_stream_flush(&os, &page) != 0) appendPage(file.bytes, page);
    ogg_stream_clear(&os);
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
    writeAudio(file, os, stream.audio, audioFrom, 3);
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

// Pictures before, between and after other comments, of both kinds and in any letter case.
const std::vector<PictureCase>& pictureCases() {
    static const std::string lyrics = "LYRICS=" + std::string(300000, 'l');
    static const std::vector<PictureCase> cases = {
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
    return cases;
}

TEST(HeaderSkim, PicturesBeforeBetweenAndAfterOtherCommentsLeaveExactlyTheOtherComments) {
    for (const PictureCase& c : pictureCases()) {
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

// --- Ogg Opus ---
//
// Files whose OpusTags hold pictures, with nothing, padding or data after the comments, on pages
// of several layouts, are skimmed and checked against what opusfile makes of the original file:
// the same links, length, serial numbers, head fields, comments less the pictures, and the data
// after the comments when it is kept. opusfile also decodes the head and the rest to the same
// samples as the file: the page sequence numbers that do not follow on after the head do not
// trouble it. Damaged and hostile files are refused or skimmed soundly.
namespace {

constexpr uint32_t kOpusSerial = 0x7654321;
constexpr const char* kOpusVendor = "skim test opus encoder";
constexpr int kOpusFrame = 960;  // 20 ms at 48 kHz

struct OpusEncoded {
    Bytes head;  // OpusHead, version 1, mono, family 0
    std::vector<AudioPacket> audio;
};

// One second of a quiet mono tone from libopus, made once: its OpusHead and its audio packets
// with their granule positions (the pre-skip counted, the last one trimmed to the second).
const OpusEncoded& opusEncoded() {
    static const OpusEncoded stream = [] {
        OpusEncoded out;
        int error = 0;
        OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
        EXPECT_EQ(error, OPUS_OK);
        opus_encoder_ctl(encoder, OPUS_SET_BITRATE(32000));
        opus_int32 lookahead = 0;
        opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead));
        out.head = text("OpusHead");
        out.head.push_back(1);
        out.head.push_back(1);
        out.head.push_back(static_cast<uint8_t>(lookahead));
        out.head.push_back(static_cast<uint8_t>(lookahead >> 8));
        putLe32(out.head, 48000);
        out.head.push_back(0);
        out.head.push_back(0);
        out.head.push_back(0);
        const int64_t frames = 48000;
        const int64_t total = frames + lookahead;
        const int64_t packets = (total + kOpusFrame - 1) / kOpusFrame;
        float pcm[kOpusFrame];
        unsigned char packet[1500];
        for (int64_t p = 0; p < packets; ++p) {
            for (int i = 0; i < kOpusFrame; ++i) {
                const int64_t n = p * kOpusFrame + i;
                pcm[i] = n < frames ? 0.25f * static_cast<float>(std::sin(static_cast<double>(n) * 0.0577)) : 0.0f;
            }
            const int bytes = opus_encode_float(encoder, pcm, kOpusFrame, packet, sizeof packet);
            EXPECT_GT(bytes, 0);
            const bool last = p + 1 == packets;
            out.audio.push_back({Bytes(packet, packet + std::max(bytes, 0)), last ? total : (p + 1) * kOpusFrame, last});
        }
        opus_encoder_destroy(encoder);
        return out;
    }();
    return stream;
}

Bytes opusTagsPacket(const std::vector<std::string>& comments, const Bytes& tail) {
    Bytes packet = text("OpusTags");
    putLe32(packet, static_cast<uint32_t>(std::strlen(kOpusVendor)));
    const Bytes vendor = text(kOpusVendor);
    packet.insert(packet.end(), vendor.begin(), vendor.end());
    putLe32(packet, static_cast<uint32_t>(comments.size()));
    for (const std::string& comment : comments) {
        putLe32(packet, static_cast<uint32_t>(comment.size()));
        packet.insert(packet.end(), comment.begin(), comment.end());
    }
    packet.insert(packet.end(), tail.begin(), tail.end());
    return packet;
}

struct OpusLink {
    std::vector<std::string> comments;
    Bytes tail;  // after the comments: data when its first byte is odd, padding otherwise
    // Lacing values per page of the comment header, repeated; empty: libogg's pages.
    std::vector<int> layout;
    // Changes the OpusTags bytes, or the OpusHead's, before they are paged (hostile files).
    std::function<void(Bytes&)> tweakTags;
    std::function<void(Bytes&)> tweakHead;
    // The first audio packet shares the comment header's last page.
    bool audioOnTagsPage = false;
    // The comment header begins on the OpusHead's page.
    bool tagsOnHeadPage = false;
};

// The data kept after the comments, as opusfile reads it: none when it is padding.
Bytes keptTail(const Bytes& tail) {
    return !tail.empty() && (tail[0] & 1) != 0 ? tail : Bytes();
}

void writeOpusLink(File& file, const OpusLink& link, uint32_t serial, bool first) {
    const OpusEncoded& stream = opusEncoded();
    Bytes head = stream.head;
    if (link.tweakHead) link.tweakHead(head);
    Bytes tags = opusTagsPacket(link.comments, link.tail);
    if (link.tweakTags) link.tweakTags(tags);
    auto note = [&](const ogg_page& page) {
        if (first) file.headerPages.push_back(file.bytes.size());
        appendPage(file.bytes, page);
    };

    ogg_stream_state os;
    ogg_stream_init(&os, static_cast<int>(serial));
    uint32_t sequence = 0;
    size_t audioFrom = 0;
    if (link.layout.empty() && !link.tagsOnHeadPage) {
        ogg_packet packets[2] = {{head.data(), static_cast<long>(head.size()), 1, 0, 0, 0},
                                 {tags.data(), static_cast<long>(tags.size()), 0, 0, 0, 1}};
        ogg_page page;
        ogg_stream_packetin(&os, &packets[0]);
        while (ogg_stream_flush(&os, &page) != 0) note(page);
        ogg_stream_packetin(&os, &packets[1]);
        while (ogg_stream_flush(&os, &page) != 0) note(page);
    } else {
        std::vector<oggpager::PacketBytes> packets = {{tags.data(), tags.size()}};
        if (link.tagsOnHeadPage) {
            packets.insert(packets.begin(), {head.data(), head.size()});
        } else {
            oggpager::cutPages(serial, sequence, true, {{head.data(), head.size()}}, {255}, note);
        }
        if (link.audioOnTagsPage) {
            packets.push_back({stream.audio[0].bytes.data(), stream.audio[0].bytes.size()});
            audioFrom = 1;
        }
        oggpager::cutPages(serial, sequence, link.tagsOnHeadPage, packets,
                           link.layout.empty() ? std::vector<int>{255} : link.layout, note);
        os.pageno = sequence;
        os.b_o_s = 1;
    }
    if (first) file.audioStart = file.bytes.size();
    writeAudio(file, os, stream.audio, audioFrom, 2);
}

OpusLink opusLink(std::vector<std::string> comments, Bytes tail = {}, std::vector<int> layout = {}) {
    OpusLink link;
    link.comments = std::move(comments);
    link.tail = std::move(tail);
    link.layout = std::move(layout);
    return link;
}

// The first link as given; a second link of plain tags (and padding) when `chained`.
File makeOpusFile(const OpusLink& link, bool chained = false) {
    File file;
    writeOpusLink(file, link, kOpusSerial, true);
    if (chained) writeOpusLink(file, opusLink({"TITLE=Second"}, Bytes(64, 0)), kOpusSerial + 1, false);
    return file;
}

// The two headers as the head's pages hold them, which must be exactly them, numbered from 0.
struct OpusHeaders {
    bool ok = false;
    Bytes head;
    std::string vendor;
    std::vector<std::string> comments;
    Bytes tail;
};

OpusHeaders readOpusHead(const Bytes& head) {
    OpusHeaders headers;
    ogg_sync_state oy;
    ogg_sync_init(&oy);
    std::memcpy(ogg_sync_buffer(&oy, static_cast<long>(head.size())), head.data(), head.size());
    ogg_sync_wrote(&oy, static_cast<long>(head.size()));
    ogg_stream_state os;
    ogg_stream_init(&os, static_cast<int>(kOpusSerial));
    std::vector<Bytes> packets;
    long expectedSequence = 0;
    bool sound = true;
    ogg_page page;
    while (sound && ogg_sync_pageout(&oy, &page) == 1) {
        sound = ogg_page_serialno(&page) == static_cast<int>(kOpusSerial) && ogg_page_pageno(&page) == expectedSequence &&
                (ogg_page_bos(&page) != 0) == (expectedSequence == 0) && ogg_page_eos(&page) == 0 &&
                ogg_stream_pagein(&os, &page) == 0;
        ++expectedSequence;
        ogg_packet packet;
        while (sound && ogg_stream_packetout(&os, &packet) == 1) {
            sound = packets.size() < 2;
            packets.emplace_back(packet.packet, packet.packet + packet.bytes);
        }
    }
    headers.ok = sound && packets.size() == 2 && oy.fill == oy.returned && os.body_fill == os.body_returned;
    oggedit::OpusTagsView view;
    if (headers.ok) headers.ok = oggedit::readOpusTags(packets[1].data(), packets[1].size(), view) == oggedit::Problem::None;
    if (headers.ok) {
        headers.head = packets[0];
        headers.vendor.assign(reinterpret_cast<const char*>(view.vendor), view.vendorLength);
        for (const auto& [bytes, length] : view.comments) headers.comments.emplace_back(reinterpret_cast<const char*>(bytes), length);
        headers.tail.assign(view.tail, view.tail + view.tailLength);
    }
    ogg_stream_clear(&os);
    ogg_sync_clear(&oy);
    return headers;
}

int opusRead(void* source, unsigned char* into, int count) {
    return static_cast<int>(virtualRead(into, 1, static_cast<size_t>(std::max(count, 0)), source));
}

int opusSeek(void* source, opus_int64 offset, int origin) {
    return virtualSeek(source, offset, origin);
}

opus_int64 opusTell(void* source) {
    return static_cast<opus_int64>(static_cast<VirtualFile*>(source)->position);
}

// What opusfile makes of the head and the rest: what a title query reads, and the samples.
struct OpusDescribed {
    bool opened = false;
    int links = 0;
    ogg_int64_t samples = 0;
    std::vector<ogg_int64_t> linkSamples;
    std::vector<opus_uint32> serials;
    std::vector<std::vector<std::string>> comments;  // per link
    std::vector<Bytes> suffixes;                     // the data after the comments, per link
    std::vector<std::string> vendors;
    std::vector<std::vector<int>> heads;  // version, channels, pre-skip, input rate, gain, family
    std::vector<float> pcm;
    bool decodedToTheEnd = false;
};

OpusDescribed describeOpus(const Bytes& head, const Bytes& file, uint64_t restOffset, bool decode) {
    VirtualFile source{&head, &file, restOffset};
    const OpusFileCallbacks callbacks{opusRead, opusSeek, opusTell, nullptr};
    OpusDescribed d;
    int error = 0;
    OggOpusFile* of = op_open_callbacks(&source, &callbacks, nullptr, 0, &error);
    if (!of) return d;
    d.opened = true;
    d.links = op_link_count(of);
    d.samples = op_pcm_total(of, -1);
    for (int i = 0; i < d.links; ++i) {
        d.linkSamples.push_back(op_pcm_total(of, i));
        d.serials.push_back(op_serialno(of, i));
        const OpusTags* tags = op_tags(of, i);
        std::vector<std::string> link;
        for (int c = 0; c < tags->comments; ++c) link.emplace_back(tags->user_comments[c], tags->comment_lengths[c]);
        d.comments.push_back(link);
        d.vendors.emplace_back(tags->vendor);
        int length = 0;
        const unsigned char* suffix = opus_tags_get_binary_suffix(tags, &length);
        d.suffixes.emplace_back(suffix, suffix + (suffix ? length : 0));
        const OpusHead* h = op_head(of, i);
        d.heads.push_back({h->version, h->channel_count, static_cast<int>(h->pre_skip),
                           static_cast<int>(h->input_sample_rate), h->output_gain, h->mapping_family});
    }
    if (decode) {
        float block[5760];
        for (;;) {
            const int n = op_read_float(of, block, 5760, nullptr);
            if (n <= 0) {
                d.decodedToTheEnd = n == 0;
                break;
            }
            d.pcm.insert(d.pcm.end(), block, block + n * op_channel_count(of, -1));
        }
    }
    op_free(of);
    return d;
}

// Skims an Opus file and checks the result against the file's comments (in the order given), its
// tail and what opusfile makes of the file. With SoundIfSkimmed the file may be refused, and
// only the headers and opusfile's reading of the head and the rest are checked.
void expectSoundOpusSkim(const File& file, const std::vector<std::string>& comments, const Bytes& tail,
                         uint32_t threshold, Expect expect = Expect::SameAsTheFile, bool decode = false) {
    MemoryReader reader(file.bytes);
    const oggedit::SkimResult result = oggedit::skimHeaders(reader, threshold);
    if (expect == Expect::SameAsTheFile) {
        ASSERT_TRUE(result.skimmed) << outcomeName(result.outcome);
    } else if (!result.skimmed) {
        EXPECT_TRUE(result.head.empty());
        return;
    }
    EXPECT_EQ(result.codec, oggedit::LinkCodec::Opus);
    const std::vector<std::string> kept = withoutPictures(comments);
    EXPECT_EQ(result.restOffset, file.audioStart);
    EXPECT_EQ(result.commentsDropped, comments.size() - kept.size());
    const OpusHeaders headers = readOpusHead(result.head);
    ASSERT_TRUE(headers.ok);
    ASSERT_GE(file.headerPages.size(), 2u);
    const uint64_t headBody = file.headerPages[0] + 27 + file.bytes[file.headerPages[0] + 26];
    EXPECT_EQ(headers.head, Bytes(file.bytes.begin() + static_cast<long>(headBody),
                                  file.bytes.begin() + static_cast<long>(file.headerPages[1])));
    EXPECT_EQ(headers.vendor, kOpusVendor);
    EXPECT_EQ(headers.comments, kept);
    EXPECT_EQ(headers.tail, keptTail(tail));
    // The head starts with the file's first page as it is.
    EXPECT_TRUE(std::equal(file.bytes.begin(), file.bytes.begin() + static_cast<long>(file.headerPages[1]), result.head.begin()));

    const OpusDescribed skimmed = describeOpus(result.head, file.bytes, result.restOffset, decode);
    ASSERT_TRUE(skimmed.opened);
    ASSERT_FALSE(skimmed.comments.empty());
    EXPECT_EQ(skimmed.comments[0], kept);
    EXPECT_EQ(skimmed.suffixes[0], keptTail(tail));
    if (expect != Expect::SameAsTheFile) return;
    static const Bytes kNoHead;
    const OpusDescribed original = describeOpus(kNoHead, file.bytes, 0, decode);
    ASSERT_TRUE(original.opened);
    EXPECT_EQ(skimmed.links, original.links);
    EXPECT_EQ(skimmed.samples, original.samples);
    EXPECT_EQ(skimmed.linkSamples, original.linkSamples);
    EXPECT_EQ(skimmed.serials, original.serials);
    EXPECT_EQ(skimmed.vendors, original.vendors);
    EXPECT_EQ(skimmed.heads, original.heads);
    ASSERT_EQ(skimmed.comments.size(), original.comments.size());
    EXPECT_EQ(skimmed.comments[0], withoutPictures(original.comments[0]));
    EXPECT_EQ(skimmed.suffixes, original.suffixes);
    for (size_t i = 1; i < original.comments.size(); ++i) EXPECT_EQ(skimmed.comments[i], original.comments[i]);
    if (decode) {
        EXPECT_TRUE(original.decodedToTheEnd);
        EXPECT_TRUE(skimmed.decodedToTheEnd);
        EXPECT_EQ(static_cast<ogg_int64_t>(skimmed.pcm.size()), original.samples);
        EXPECT_TRUE(skimmed.pcm == original.pcm);
    }
}

struct TailCase {
    const char* name;
    Bytes tail;
};

const TailCase kOpusTails[] = {
    {"nothing after", {}},
    {"padding", Bytes(512, 0)},
    {"data kept", {0x01, 0xAB, 0x00, 'O', 'g', 'g', 'S', 0xCD}},
};

TEST(HeaderSkimOpus, PicturesAreLeftOutAndTheOtherCommentsAndTheDataAfterThemKeptInOrder) {
    for (const PictureCase& c : pictureCases()) {
        for (const std::vector<int>& layout : kLayouts) {
            for (const TailCase& tail : kOpusTails) {
                const bool chained = &tail == &kOpusTails[1];
                SCOPED_TRACE(std::string(c.name) + " / " + layoutName(layout) + " / " + tail.name +
                             (chained ? " / chained" : ""));
                expectSoundOpusSkim(makeOpusFile(opusLink(c.comments, tail.tail, layout), chained), c.comments,
                                    tail.tail, oggedit::kSkimThreshold);
            }
        }
    }
}

// opusfile reads the head and the rest to the very samples of the file: the first audio page,
// whose sequence number does not follow on from the head's last page, is taken as it comes.
TEST(HeaderSkimOpus, OpusfileDecodesTheHeadAndTheRestToTheSamplesOfTheFile) {
    const std::vector<std::string> comments = {"ARTIST=A", picture(400000), "TITLE=Decoded"};
    for (const std::vector<int>& layout : kLayouts) {
        for (bool chained : {false, true}) {
            SCOPED_TRACE(layoutName(layout) + (chained ? " / chained" : ""));
            const File file = makeOpusFile(opusLink(comments, Bytes(512, 0), layout), chained);
            expectSoundOpusSkim(file, comments, Bytes(512, 0), oggedit::kSkimThreshold, Expect::SameAsTheFile, true);
        }
    }
}

// With a small threshold, small pictures and the data after the comments end at every place of a
// page: on its first byte, its last, across one page boundary or several.
TEST(HeaderSkimOpus, PictureAndTailEndAtEveryPlaceOfAPage) {
    for (const std::vector<int>& layout : {std::vector<int>{1}, std::vector<int>{2}, std::vector<int>{3, 1}, std::vector<int>{255}}) {
        for (size_t size = 700; size < 1300; size += 37) {
            for (const TailCase& tail : kOpusTails) {
                for (size_t extra : {size_t{0}, size_t{1}, size_t{254}, size_t{255}, size_t{256}}) {
                    if (tail.tail.empty() && extra > 0) continue;
                    Bytes bytes = tail.tail;
                    bytes.insert(bytes.end(), extra, static_cast<uint8_t>(extra));
                    SCOPED_TRACE(layoutName(layout) + " / " + std::to_string(size) + " / " + tail.name + " + " +
                                 std::to_string(extra));
                    const std::vector<std::string> comments = {"A=a", picture(size), "TITLE=After"};
                    expectSoundOpusSkim(makeOpusFile(opusLink(comments, bytes, layout)), comments, bytes, 600);
                }
            }
        }
    }
}

TEST(HeaderSkimOpus, SmallCommentHeadersAreLeftToTheDecoderAfterOneRead) {
    for (const TailCase& tail : kOpusTails) {
        SCOPED_TRACE(tail.name);
        const File plain = makeOpusFile(opusLink({"TITLE=Plain", "ARTIST=A"}, tail.tail));
        MemoryReader reader(plain.bytes);
        const oggedit::SkimResult result = oggedit::skimHeaders(reader);
        EXPECT_FALSE(result.skimmed);
        EXPECT_EQ(result.outcome, SkimOutcome::SmallComments);
        EXPECT_TRUE(result.head.empty());
        EXPECT_EQ(reader.reads, 1);
        EXPECT_LE(reader.bytesRead, 4096u);
    }
    // A small picture on pages of about 4 KB: read to its end, and still small.
    const File small = makeOpusFile(opusLink({"TITLE=Small", picture(20000)}, Bytes(512, 0), {16}));
    MemoryReader reader(small.bytes);
    EXPECT_EQ(oggedit::skimHeaders(reader).outcome, SkimOutcome::SmallComments);
}

TEST(HeaderSkimOpus, AFiveMegabytePictureIsJumpedOverNotRead) {
    for (const std::vector<int>& layout : kLayouts) {
        SCOPED_TRACE(layoutName(layout));
        const std::vector<std::string> comments = {"ARTIST=A", picture(5u << 20), "TITLE=Big"};
        const File file = makeOpusFile(opusLink(comments, Bytes(512, 0), layout));
        MemoryReader reader(file.bytes);
        const oggedit::SkimResult result = oggedit::skimHeaders(reader);
        ASSERT_TRUE(result.skimmed) << outcomeName(result.outcome);
        EXPECT_EQ(readOpusHead(result.head).comments, withoutPictures(comments));
        EXPECT_LT(result.head.size(), 1000u);
        EXPECT_LT(reader.bytesRead, 400000u) << reader.reads << " reads";
        EXPECT_LT(reader.reads, 12);
        // On pages of about 4 KB the reads fit the pages: a few of them at each place visited.
        if (layout == kSmallPages) {
            EXPECT_LT(reader.bytesRead, 64000u) << reader.reads << " reads";
        }
    }
}

// Padding is passed over whatever its length, and never held: a header of 20 MB of padding is
// skimmed to a head of a few hundred bytes. Data after the comments is kept, up to the cap.
TEST(HeaderSkimOpus, PaddingIsDroppedWhateverItsLengthAndKeptDataIsBounded) {
    const std::vector<std::string> comments = {"TITLE=Padded", picture(300000)};
    const Bytes padding(20u << 20, 0x02);
    const File padded = makeOpusFile(opusLink(comments, padding, {255}));
    MemoryReader reader(padded.bytes);
    const oggedit::SkimResult result = oggedit::skimHeaders(reader);
    ASSERT_TRUE(result.skimmed) << outcomeName(result.outcome);
    EXPECT_LT(result.head.size(), 1000u);
    expectSoundOpusSkim(padded, comments, padding, oggedit::kSkimThreshold);

    // The same bytes as data: beyond what the skim keeps.
    Bytes data = padding;
    data[0] = 0x03;
    const File kept = makeOpusFile(opusLink(comments, data, {255}));
    MemoryReader keptReader(kept.bytes);
    const oggedit::SkimResult refused = oggedit::skimHeaders(keptReader);
    EXPECT_FALSE(refused.skimmed);
    EXPECT_EQ(refused.outcome, SkimOutcome::TooLarge);
    EXPECT_TRUE(refused.head.empty());

    // Data just within the cap is kept.
    Bytes within(oggedit::kMaxSkimPacketBytes - 4096, 0x05);
    const File fits = makeOpusFile(opusLink(comments, within, {255}));
    expectSoundOpusSkim(fits, comments, within, oggedit::kSkimThreshold);
}

const std::vector<std::string> kOpusBase = {"ARTIST=A", picture(300000), "TITLE=T"};
const Bytes kOpusBaseTail(512, 0);
// Padding over several pages of about 4 KB after the picture's end.
const Bytes kLongPadding(20000, 0);

// Offsets in the OpusTags of kOpusBase.
constexpr size_t kOpusVendorLengthAt = 8;
constexpr size_t kOpusCountAt = 8 + 4 + 22;
constexpr size_t kOpusPictureLengthAt = kOpusCountAt + 4 + 4 + 8;
// The picture comment's length: "METADATA_BLOCK_PICTURE=" and 300,000 characters.
constexpr uint32_t kOpusPictureLength = 300023;

File withOpusTweak(std::function<void(Bytes&)> tweak, Bytes tail = kOpusBaseTail, std::vector<int> layout = kSmallPages) {
    OpusLink link = opusLink(kOpusBase, std::move(tail), std::move(layout));
    link.tweakTags = std::move(tweak);
    return makeOpusFile(link);
}

File withOpusHead(std::function<void(Bytes&)> tweak) {
    OpusLink link = opusLink(kOpusBase, kOpusBaseTail, kSmallPages);
    link.tweakHead = std::move(tweak);
    return makeOpusFile(link);
}

// Header page `index` of the base file changed by `change`, its checksum set again.
File withOpusPage(size_t index, std::function<void(Bytes&, uint64_t)> change) {
    File file = withOpusTweak(nullptr);
    change(file.bytes, file.headerPages[index]);
    fixChecksum(file.bytes, file.headerPages[index]);
    return file;
}

File withOpusForeignPage(size_t index, const Bytes& tail = kOpusBaseTail) {
    File file = withOpusTweak(nullptr, tail);
    const Bytes payload = text("another stream");
    uint32_t sequence = 5;
    Bytes page;
    oggpager::cutPages(kOpusSerial ^ 0xFF, sequence, false, {{payload.data(), payload.size()}}, {255},
                       [&](const ogg_page& p) { appendPage(page, p); });
    file.bytes.insert(file.bytes.begin() + static_cast<long>(file.headerPages[index]), page.begin(), page.end());
    return file;
}

// Hostile and damaged Opus files. Each is refused with the outcome given, or, where none is
// given, skimmed or refused, and when skimmed its headers are exactly what opusfile reads of the
// file, the pictures left out.
TEST(HeaderSkimOpus, HostileAndDamagedFilesAreRefusedOrSkimmedSoundly) {
    struct Case {
        const char* name;
        std::function<File()> make;
        std::optional<SkimOutcome> outcome;
        std::vector<std::string> comments = {};  // for a sound result
        Bytes tail = {};
        uint64_t failFrom = UINT64_MAX;
    };
    const Case cases[] = {
        {"the OpusHead page alone", [] {
             File f = withOpusTweak(nullptr);
             f.bytes.resize(f.headerPages[1]);
             return f;
         }, SkimOutcome::NotPlain},
        {"an OpusHead version of 16", [] { return withOpusHead([](Bytes& h) { h[8] = 16; }); }, SkimOutcome::NotPlain},
        {"an OpusHead version of 255", [] { return withOpusHead([](Bytes& h) { h[8] = 255; }); }, SkimOutcome::NotPlain},
        {"an OpusHead version of 15: read as version 1", [] { return withOpusHead([](Bytes& h) { h[8] = 15; }); },
         std::nullopt, kOpusBase, kOpusBaseTail},
        {"an OpusHead cut short", [] { return withOpusHead([](Bytes& h) { h.resize(18); }); }, SkimOutcome::NotPlain},
        {"a head that is neither Opus nor Vorbis", [] { return withOpusHead([](Bytes& h) { h[4] = 'h'; }); },
         SkimOutcome::NotPlain},
        {"the OpusHead page not the first of its stream", [] {
             return withOpusPage(0, [](Bytes& b, uint64_t at) { b[at + 5] = 0; });
         }, SkimOutcome::NotPlain},
        {"the comment header on the OpusHead's page", [] {
             OpusLink link = opusLink(kOpusBase, kOpusBaseTail, kSmallPages);
             link.tagsOnHeadPage = true;
             return makeOpusFile(link);
         }, SkimOutcome::NotPlain},
        {"not a comment header", [] { return withOpusTweak([](Bytes& b) { b[4] = 't'; }); }, SkimOutcome::NotPlain},
        {"a Vorbis comment header after an OpusHead", [] {
             return withOpusTweak([](Bytes& b) { b = commentPacket(kOpusBase); });
         }, SkimOutcome::NotPlain},
        {"a comment count of 2^31", [] { return withOpusTweak([](Bytes& b) { setLe32(b, kOpusCountAt, 0x80000000u); }); },
         SkimOutcome::Inconsistent},
        {"a comment count of 2^32 - 1", [] { return withOpusTweak([](Bytes& b) { setLe32(b, kOpusCountAt, 0xFFFFFFFFu); }); },
         SkimOutcome::Inconsistent},
        // Zero padding read as one comment more: an empty one, and less padding after it, as
        // opusfile reads it too.
        {"one comment more than there are, over zero padding", [] {
             return withOpusTweak([](Bytes& b) { setLe32(b, kOpusCountAt, 4); });
         }, std::nullopt, {"ARTIST=A", picture(300000), "TITLE=T", ""}, Bytes(508, 0)},
        {"one comment more than there are, no padding", [] {
             return withOpusTweak([](Bytes& b) { setLe32(b, kOpusCountAt, 4); }, {});
         }, SkimOutcome::Inconsistent},
        // The last comment's length and text are then the data after the comments, kept since
        // its first byte (the length 7) is odd: as opusfile reads it.
        {"one comment fewer than there are", [] { return withOpusTweak([](Bytes& b) { setLe32(b, kOpusCountAt, 2); }); },
         std::nullopt, {"ARTIST=A", picture(300000)}, [] {
             Bytes tail = {7, 0, 0, 0};
             const Bytes title = text("TITLE=T");
             tail.insert(tail.end(), title.begin(), title.end());
             tail.insert(tail.end(), kOpusBaseTail.begin(), kOpusBaseTail.end());
             return tail;
         }()},
        {"a vendor length beyond the file", [] {
             return withOpusTweak([](Bytes& b) { setLe32(b, kOpusVendorLengthAt, 0x7FFFFFF0u); });
         }, SkimOutcome::Inconsistent},
        {"a vendor length beyond the header", [] {
             return withOpusTweak([](Bytes& b) { setLe32(b, kOpusVendorLengthAt, static_cast<uint32_t>(b.size())); });
         }, SkimOutcome::Inconsistent},
        {"a picture length of 2^31", [] {
             return withOpusTweak([](Bytes& b) { setLe32(b, kOpusPictureLengthAt, 0x80000000u); });
         }, SkimOutcome::Inconsistent},
        {"a picture length beyond the header, within the file", [] {
             return withOpusTweak([](Bytes& b) { setLe32(b, kOpusPictureLengthAt, kOpusPictureLength + 20000); });
         }, SkimOutcome::Inconsistent},
        {"a picture length one short", [] {
             return withOpusTweak([](Bytes& b) { setLe32(b, kOpusPictureLengthAt, kOpusPictureLength - 1); });
         }, SkimOutcome::Inconsistent},
        {"a picture length one long", [] {
             return withOpusTweak([](Bytes& b) { setLe32(b, kOpusPictureLengthAt, kOpusPictureLength + 1); });
         }, SkimOutcome::Inconsistent},
        {"a picture length reaching past the padding", [] {
             return withOpusTweak([](Bytes& b) { setLe32(b, kOpusPictureLengthAt, kOpusPictureLength + 11 + 513); });
         }, SkimOutcome::Inconsistent},
        // The picture swallows the next comment and the padding: a count one too many follows.
        {"a picture length reaching exactly to the end of the header", [] {
             return withOpusTweak([](Bytes& b) { setLe32(b, kOpusPictureLengthAt, kOpusPictureLength + 11 + 512); });
         }, SkimOutcome::Inconsistent},
        {"the comment header never ends", [] {
             File f = withOpusTweak(nullptr);
             f.bytes.resize(f.headerPages[f.headerPages.size() / 2]);
             return f;
         }, SkimOutcome::Inconsistent},
        {"cut in the padding", [] {
             File f = withOpusTweak(nullptr, kLongPadding);
             f.bytes.resize(f.headerPages[f.headerPages.size() - 2] + 30);
             return f;
         }, SkimOutcome::Inconsistent},
        {"audio on the comment header's last page", [] {
             OpusLink link = opusLink(kOpusBase, kOpusBaseTail, kSmallPages);
             link.audioOnTagsPage = true;
             return makeOpusFile(link);
         }, SkimOutcome::NotPlain},
        {"audio on the comment header's last page, libogg's pages", [] {
             OpusLink link = opusLink(kOpusBase, kOpusBaseTail, {255});
             link.audioOnTagsPage = true;
             return makeOpusFile(link);
         }, SkimOutcome::NotPlain},
        {"another stream's page before the picture", [] { return withOpusForeignPage(2); }, SkimOutcome::Inconsistent},
        {"another stream's page inside the picture", [] { return withOpusForeignPage(70); }, SkimOutcome::Inconsistent},
        {"another stream's page before the picture's end", [] { return withOpusForeignPage(74); },
         SkimOutcome::Inconsistent},
        {"another stream's page in the padding", [] {
             return withOpusForeignPage(withOpusTweak(nullptr, kLongPadding).headerPages.size() - 2, kLongPadding);
         }, SkimOutcome::Inconsistent},
        {"a second stream begins after the first page (multiplexed)", [] {
             File f = withOpusTweak(nullptr);
             const OpusEncoded& e = opusEncoded();
             uint32_t sequence = 0;
             Bytes page;
             oggpager::cutPages(kOpusSerial + 9, sequence, true, {{e.head.data(), e.head.size()}}, {255},
                                [&](const ogg_page& p) { appendPage(page, p); });
             f.bytes.insert(f.bytes.begin() + static_cast<long>(f.headerPages[1]), page.begin(), page.end());
             return f;
         }, SkimOutcome::NotPlain},
        {"a damaged checksum on the second page", [] {
             File f = withOpusTweak(nullptr);
             f.bytes[f.headerPages[1] + 100] ^= 1;
             return f;
         }, SkimOutcome::Inconsistent},
        {"a damaged page inside the picture", [] {
             File f = withOpusTweak(nullptr);
             f.bytes[f.headerPages[30] + 100] ^= 1;
             return f;
         }, std::nullopt, kOpusBase, kOpusBaseTail},
        {"a damaged page holding the picture's end", [] {
             File f = withOpusTweak(nullptr);
             f.bytes[f.headerPages[74] + 100] ^= 1;
             return f;
         }, SkimOutcome::Inconsistent},
        {"a damaged page of padding", [] {
             File f = withOpusTweak(nullptr, kLongPadding);
             f.bytes[f.headerPages[f.headerPages.size() - 2] + 40] ^= 1;
             return f;
         }, SkimOutcome::Inconsistent},
        {"a page out of sequence inside the picture", [] {
             return withOpusPage(2, [](Bytes& b, uint64_t at) { setLe32(b, at + 18, 7); });
         }, std::nullopt, kOpusBase, kOpusBaseTail},
        {"a page out of sequence holding the picture's end", [] {
             return withOpusPage(74, [](Bytes& b, uint64_t at) { setLe32(b, at + 18, 7); });
         }, SkimOutcome::Inconsistent},
        {"a header page marked as the last", [] {
             File f = withOpusTweak(nullptr);
             return withOpusPage(f.headerPages.size() - 1, [](Bytes& b, uint64_t at) { b[at + 5] |= 4; });
         }, SkimOutcome::Inconsistent},
        {"reading fails at once", [] { return withOpusTweak(nullptr); }, SkimOutcome::ReadFailed, {}, {}, 0},
        {"reading fails inside the picture", [] { return withOpusTweak(nullptr); }, SkimOutcome::ReadFailed, {}, {}, 150000},
        {"reading fails after the picture", [] { return withOpusTweak(nullptr); }, SkimOutcome::ReadFailed, {}, {}, 305000},
        {"kept comments beyond the cap", [] {
             std::vector<std::string> comments(9, "LYRICS=" + std::string(2u << 20, 'z'));
             return makeOpusFile(opusLink(comments));
         }, SkimOutcome::TooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const File file = c.make();
        MemoryReader reader(file.bytes, c.failFrom);
        const oggedit::SkimResult result = oggedit::skimHeaders(reader);
        if (c.outcome) {
            EXPECT_FALSE(result.skimmed);
            EXPECT_STREQ(outcomeName(result.outcome), outcomeName(*c.outcome));
            EXPECT_TRUE(result.head.empty());
        } else {
            expectSoundOpusSkim(file, c.comments, c.tail, oggedit::kSkimThreshold, Expect::SoundIfSkimmed);
        }
    }
}

}  // namespace
