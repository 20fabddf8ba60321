// Saving a stream while it plays. The page side (StreamCopier) gets real encoded fixtures in
// arbitrary splits, joined in the middle, cut off, and mixed with what does not play; the file
// side (StreamSaver) writes real files under a temporary name, names them from hostile titles,
// never over an earlier recording, and leaves nothing behind when the stream never got going.
// Each table runs with Vorbis and Opus fixtures (made by makefixtures with libvorbisenc and
// libopus; the Opus songs carry the Vorbis songs' titles), and with chains that change codec:
// a saved file or song is judged by its own codec's library (vorbisfile or opusfile).
#include <windows.h>

#include <gtest/gtest.h>

#include <ogg/ogg.h>
#include <opusfile.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "oggedit/StreamCopy.h"
#include "settings/Settings.h"
#include "source/Source.h"
#include "source/StreamSaver.h"
#include "tests/win/FakeHost.h"

namespace {

using fakehost::fixturePath;
using fakehost::readFileBytes;

std::string fixture(const char* name) {
    return readFileBytes(fixturePath(name));
}

struct Page {
    std::string raw;
    int serial;
    int64_t granule;
    bool bos;
    bool eos;
};

// The pages of a byte string; `rest` receives the bytes after the last whole page.
std::vector<Page> pagesOf(const std::string& bytes, size_t* rest = nullptr) {
    std::vector<Page> pages;
    size_t at = 0;
    while (at + 27 <= bytes.size() && bytes.compare(at, 4, "OggS") == 0) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        const size_t segments = p[26];
        if (at + 27 + segments > bytes.size()) break;
        size_t size = 27 + segments;
        for (size_t i = 0; i < segments; ++i) size += p[27 + i];
        if (at + size > bytes.size()) break;
        int64_t granule = 0;
        for (int i = 7; i >= 0; --i) granule = (granule << 8) | p[6 + i];
        const int serial = static_cast<int>(p[14] | (p[15] << 8) | (p[16] << 16) | (uint32_t{p[17]} << 24));
        pages.push_back({bytes.substr(at, size), serial, granule, (p[5] & 2) != 0, (p[5] & 4) != 0});
        at += size;
    }
    if (rest) *rest = bytes.size() - at;
    return pages;
}

std::string join(const std::vector<Page>& pages) {
    std::string bytes;
    for (const Page& page : pages) bytes += page.raw;
    return bytes;
}

// The links of an Ogg file, each as its pages.
std::vector<std::vector<Page>> linksOf(const std::string& bytes) {
    std::vector<std::vector<Page>> links;
    for (const Page& page : pagesOf(bytes)) {
        if (page.bos || links.empty()) links.emplace_back();
        links.back().push_back(page);
    }
    return links;
}

// A page rebuilt with another sequence number or without its end-of-stream mark, with its
// checksum made right again: what a server that pages the stream its own way sends.
Page rebuilt(const Page& page, int64_t sequence, bool keepEndMark) {
    std::string raw = page.raw;
    auto* bytes = reinterpret_cast<unsigned char*>(raw.data());
    for (int i = 0; i < 4; ++i) bytes[18 + i] = static_cast<unsigned char>(sequence >> (8 * i));
    if (!keepEndMark) bytes[5] &= static_cast<unsigned char>(~0x04);
    ogg_page header;
    header.header = bytes;
    header.header_len = 27 + bytes[26];
    header.body = bytes + header.header_len;
    header.body_len = static_cast<long>(raw.size()) - header.header_len;
    ogg_page_checksum_set(&header);
    Page changed = page;
    changed.raw = raw;
    changed.eos = keepEndMark && page.eos;
    return changed;
}

int64_t sequenceOf(const Page& page) {
    const auto* p = reinterpret_cast<const unsigned char*>(page.raw.data());
    return p[18] | (int64_t{p[19]} << 8) | (int64_t{p[20]} << 16) | (int64_t{p[21]} << 24);
}

// vorbisfile over bytes in memory; without a seek function it reads them as a stream that cannot
// seek, as a player reads a radio stream.
struct MemoryStream {
    const std::string* bytes;
    size_t at = 0;
};

size_t readMemory(void* into, size_t size, size_t count, void* stream) {
    auto* s = static_cast<MemoryStream*>(stream);
    const size_t n = std::min(size * count, s->bytes->size() - s->at);
    std::memcpy(into, s->bytes->data() + s->at, n);
    s->at += n;
    return n;
}

int seekMemory(void* stream, ogg_int64_t offset, int origin) {
    auto* s = static_cast<MemoryStream*>(stream);
    int64_t base = static_cast<int64_t>(s->bytes->size());
    if (origin == SEEK_SET) {
        base = 0;
    } else if (origin == SEEK_CUR) {
        base = static_cast<int64_t>(s->at);
    }
    if (base + offset < 0 || base + offset > static_cast<int64_t>(s->bytes->size())) return -1;
    s->at = static_cast<size_t>(base + offset);
    return 0;
}

long tellMemory(void* stream) {
    return static_cast<long>(static_cast<MemoryStream*>(stream)->at);
}

struct Decoded {
    bool opened = false;
    std::string pcm;
    int64_t frames = 0;  // ov_pcm_total or op_pcm_total, -1 when the stream cannot seek
};

Decoded decodeVorbis(const std::string& bytes, bool seekable) {
    Decoded d;
    MemoryStream stream{&bytes};
    const ov_callbacks callbacks = {readMemory, seekable ? seekMemory : nullptr, nullptr,
                                    seekable ? tellMemory : nullptr};
    OggVorbis_File vf;
    if (ov_open_callbacks(&stream, &vf, nullptr, 0, callbacks) != 0) return d;
    d.opened = true;
    d.frames = ov_pcm_total(&vf, -1);
    char buffer[8192];
    int section = 0;
    for (;;) {
        const long n = ov_read(&vf, buffer, sizeof buffer, 0, 2, 1, &section);
        if (n == OV_HOLE) continue;
        if (n <= 0) break;
        d.pcm.append(buffer, static_cast<size_t>(n));
    }
    ov_clear(&vf);
    return d;
}

int readOpusMemory(void* stream, unsigned char* into, int room) {
    return static_cast<int>(readMemory(into, 1, static_cast<size_t>(room), stream));
}

int seekOpusMemory(void* stream, opus_int64 offset, int origin) {
    return seekMemory(stream, offset, origin);
}

opus_int64 tellOpusMemory(void* stream) {
    return static_cast<opus_int64>(static_cast<MemoryStream*>(stream)->at);
}

// opusfile over bytes in memory, as decodeVorbis: 16-bit samples at 48 kHz, the header gains
// applied as opusfile does.
Decoded decodeOpus(const std::string& bytes, bool seekable) {
    Decoded d;
    MemoryStream stream{&bytes};
    const OpusFileCallbacks callbacks = {readOpusMemory, seekable ? seekOpusMemory : nullptr,
                                         seekable ? tellOpusMemory : nullptr, nullptr};
    int error = 0;
    OggOpusFile* of = op_open_callbacks(&stream, &callbacks, nullptr, 0, &error);
    if (!of) return d;
    d.opened = true;
    d.frames = seekable ? op_pcm_total(of, -1) : -1;
    opus_int16 buffer[4096];
    for (;;) {
        const int n = op_read(of, buffer, 4096, nullptr);
        if (n == OP_HOLE) continue;
        if (n <= 0) break;
        d.pcm.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n) * 2 * op_channel_count(of, -1));
    }
    op_free(of);
    return d;
}

// The nominal bitrate a Vorbis file's link names in its identification header.
long nominalBitrate(const std::string& bytes, int link) {
    MemoryStream stream{&bytes};
    const ov_callbacks callbacks = {readMemory, seekMemory, nullptr, tellMemory};
    OggVorbis_File vf;
    if (ov_open_callbacks(&stream, &vf, nullptr, 0, callbacks) != 0) return -1;
    const long rate = ov_info(&vf, link)->bitrate_nominal;
    ov_clear(&vf);
    return rate;
}

bool isOpus(const std::string& bytes) {
    return bytes.size() >= 36 && bytes.compare(28, 8, "OpusHead") == 0;
}

// A file or stream decoded by the library of its first link's codec.
Decoded decode(const std::string& bytes, bool seekable) {
    return isOpus(bytes) ? decodeOpus(bytes, seekable) : decodeVorbis(bytes, seekable);
}

// The rate of the granule positions of a link whose first page is `firstPage` (or which begins
// with it): 48 kHz for Opus, the identification header's rate for Vorbis.
int64_t granuleRate(const std::string& firstPage) {
    if (isOpus(firstPage)) return 48000;
    const auto* p = reinterpret_cast<const unsigned char*>(firstPage.data()) + 28;
    return p[12] | (p[13] << 8) | (p[14] << 16) | (int64_t{p[15]} << 24);
}

class MemorySink : public oggedit::PageSink {
public:
    bool writePage(const ogg_page& page, bool holdsAudio) override {
        if (failAt_ >= 0 && pages_ >= failAt_) {
            ++refused_;
            return false;
        }
        ++pages_;
        if (holdsAudio) ++audioPages_;
        bytes_.append(reinterpret_cast<const char*>(page.header), page.header_len);
        bytes_.append(reinterpret_cast<const char*>(page.body), page.body_len);
        return true;
    }
    std::string bytes_;
    int pages_ = 0;
    int audioPages_ = 0;
    int failAt_ = -1;  // the page at which writing fails, -1 never
    int refused_ = 0;
};

std::string copy(const std::string& input, bool fix, size_t split = 4096, bool finish = true) {
    MemorySink sink;
    oggedit::StreamCopier copier(sink, fix);
    for (size_t at = 0; at < input.size(); at += split) {
        const size_t n = std::min(split, input.size() - at);
        EXPECT_TRUE(copier.feed(reinterpret_cast<const uint8_t*>(input.data() + at), static_cast<uint32_t>(n)));
    }
    if (finish) {
        EXPECT_TRUE(copier.finish());
    }
    return sink.bytes_;
}

// A stream joined the way a radio listener joins it: the header pages of the file (three for
// Vorbis, two for Opus), then its audio pages from the first one whose position is past
// `fromGranule`.
std::string joinedInTheMiddle(const std::string& file, int64_t fromGranule) {
    std::vector<Page> pages = pagesOf(file);
    std::vector<Page> joined;
    size_t i = 0;
    for (; i < pages.size() && pages[i].granule == 0; ++i) joined.push_back(pages[i]);
    for (; i < pages.size() && pages[i].granule <= fromGranule; ++i) {
    }
    joined.insert(joined.end(), pages.begin() + static_cast<std::ptrdiff_t>(i), pages.end());
    return join(joined);
}

// ---------------------------------------------------------------------------------------------
// The page side.

TEST(StreamCopier, AStreamFromItsStartIsCopiedByteForByteInAnySplit) {
    for (const char* name : {"stereo44.ogg", "chained_same.ogg", "chained.ogg", "six.ogg", "opus_stereo.opus",
                             "opus_songs.opus", "mixed"}) {
        // "mixed": a station that changes codec twice, Vorbis to Opus and back.
        const std::string input = std::string(name) == "mixed"
                                      ? fixture("chained.ogg") + fixture("opus_songs.opus") + fixture("mono.ogg")
                                      : fixture(name);
        ASSERT_FALSE(input.empty()) << name;
        for (size_t split : {size_t{1}, size_t{7}, size_t{4096}, input.size()}) {
            for (bool fix : {true, false}) {
                SCOPED_TRACE(std::string(name) + " in pieces of " + std::to_string(split) + (fix ? ", fixing" : ""));
                EXPECT_TRUE(copy(input, fix, split) == input);
            }
        }
    }
}

TEST(StreamCopier, AStreamJoinedInTheMiddleStartsNearZeroAndPlaysTheSameAudio) {
    // Opus: the link now starts with its pre-skip, as one encoded from its start does, and opusfile
    // drops the same samples from both.
    for (const char* name : {"stereo44.ogg", "opus_stereo.opus"}) {
        SCOPED_TRACE(name);
        const std::string file = fixture(name);
        const int64_t rate = granuleRate(file);
        const std::string joined = joinedInTheMiddle(file, 5 * rate);
        const std::vector<Page> in = pagesOf(joined);
        ASSERT_GT(in.size(), 6u);
        const Decoded played = decode(joined, false);
        ASSERT_TRUE(played.opened);
        ASSERT_GT(played.pcm.size(), 4u * rate * 3);

        // Fixed: every audio position drops by one amount, which makes the first audio page end at
        // the samples its packets decode to, and the file's length is what it decodes to.
        const std::string fixed = copy(joined, true);
        const std::vector<Page> out = pagesOf(fixed);
        ASSERT_EQ(out.size(), in.size());
        size_t firstAudio = 0;
        while (out[firstAudio].granule == 0) ++firstAudio;
        const int64_t base = in[firstAudio].granule - out[firstAudio].granule;
        EXPECT_GT(base, 2 * rate);
        EXPECT_LT(out[firstAudio].granule, in[firstAudio].granule);
        for (size_t i = firstAudio; i < out.size(); ++i) {
            EXPECT_EQ(out[i].granule, in[i].granule - base) << "page " << i;
        }
        const Decoded saved = decode(fixed, true);
        ASSERT_TRUE(saved.opened);
        EXPECT_TRUE(saved.pcm == played.pcm);
        EXPECT_EQ(saved.frames * 4, static_cast<int64_t>(saved.pcm.size()));

        // Not fixed: the pages are rebuilt with the positions they had. (The first audio page loses
        // the end of a packet whose start was not received, as a decoder drops it.)
        const std::vector<Page> kept = pagesOf(copy(joined, false));
        ASSERT_EQ(kept.size(), in.size());
        for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].granule, in[i].granule) << "page " << i;
        // Page sequence numbers start again at 0, so the pages compare by their packet data.
        auto body = [](const Page& page) { return page.raw.substr(27 + static_cast<unsigned char>(page.raw[26])); };
        for (size_t i = firstAudio + 1; i < kept.size(); ++i) EXPECT_TRUE(body(kept[i]) == body(in[i])) << "page " << i;
    }
}

TEST(StreamCopier, ACutOffStreamEndsWithAPageMarkedAsTheLast) {
    for (const char* name : {"stereo44.ogg", "chained_same.ogg", "opus_stereo.opus", "opus_songs.opus"}) {
        SCOPED_TRACE(name);
        const std::string file = fixture(name);
        const Decoded whole = decode(file, true);
        for (size_t cut : {file.size() / 3, file.size() / 2 + 17, file.size() - 100}) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            const std::string saved = copy(file.substr(0, cut), true);
            size_t rest = 0;
            const std::vector<Page> pages = pagesOf(saved, &rest);
            ASSERT_FALSE(pages.empty());
            EXPECT_EQ(rest, 0u);
            EXPECT_TRUE(pages.back().eos);
            // Every link of the copy begins once and ends once.
            int open = 0;
            for (const Page& page : pages) {
                open += page.bos;
                EXPECT_EQ(open, 1);
                open -= page.eos;
            }
            const Decoded decoded = decode(saved, true);
            ASSERT_TRUE(decoded.opened);
            EXPECT_EQ(decoded.frames * 4, static_cast<int64_t>(decoded.pcm.size()));
            EXPECT_GT(decoded.pcm.size(), 0u);
            EXPECT_TRUE(whole.pcm.compare(0, decoded.pcm.size(), decoded.pcm) == 0) << "the audio is a start of the file's";
        }
    }
}

// The pages of a stream of another kind.
std::vector<Page> foreignPages(int serial, int count) {
    return pagesOf(fakehost::foreignStreamPages(serial, count));
}

TEST(StreamCopier, OnlyWhatPlaysIsCopied) {
    const std::string stereo = fixture("stereo44.ogg");
    const std::string mono = fixture("mono.ogg");
    const std::vector<Page> stereoPages = pagesOf(stereo);

    // Stereo44's audio pages without its headers: a stream joined by a client that missed them.
    std::vector<Page> headless;
    for (const Page& page : stereoPages) {
        if (page.granule > 0) headless.push_back(page);
    }
    // Stereo44's pages with those of another stream between them, as a multiplexed stream has.
    const std::vector<Page> other = foreignPages(77, static_cast<int>(stereoPages.size()));
    std::string multiplexed = other[0].raw;
    for (size_t i = 0; i < stereoPages.size(); ++i) multiplexed += stereoPages[i].raw + other[i + 1].raw;
    // A Vorbis first page whose link then lacks its comment header: mono's first page, then a
    // page of audio under the same serial number.
    const std::vector<Page> monoPages = pagesOf(mono);
    std::string broken = monoPages[0].raw;
    for (const Page& page : monoPages) {
        if (page.granule > 0) {
            broken += page.raw;
            break;
        }
    }
    // Opus: its audio pages without its headers; an identification header of a version this code
    // does not read (16) or with no channels; an identification page followed by audio where the
    // comment header belongs.
    const std::string opus = fixture("opus_stereo.opus");
    const std::vector<Page> opusPages = pagesOf(opus);
    std::vector<Page> opusHeadless;
    for (const Page& page : opusPages) {
        if (page.granule > 0) opusHeadless.push_back(page);
    }
    auto patched = [&](size_t pageIndex, size_t at, unsigned char value) {
        std::vector<Page> pages = opusPages;
        pages[pageIndex].raw[27 + static_cast<unsigned char>(pages[pageIndex].raw[26]) + at] = static_cast<char>(value);
        pages[pageIndex] = rebuilt(pages[pageIndex], sequenceOf(pages[pageIndex]), true);
        return join(pages);
    };
    const std::string opusNoTags = opusPages[0].raw + rebuilt(opusPages[2], 1, false).raw;
    const struct {
        const char* what;
        std::string input;
        std::string expected;
    } cases[] = {
        {"bytes before the first page", std::string(5000, '\x55') + stereo, stereo},
        {"a stream joined without its headers, then a whole link", join(headless) + mono, mono},
        {"another kind of stream beside the Vorbis one", multiplexed, stereo},
        {"a link without its comment header, then a whole link", broken + stereo, stereo},
        {"nothing that plays", std::string(3000, 'x') + join(other), ""},
        {"an Opus stream joined without its headers, then a whole Opus link", join(opusHeadless) + opus, opus},
        {"an Opus link of an unknown version, then a whole link", patched(0, 8, 16) + stereo, stereo},
        {"an Opus link with no channels, then a whole link", patched(0, 9, 0) + mono, mono},
        {"an Opus link without its comment header, then a whole link", opusNoTags + mono, mono},
        {"another kind of stream beside the Opus one, then a Vorbis link", other[0].raw + opus + join(other) + mono,
         opus + mono},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(copy(c.input, true, 1000) == c.expected);
    }
}

TEST(StreamCopier, AnOpusCommentHeaderThatSharesItsPageWithAudioGetsAPageOfItsOwn) {
    // RFC 7845 wants the comment header to end its page, as a careless muxer may not: here it
    // shares an audio page's page, with that page's position. The copy gives it a page of its
    // own at position 0 and the audio the page it had: a stream from its start is copied into
    // the file as the encoder wrote it, and a stream joined in the middle into what the same
    // stream with its headers apart gives (rebased or not).
    const std::string file = fixture("opus_stereo.opus");
    const std::vector<Page> pages = pagesOf(file);
    ASSERT_GT(pages.size(), 8u);
    ASSERT_EQ(pages[1].granule, 0);
    ASSERT_GT(pages[2].granule, 0);
    const auto segmentsOf = [](const Page& page) { return static_cast<unsigned char>(page.raw[26]); };
    const auto bodyOf = [&](const Page& page) { return page.raw.substr(27 + segmentsOf(page)); };
    // The identification page, the comment header on the page of audio page `audio`, and the
    // pages after that one, numbered without a gap.
    const auto sharing = [&](size_t audio) {
        EXPECT_LE(segmentsOf(pages[1]) + segmentsOf(pages[audio]), 255);
        std::string shared = pages[audio].raw.substr(0, 26);
        shared += static_cast<char>(segmentsOf(pages[1]) + segmentsOf(pages[audio]));
        shared += pages[1].raw.substr(27, segmentsOf(pages[1])) + pages[audio].raw.substr(27, segmentsOf(pages[audio]));
        shared += bodyOf(pages[1]) + bodyOf(pages[audio]);
        std::vector<Page> input = {pages[0], pagesOf(shared)[0]};
        input.insert(input.end(), pages.begin() + static_cast<std::ptrdiff_t>(audio) + 1, pages.end());
        for (size_t i = 1; i < input.size(); ++i) input[i] = rebuilt(input[i], static_cast<int64_t>(i), input[i].eos);
        return join(input);
    };
    const std::string fromStart = sharing(2);
    const std::string joined = sharing(5);
    std::vector<Page> apart = {pages[0], pages[1]};
    apart.insert(apart.end(), pages.begin() + 5, pages.end());
    for (bool fix : {true, false}) {
        for (size_t split : {size_t{1}, size_t{1000}, fromStart.size()}) {
            SCOPED_TRACE(std::string(fix ? "fixing" : "not fixing") + " in pieces of " + std::to_string(split));
            EXPECT_TRUE(copy(fromStart, fix, split) == file);
            EXPECT_TRUE(copy(joined, fix, split) == copy(join(apart), fix, split));
        }
    }
    const std::vector<Page> out = pagesOf(copy(joined, true));
    ASSERT_EQ(out.size(), apart.size());
    EXPECT_EQ(out[1].granule, 0);
    EXPECT_TRUE(bodyOf(out[1]) == bodyOf(pages[1]));
    EXPECT_TRUE(bodyOf(out[2]) == bodyOf(pages[5]));
    EXPECT_EQ(out[2].granule, pages[5].granule - pages[4].granule);
}

TEST(StreamCopier, EveryLinkOfTheCopyHasASerialNumberOfItsOwn) {
    // A server that loops a file without new serial numbers: stereo44 twice, then chained_same
    // twice (its two links alternate).
    const std::string stereo = fixture("stereo44.ogg");
    const std::string chained = fixture("chained_same.ogg");
    const std::string saved = copy(stereo + stereo + chained + chained, true);
    std::vector<int> serials;
    for (const Page& page : pagesOf(saved)) {
        if (page.bos) serials.push_back(page.serial);
    }
    ASSERT_EQ(serials.size(), 6u);
    for (size_t i = 0; i < serials.size(); ++i) {
        for (size_t j = 0; j < i; ++j) EXPECT_NE(serials[i], serials[j]) << i << " " << j;
    }
    const Decoded decoded = decode(saved, true);
    const Decoded once = decode(stereo, true);
    const Decoded chainedOnce = decode(chained, true);
    ASSERT_TRUE(decoded.opened);
    EXPECT_TRUE(decoded.pcm == once.pcm + once.pcm + chainedOnce.pcm + chainedOnce.pcm);
}

TEST(StreamCopier, AWriteThatFailsStopsTheCopy) {
    const std::string input = fixture("stereo44.ogg");
    MemorySink sink;
    sink.failAt_ = 5;
    oggedit::StreamCopier copier(sink, true);
    bool accepted = true;
    for (size_t at = 0; at < input.size() && accepted; at += 1000) {
        accepted = copier.feed(reinterpret_cast<const uint8_t*>(input.data() + at),
                               static_cast<uint32_t>(std::min<size_t>(1000, input.size() - at)));
    }
    EXPECT_FALSE(accepted);
    EXPECT_TRUE(copier.stopped());
    EXPECT_FALSE(copier.feed(reinterpret_cast<const uint8_t*>(input.data()), 100));
    EXPECT_FALSE(copier.finish());
    EXPECT_EQ(sink.pages_, 5);
    EXPECT_EQ(sink.refused_, 1);
}

// How a link reaches a listener, as pages of the stream.
enum class Arrival {
    Whole,           // from its first page to its last
    JoinedMidway,    // its header pages, then its audio from 2 s on (by its own granule rate)
    JoinedRenumbered,// the same with every page numbered on from the headers, gap-free
    CutOff,          // from its start to its second audio page, and nothing after
    PageLost,        // whole but for its second audio page
    NoEndMark,       // whole, but its last page is not marked as the last
    HeadersOnly,     // its header pages alone
};

std::string arriving(const std::vector<Page>& link, Arrival arrival) {
    std::string bytes;
    int audio = 0;
    int64_t sequence = 0;
    const int64_t rate = granuleRate(link.front().raw);
    for (const Page& page : link) {
        const bool header = page.granule == 0;
        if (!header) ++audio;
        switch (arrival) {
        case Arrival::Whole:
            bytes += page.raw;
            break;
        case Arrival::JoinedMidway:
            if (header || page.granule > 2 * rate) bytes += page.raw;
            break;
        case Arrival::JoinedRenumbered:
            if (header || page.granule > 2 * rate) bytes += rebuilt(page, sequence++, true).raw;
            break;
        case Arrival::CutOff:
            if (audio <= 2) bytes += page.raw;
            break;
        case Arrival::PageLost:
            if (audio != 2 || header) bytes += page.raw;
            break;
        case Arrival::NoEndMark:
            bytes += page.eos ? rebuilt(page, sequenceOf(page), false).raw : page.raw;
            break;
        case Arrival::HeadersOnly:
            if (header) bytes += page.raw;
            break;
        }
    }
    return bytes;
}

// The three songs of a radio stream (songs.ogg, 8, 2 and 3 s, titled "Opening Song", "Middle
// Song" and "Closing Song"), as Vorbis links, as Opus links (opus_songs.opus, with the same
// lengths and titles), or from a station that changes codec at every song (Vorbis, Opus,
// Vorbis).
enum class SongCodecs { Vorbis, Opus, Mixed };

const char* describe(SongCodecs codecs) {
    return codecs == SongCodecs::Vorbis ? "Vorbis songs" : codecs == SongCodecs::Opus ? "Opus songs" : "mixed songs";
}

std::vector<std::vector<Page>> songsOf(SongCodecs codecs) {
    const std::vector<std::vector<Page>> vorbis = linksOf(fixture("songs.ogg"));
    const std::vector<std::vector<Page>> opus = linksOf(fixture("opus_songs.opus"));
    if (codecs == SongCodecs::Vorbis) return vorbis;
    if (codecs == SongCodecs::Opus) return opus;
    return {vorbis[0], opus[1], vorbis[2]};
}

oggedit::LinkCodec codecOf(const std::vector<Page>& link) {
    return isOpus(link.front().raw) ? oggedit::LinkCodec::Opus : oggedit::LinkCodec::Vorbis;
}

// A sink that also logs what it hears of links: "start TITLE", then "whole" or "cut"; and the
// codec each link was announced with.
class LinkLog : public MemorySink {
public:
    bool linkStarted(const oggedit::LinkStart& start) override {
        const char* title =
            start.comments ? vorbis_comment_query(const_cast<vorbis_comment*>(start.comments), "TITLE", 0) : nullptr;
        events_.push_back(std::string("start ") + (title ? title : "?"));
        codecs_.push_back(start.codec);
        EXPECT_TRUE(start.readable);
        return true;
    }
    bool linkEnded(bool whole) override {
        events_.push_back(whole ? "whole" : "cut");
        return true;
    }
    std::vector<std::string> events_;
    std::vector<oggedit::LinkCodec> codecs_;
};

TEST(StreamCopier, TellsWhereEachLinkBeginsAndWhetherItArrivedWhole) {
    for (SongCodecs which : {SongCodecs::Vorbis, SongCodecs::Opus, SongCodecs::Mixed}) {
        SCOPED_TRACE(describe(which));
        const std::vector<std::vector<Page>> songs = songsOf(which);
        ASSERT_EQ(songs.size(), 3u);
        using A = Arrival;
        const std::vector<std::string> one = {"start Opening Song"};
        const struct {
            const char* what;
            std::vector<Arrival> arrivals;  // of the three songs in turn; fewer leave the later ones out
            std::vector<std::string> expected;
        } cases[] = {
            {"a chain from its start, each link ending with its last page", {A::Whole, A::Whole, A::Whole},
             {"start Opening Song", "whole", "start Middle Song", "whole", "start Closing Song", "whole"}},
            {"joined in the first song, cut off in the last", {A::JoinedMidway, A::Whole, A::CutOff},
             {"start Opening Song", "cut", "start Middle Song", "whole", "start Closing Song", "cut"}},
            {"joined where the server numbers its pages without a gap", {A::JoinedRenumbered, A::Whole},
             {"start Opening Song", "cut", "start Middle Song", "whole"}},
            {"a page in the middle of the last song lost", {A::Whole, A::Whole, A::PageLost},
             {"start Opening Song", "whole", "start Middle Song", "whole", "start Closing Song", "cut"}},
            {"a song whose end shows only as the next song's start", {A::NoEndMark, A::Whole},
             {"start Opening Song", "whole", "start Middle Song", "whole"}},
            {"the last song without its end mark, then the end of the stream", {A::Whole, A::NoEndMark},
             {"start Opening Song", "whole", "start Middle Song", "cut"}},
            {"headers and nothing more", {A::HeadersOnly}, {"start Opening Song", "cut"}},
        };
        for (const auto& c : cases) {
            std::string input;
            std::vector<oggedit::LinkCodec> codecs;
            for (size_t i = 0; i < c.arrivals.size(); ++i) {
                input += arriving(songs[i], c.arrivals[i]);
                codecs.push_back(codecOf(songs[i]));
            }
            for (size_t split : {size_t{1000}, input.size()}) {
                SCOPED_TRACE(std::string(c.what) + " in pieces of " + std::to_string(split));
                LinkLog sink;
                oggedit::StreamCopier copier(sink, false);
                for (size_t at = 0; at < input.size(); at += split) {
                    ASSERT_TRUE(copier.feed(reinterpret_cast<const uint8_t*>(input.data() + at),
                                            static_cast<uint32_t>(std::min(split, input.size() - at))));
                }
                EXPECT_TRUE(copier.finish());
                EXPECT_EQ(sink.events_, c.expected);
                EXPECT_EQ(sink.codecs_, codecs);
            }
        }
    }
}

TEST(StreamCopier, ALinkEndsAsSoonAsItsLastPageArrives) {
    // A recorder learns that a song is whole when its last page comes, not when the next one
    // begins, which a stream that then stops would never send.
    for (SongCodecs which : {SongCodecs::Vorbis, SongCodecs::Opus}) {
        SCOPED_TRACE(describe(which));
        const std::string first = join(songsOf(which)[0]);
        LinkLog sink;
        oggedit::StreamCopier copier(sink, true);
        ASSERT_TRUE(copier.feed(reinterpret_cast<const uint8_t*>(first.data()), static_cast<uint32_t>(first.size())));
        EXPECT_EQ(sink.events_, (std::vector<std::string>{"start Opening Song", "whole"}));
        EXPECT_TRUE(sink.bytes_ == first);
        EXPECT_TRUE(copier.finish());
        EXPECT_EQ(sink.events_.size(), 2u);
    }
}

TEST(StreamCopier, ALinkWhosePageCannotBeWrittenIsNeverReportedEnded) {
    // The recorder ends the file itself after a failure (cut back to its last audio page). An
    // Opus link has two header pages: at 2 its first audio page fails.
    for (const char* name : {"songs.ogg", "opus_songs.opus"}) {
        const std::string input = fixture(name);
        for (int failAt : {0, 1, 2, 4}) {
            SCOPED_TRACE(std::string(name) + " failing at page " + std::to_string(failAt));
            LinkLog sink;
            sink.failAt_ = failAt;
            oggedit::StreamCopier copier(sink, true);
            EXPECT_FALSE(
                copier.feed(reinterpret_cast<const uint8_t*>(input.data()), static_cast<uint32_t>(input.size())));
            EXPECT_EQ(sink.events_, std::vector<std::string>{"start Opening Song"});
            EXPECT_FALSE(copier.finish());
        }
    }
}

// What a link is announced with: its codec, whether its headers could be read, and what they say.
class StartLog : public MemorySink {
public:
    bool linkStarted(const oggedit::LinkStart& start) override {
        const char* title =
            start.comments ? vorbis_comment_query(const_cast<vorbis_comment*>(start.comments), "TITLE", 0) : nullptr;
        char line[160];
        std::snprintf(line, sizeof line, "%s %s %u ch %ld Hz %ld bit/s %s",
                      start.codec == oggedit::LinkCodec::Opus ? "Opus" : "Vorbis",
                      start.readable ? "readable" : "unreadable", start.channels, start.rate, start.nominalBitrate,
                      title ? title : "(no title)");
        starts_.push_back(line);
        return true;
    }
    std::vector<std::string> starts_;
};

TEST(StreamCopier, ALinkIsAnnouncedWithWhatItsHeadersSay) {
    // An Opus link decodes at 48 kHz and names no bitrate; a link whose headers have the right
    // kinds but cannot be read is copied and announced as unreadable, with nothing read from it
    // (a file per song leaves it out).
    const std::string opus = fixture("opus_stereo.opus");
    std::vector<Page> badVendor = pagesOf(opus);
    // The vendor string's length, in the comment header after "OpusTags", made to reach past it.
    badVendor[1].raw[27 + static_cast<unsigned char>(badVendor[1].raw[26]) + 11] = 0x7f;
    badVendor[1] = rebuilt(badVendor[1], sequenceOf(badVendor[1]), true);
    const std::string mono = fixture("mono.ogg");
    const std::string same = fixture("chained_same.ogg");
    const std::string monoRate = std::to_string(nominalBitrate(mono, 0));
    const std::string sameRate = std::to_string(nominalBitrate(same, 0));
    const struct {
        const char* what;
        std::string input;
        std::vector<std::string> expected;
    } cases[] = {
        {"Vorbis", mono, {"Vorbis readable 1 ch 44100 Hz " + monoRate + " bit/s (no title)"}},
        {"Opus", opus, {"Opus readable 2 ch 48000 Hz 0 bit/s Opus Tones"}},
        {"a chain of both", same + fixture("opus_songs.opus"),
         {"Vorbis readable 2 ch 44100 Hz " + sameRate + " bit/s Same Format One",
          "Vorbis readable 2 ch 44100 Hz " + sameRate + " bit/s Same Format Two",
          "Opus readable 2 ch 48000 Hz 0 bit/s Opening Song", "Opus readable 2 ch 48000 Hz 0 bit/s Middle Song",
          "Opus readable 2 ch 48000 Hz 0 bit/s Closing Song"}},
        {"an Opus comment header whose vendor string reaches past it", join(badVendor),
         {"Opus unreadable 0 ch 0 Hz 0 bit/s (no title)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StartLog sink;
        oggedit::StreamCopier copier(sink, true);
        ASSERT_TRUE(
            copier.feed(reinterpret_cast<const uint8_t*>(c.input.data()), static_cast<uint32_t>(c.input.size())));
        EXPECT_TRUE(copier.finish());
        EXPECT_EQ(sink.starts_, c.expected);
        // Unreadable or not, a link of the right kinds is copied whole.
        EXPECT_TRUE(sink.bytes_ == c.input);
    }
}

// ---------------------------------------------------------------------------------------------
// The file side.

class StreamSaverTest : public ::testing::Test {
protected:
    void SetUp() override {
        char base[MAX_PATH];
        ASSERT_NE(GetTempPathA(MAX_PATH, base), 0u);
        parent_ = std::string(base) + "cvss" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(parent_.c_str(), nullptr);
        folder_ = parent_ + "\\" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        CreateDirectoryA(folder_.c_str(), nullptr);
        fakehost::resetAllSettings();
        setText(settingDumpDir, folder_);
        settingSsaveFormat.set(u"%streamtitle%");
        source_.reset(openSource(fixturePath("stereo44.ogg").c_str(), OpenPurpose::InfoOnly));
        ASSERT_NE(source_, nullptr);
    }

    void TearDown() override {
        source_.reset();
        fakehost::resetAllSettings();
        unicodeEnabled = true;
        const std::string incomplete = folder_ + "\\incomplete";
        for (const std::string& folder : {incomplete, folder_, parent_}) {
            for (const std::string& name : files(folder)) {
                wchar_t wideName[1024];
                MultiByteToWideChar(CP_UTF8, 0, (folder + "\\" + name).c_str(), -1, wideName, 1024);
                SetFileAttributesW(wideName, FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(wideName);
            }
        }
        RemoveDirectoryA(incomplete.c_str());
        RemoveDirectoryA(folder_.c_str());
        RemoveDirectoryA(parent_.c_str());
    }

    static void setText(TextSetting& setting, const std::string& ascii) {
        const std::u16string text(ascii.begin(), ascii.end());
        setting.set(text.c_str());
    }

    // The files of a folder with their names in UTF-8, hidden ones included, in sorted order.
    static std::vector<std::string> files(const std::string& folder) {
        std::vector<std::string> found;
        WIN32_FIND_DATAW entry;
        const std::wstring pattern(folder.begin(), folder.end());
        HANDLE find = FindFirstFileW((pattern + L"\\*").c_str(), &entry);
        if (find == INVALID_HANDLE_VALUE) return found;
        do {
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
            char utf8[1024];
            WideCharToMultiByte(CP_UTF8, 0, entry.cFileName, -1, utf8, sizeof utf8, nullptr, nullptr);
            found.push_back(utf8);
        } while (FindNextFileW(find, &entry));
        FindClose(find);
        std::sort(found.begin(), found.end());
        return found;
    }

    static std::string readUtf8Named(const std::string& folder, const std::string& name) {
        wchar_t wideName[1024];
        MultiByteToWideChar(CP_UTF8, 0, (folder + "\\" + name).c_str(), -1, wideName, 1024);
        std::string bytes;
        HANDLE file = CreateFileW(wideName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return bytes;
        char buffer[65536];
        DWORD n = 0;
        while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
        CloseHandle(file);
        return bytes;
    }

    // A whole recording of `input`, named `title` (UTF-8, given as the literal title format):
    // created, fed, named, closed.
    void record(const std::string& input, const char* title) {
        wchar_t format[1024];
        MultiByteToWideChar(CP_UTF8, 0, title, -1, format, 1024);
        settingSsaveFormat.set(reinterpret_cast<const char16_t*>(format));
        StreamSaver saver;
        ASSERT_TRUE(saver.saving());
        saver.writeStreamData(input.data(), static_cast<uint32_t>(input.size() / 2));
        saver.nameSavedFile(*source_);
        saver.writeStreamData(input.data() + input.size() / 2, static_cast<uint32_t>(input.size() - input.size() / 2));
    }

    // A recording with a file per song of `input`, fed in pieces of `split` bytes, named by
    // the title format `format`.
    void recordSongs(const std::string& input, const char16_t* format, size_t split = 3000) {
        settingSsaveSongs.set(1);
        settingSsaveFormat.set(format);
        StreamSaver saver(source_.get());
        ASSERT_TRUE(saver.saving());
        for (size_t at = 0; at < input.size(); at += split) {
            saver.writeStreamData(input.data() + at, static_cast<uint32_t>(std::min(split, input.size() - at)));
            // The decoder opens after the first bytes; with a file per song that names nothing.
            if (at == 0) saver.nameSavedFile(*source_);
        }
    }

    std::string incomplete() const { return folder_ + "\\incomplete"; }

    void emptyFolders() {
        for (const std::string& folder : {incomplete(), folder_}) {
            for (const std::string& name : files(folder)) DeleteFileA((folder + "\\" + name).c_str());
        }
    }

    std::string parent_;
    std::string folder_;
    std::unique_ptr<Source> source_;
};

// A saved song is a file of its own that starts at zero: it seeks, and its length is what it
// decodes to.
// (A song that lost a page in the middle decodes to fewer samples than its positions count.)
void expectSongFile(const std::string& bytes, const char* what, bool exactLength = true) {
    SCOPED_TRACE(what);
    const Decoded saved = decode(bytes, true);
    ASSERT_TRUE(saved.opened);
    EXPECT_GT(saved.pcm.size(), 0u);
    if (exactLength) {
        EXPECT_EQ(saved.frames * 4, static_cast<int64_t>(saved.pcm.size()));
    }
    const std::vector<Page> pages = pagesOf(bytes);
    ASSERT_FALSE(pages.empty());
    EXPECT_TRUE(pages.front().bos);
    EXPECT_TRUE(pages.back().eos);
    for (size_t i = 1; i < pages.size(); ++i) EXPECT_FALSE(pages[i].bos) << "one link per file";
}

TEST_F(StreamSaverTest, TheRecordingIsHiddenUntilNamedAndThenHoldsTheStream) {
    // The name comes from the stream's title, and its extension from what the file holds: ".opus"
    // for Opus alone, ".ogg" for Vorbis and for a station that changes codec. The file is named
    // once the decoder has read the first link's headers (after the first part fed below), and
    // renamed to ".ogg" as soon as the headers of a link of the other codec have come (before
    // its first page is written): at every moment the folder holds one visible file, whose name
    // fits its content. Files already there keep their names; the recording takes the next
    // free number of its own extension.
    const std::string vorbis = fixture("chained_same.ogg");
    const std::string opus = fixture("opus_songs.opus");
    // The header pages of a link, and the rest of it.
    const auto headersOf = [](const std::string& file) {
        std::string headers;
        const std::vector<std::vector<Page>> links = linksOf(file);
        for (const Page& page : links[0]) {
            if (page.granule == 0) headers += page.raw;
        }
        return headers;
    };
    const auto afterHeaders = [&](const std::string& file) { return file.substr(headersOf(file).size()); };
    const std::string opusStart = opus.substr(0, 8000);
    const std::string opusRest = opus.substr(8000);
    const std::string vorbisStart = vorbis.substr(0, 8000);
    const std::string vorbisRest = vorbis.substr(8000);
    using Names = std::vector<std::string>;
    const struct {
        const char* what;
        std::vector<std::string> parts;  // fed in turn; the file is named after the first
        Names before;                    // files in the folder before the recording
        std::vector<Names> after;        // the folder after each part
    } cases[] = {
        {"Vorbis", {vorbisStart, vorbisRest}, {}, {{"Morning Show.ogg"}, {"Morning Show.ogg"}}},
        {"Opus", {opusStart, opusRest}, {}, {{"Morning Show.opus"}, {"Morning Show.opus"}}},
        {"Opus, then a Vorbis link", {opusStart, opusRest, headersOf(vorbis), afterHeaders(vorbis)}, {},
         {{"Morning Show.opus"}, {"Morning Show.opus"}, {"Morning Show.ogg"}, {"Morning Show.ogg"}}},
        {"Vorbis, then an Opus link", {vorbisStart, vorbisRest, headersOf(opus), afterHeaders(opus)}, {},
         {{"Morning Show.ogg"}, {"Morning Show.ogg"}, {"Morning Show.ogg"}, {"Morning Show.ogg"}}},
        {"Opus with the Opus name taken", {opusStart, opusRest}, {"Morning Show.opus"},
         {{"Morning Show (2).opus", "Morning Show.opus"}, {"Morning Show (2).opus", "Morning Show.opus"}}},
        {"Opus, then a Vorbis link, with the Ogg name taken",
         {opusStart, opusRest, headersOf(vorbis), afterHeaders(vorbis)}, {"Morning Show.ogg"},
         {{"Morning Show.ogg", "Morning Show.opus"}, {"Morning Show.ogg", "Morning Show.opus"},
          {"Morning Show (2).ogg", "Morning Show.ogg"}, {"Morning Show (2).ogg", "Morning Show.ogg"}}},
        // Named before the copy held a link: ".ogg" as always, until the first link shows Opus.
        {"named before the first headers came", {opus.substr(0, 20), opus.substr(20)}, {},
         {{"Morning Show.ogg"}, {"Morning Show.opus"}}},
    };
    source_->title.assign("Morning Show");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : c.before) {
            HANDLE file = CreateFileA((folder_ + "\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            CloseHandle(file);
        }
        std::string input;
        std::string saved;
        {
            StreamSaver saver;
            ASSERT_TRUE(saver.saving());
            const std::vector<std::string> hidden = files(folder_);
            ASSERT_EQ(hidden.size(), c.before.size() + 1);
            const auto temporary =
                std::find_if(hidden.begin(), hidden.end(), [](const std::string& n) { return n.rfind("oggtemp", 0) == 0; });
            ASSERT_NE(temporary, hidden.end());
            EXPECT_NE(GetFileAttributesA((folder_ + "\\" + *temporary).c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);

            for (size_t i = 0; i < c.parts.size(); ++i) {
                saver.writeStreamData(c.parts[i].data(), static_cast<uint32_t>(c.parts[i].size()));
                input += c.parts[i];
                if (i == 0) saver.nameSavedFile(*source_);
                EXPECT_EQ(files(folder_), c.after[i]) << "after part " << i + 1;
                for (const std::string& name : c.after[i]) {
                    EXPECT_EQ(GetFileAttributesA((folder_ + "\\" + name).c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u) << name;
                }
            }
        }
        // The recording is the one file that was not there before.
        for (const std::string& name : c.after.back()) {
            if (std::find(c.before.begin(), c.before.end(), name) == c.before.end()) saved = name;
        }
        ASSERT_FALSE(saved.empty());
        EXPECT_TRUE(readUtf8Named(folder_, saved) == input) << saved;
        for (const std::string& name : c.before) EXPECT_EQ(readUtf8Named(folder_, name), "") << name;
        emptyFolders();
    }
}

TEST_F(StreamSaverTest, AStopRightAfterANewLinksHeadersEndsTheFileWithTheLinkBefore) {
    // The station began a new song (of either codec) and the recording stopped before its first
    // audio page: the file holds the songs before, the last of them ending with its last page.
    const std::string vorbis = fixture("chained_same.ogg");
    for (const char* next : {"opus_songs.opus", "chained_same.ogg"}) {
        SCOPED_TRACE(next);
        const std::vector<std::vector<Page>> links = linksOf(fixture(next));
        std::string headers;
        for (const Page& page : links[0]) {
            if (page.granule == 0) headers += page.raw;
        }
        source_->title.assign("Cut Show");
        {
            StreamSaver saver;
            saver.writeStreamData(vorbis.data(), static_cast<uint32_t>(vorbis.size()));
            saver.nameSavedFile(*source_);
            saver.writeStreamData(headers.data(), static_cast<uint32_t>(headers.size()));
        }
        EXPECT_EQ(files(folder_), std::vector<std::string>{"Cut Show.ogg"});
        EXPECT_TRUE(readUtf8Named(folder_, "Cut Show.ogg") == vorbis);
        emptyFolders();
    }
}

TEST_F(StreamSaverTest, HostileTitlesGiveOneSafeNameInsideTheFolder) {
    const std::string input = fixture("mono.ogg");
    const std::string longTitle(300, 'L');
    const struct {
        const char* title;
        std::string expected;
    } cases[] = {
        {"..\\..\\escaped", ".._.._escaped.ogg"},
        {"../../escaped", ".._.._escaped.ogg"},
        {"C:\\Windows\\win", "C__Windows_win.ogg"},
        {"..", "stream.ogg"},
        {"....", "stream.ogg"},
        {"CON", "_CON.ogg"},
        {"lpt1.txt", "_lpt1.txt.ogg"},
        {"tab\there\x01", "tab_here_.ogg"},
        {"Radio \xf0\x9f\x8e\xb5 Live", "Radio \xf0\x9f\x8e\xb5 Live.ogg"},
        {"What? Now: \"yes\" <or> no|*", "What_ Now_ _yes_ _or_ no__.ogg"},
        {"", "stream.ogg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        record(input, c.title);
        const std::vector<std::string> saved = files(folder_);
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0], c.expected);
        EXPECT_TRUE(readUtf8Named(folder_, saved[0]) == input);
        EXPECT_TRUE(files(parent_).empty()) << "nothing lands beside the folder";
        wchar_t wideName[1024];
        MultiByteToWideChar(CP_UTF8, 0, (folder_ + "\\" + saved[0]).c_str(), -1, wideName, 1024);
        DeleteFileW(wideName);
    }

    // A long title is cut so that the whole path stays within the plain file calls' limit, with
    // room for a number.
    record(input, longTitle.c_str());
    const std::vector<std::string> saved = files(folder_);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].substr(saved[0].size() - 4), ".ogg");
    EXPECT_EQ(saved[0].find_first_not_of('L'), saved[0].size() - 4);
    EXPECT_LE(folder_.size() + 1 + saved[0].size() + 6, static_cast<size_t>(MAX_PATH - 1));
    EXPECT_GT(saved[0].size(), 100u);

    // An Opus recording's longer extension fits as well (and one that holds no Vorbis link may
    // still change extension, so its name leaves room for the longer one).
    DeleteFileA((folder_ + "\\" + saved[0]).c_str());
    record(fixture("opus_stereo.opus"), longTitle.c_str());
    const std::vector<std::string> opusSaved = files(folder_);
    ASSERT_EQ(opusSaved.size(), 1u);
    EXPECT_EQ(opusSaved[0].substr(opusSaved[0].size() - 5), ".opus");
    EXPECT_EQ(opusSaved[0].find_first_not_of('L'), opusSaved[0].size() - 5);
    EXPECT_LE(folder_.size() + 1 + opusSaved[0].size() + 6, static_cast<size_t>(MAX_PATH - 1));
    EXPECT_EQ(opusSaved[0].size(), saved[0].size());
}

TEST_F(StreamSaverTest, AnEarlierRecordingWithTheSameNameIsKept) {
    const std::string first = fixture("mono.ogg");
    const std::string second = fixture("stereo44.ogg");
    const std::string third = fixture("chained_same.ogg");
    // Opus recordings are numbered among the ".opus" files.
    const std::string opus = fixture("opus_stereo.opus");
    const std::string opusSongs = fixture("opus_songs.opus");
    record(first, "Same");
    record(opus, "Same");
    record(second, "Same");
    record(opusSongs, "Same");
    record(third, "Same");
    EXPECT_TRUE(readUtf8Named(folder_, "Same.ogg") == first);
    EXPECT_TRUE(readUtf8Named(folder_, "Same (2).ogg") == second);
    EXPECT_TRUE(readUtf8Named(folder_, "Same (3).ogg") == third);
    EXPECT_TRUE(readUtf8Named(folder_, "Same.opus") == opus);
    EXPECT_TRUE(readUtf8Named(folder_, "Same (2).opus") == opusSongs);
    EXPECT_EQ(files(folder_).size(), 5u);
}

TEST_F(StreamSaverTest, AStreamThatNeverGotGoingLeavesNoFile) {
    const std::string input = fixture("stereo44.ogg");
    {
        // Stopped before the decoder had the headers.
        StreamSaver saver;
        saver.writeStreamData(input.data(), 100);
    }
    {
        // Never named: the decoder could not open what came.
        StreamSaver saver;
        saver.writeStreamData(input.data(), static_cast<uint32_t>(input.size()));
    }
    {
        // Named, but the stream ended before a page of audio.
        StreamSaver saver;
        const std::vector<Page> pages = pagesOf(input);
        std::string headers;
        for (size_t i = 0; i < pages.size() && pages[i].granule == 0; ++i) headers += pages[i].raw;
        saver.writeStreamData(headers.data(), static_cast<uint32_t>(headers.size()));
        saver.nameSavedFile(*source_);
    }
    EXPECT_TRUE(files(folder_).empty());
}

TEST_F(StreamSaverTest, AFolderThatCannotBeWrittenSavesNothing) {
    const std::string input = fixture("stereo44.ogg");
    for (const std::string& folder : {folder_ + "\\missing\\deeper", std::string()}) {
        setText(settingDumpDir, folder);
        StreamSaver saver;
        EXPECT_FALSE(saver.saving());
        saver.writeStreamData(input.data(), static_cast<uint32_t>(input.size()));
        saver.nameSavedFile(*source_);
    }
    EXPECT_TRUE(files(folder_).empty());
}

TEST_F(StreamSaverTest, InTheAnsiModeCharactersTheCodePageLacksBecomeUnderscores) {
    unicodeEnabled = false;
    const std::string input = fixture("mono.ogg");
    record(input, "Radio \xf0\x9f\x8e\xb5 \xd0\x96 Caf\xc3\xa9");
    const std::vector<std::string> saved = files(folder_);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].find('?'), std::string::npos) << saved[0];
    EXPECT_EQ(saved[0].rfind("Radio _", 0), 0u) << saved[0];
    EXPECT_TRUE(readUtf8Named(folder_, saved[0]) == input);
}

TEST_F(StreamSaverTest, EachSongGoesToAFileOfItsOwnAndOnlyWholeOnesLeaveIncomplete) {
    // Each song's file is named with its own codec's extension, also where the station changes
    // codec from one song to the next.
    using A = Arrival;
    const struct {
        const char* what;
        std::vector<Arrival> arrivals;
        std::vector<size_t> whole;       // songs in "dumpdir", each the song's own file
        std::vector<size_t> incomplete;  // songs in "dumpdir\incomplete"
    } cases[] = {
        {"joined in the first song, stopped in the last", {A::JoinedMidway, A::Whole, A::CutOff}, {1}, {0, 2}},
        {"joined in the first song, the stream ending after the last song's last page",
         {A::JoinedMidway, A::Whole, A::Whole}, {1, 2}, {0}},
        {"from the start of the first song, stopped after the headers of the last",
         {A::Whole, A::Whole, A::HeadersOnly}, {0, 1}, {}},
        {"a page in the middle of the last song lost", {A::Whole, A::Whole, A::PageLost}, {0, 1}, {2}},
    };
    for (SongCodecs which : {SongCodecs::Vorbis, SongCodecs::Opus, SongCodecs::Mixed}) {
        const std::vector<std::vector<Page>> songs = songsOf(which);
        ASSERT_EQ(songs.size(), 3u);
        const auto nameOf = [&](size_t song) {
            static const char* const kNames[] = {"First Artist - Opening Song", "Second Artist - Middle Song",
                                                 "Third Artist - Closing Song"};
            return std::string(kNames[song]) + (codecOf(songs[song]) == oggedit::LinkCodec::Opus ? ".opus" : ".ogg");
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(describe(which)) + ": " + c.what);
            std::string input;
            for (size_t i = 0; i < c.arrivals.size(); ++i) input += arriving(songs[i], c.arrivals[i]);
            recordSongs(input, u"%artist% - %title%");
            std::vector<std::string> whole;
            std::vector<std::string> cut;
            for (size_t song : c.whole) whole.push_back(nameOf(song));
            for (size_t song : c.incomplete) cut.push_back(nameOf(song));
            std::sort(whole.begin(), whole.end());
            std::sort(cut.begin(), cut.end());
            EXPECT_EQ(files(folder_), whole);
            EXPECT_EQ(files(incomplete()), cut);
            for (const std::string& name : whole) expectSongFile(readUtf8Named(folder_, name), name.c_str());
            for (const std::string& name : cut) {
                expectSongFile(readUtf8Named(incomplete(), name), name.c_str(), c.arrivals.back() != A::PageLost);
            }
            // A whole song plays exactly as the song does on its own.
            for (size_t song : c.whole) {
                EXPECT_TRUE(decode(readUtf8Named(folder_, nameOf(song)), true).pcm == decode(join(songs[song]), true).pcm)
                    << nameOf(song);
            }
            emptyFolders();
        }
    }
}

TEST_F(StreamSaverTest, ASongIsNamedFromItsOwnComments) {
    // The middle song of a stream joined in the first: its name comes from its own comment
    // header, never from the song the decoder is still playing. Fields that are not comments
    // come from the stream.
    const std::vector<std::vector<Page>> songs = linksOf(fixture("songs.ogg"));
    const std::string input = arriving(songs[0], Arrival::JoinedMidway) + join(songs[1]);
    source_->title.assign("Loopback Radio");
    const struct {
        const char16_t* format;
        std::vector<std::string> whole;
        std::vector<std::string> incomplete;
    } cases[] = {
        {u"%title%", {"Middle Song.ogg"}, {"Opening Song.ogg"}},
        {u"%streamtitle% - %artist%", {"Loopback Radio - Second Artist.ogg"}, {"Loopback Radio - First Artist.ogg"}},
        {u"%filename% %title% $len(%title%)", {"stereo44 Middle Song 11.ogg"}, {"stereo44 Opening Song 12.ogg"}},
        {u"[%nosuchfield%]", {"stream.ogg"}, {"stream.ogg"}},
        {u"%title%: \\%artist%?", {"Middle Song_ _Second Artist_.ogg"}, {"Opening Song_ _First Artist_.ogg"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.whole[0]));
        recordSongs(input, c.format);
        EXPECT_EQ(files(folder_), c.whole);
        EXPECT_EQ(files(incomplete()), c.incomplete);
        emptyFolders();
    }
}

TEST_F(StreamSaverTest, ASongNeverReplacesAFileInEitherFolder) {
    const std::vector<std::vector<Page>> songs = linksOf(fixture("songs.ogg"));
    const std::string input = arriving(songs[0], Arrival::JoinedMidway) + join(songs[1]) + join(songs[2]);
    // Files of earlier recordings, and one of the user's, under the names the songs would get.
    auto put = [](const std::string& path, const std::string& bytes) {
        HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
        DWORD done = 0;
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
        CloseHandle(file);
    };
    CreateDirectoryA(incomplete().c_str(), nullptr);
    put(folder_ + "\\Middle Song.ogg", "mine");
    put(folder_ + "\\Middle Song (2).ogg", "mine too");
    put(incomplete() + "\\Opening Song.ogg", "an earlier cut");
    recordSongs(input, u"%title%");
    recordSongs(input, u"%title%");
    EXPECT_EQ(files(folder_), (std::vector<std::string>{"Closing Song (2).ogg", "Closing Song.ogg", "Middle Song (2).ogg",
                                                        "Middle Song (3).ogg", "Middle Song (4).ogg", "Middle Song.ogg"}));
    EXPECT_EQ(files(incomplete()),
              (std::vector<std::string>{"Opening Song (2).ogg", "Opening Song (3).ogg", "Opening Song.ogg"}));
    EXPECT_EQ(readUtf8Named(folder_, "Middle Song.ogg"), "mine");
    EXPECT_EQ(readUtf8Named(folder_, "Middle Song (2).ogg"), "mine too");
    EXPECT_EQ(readUtf8Named(incomplete(), "Opening Song.ogg"), "an earlier cut");
    const std::string middle = decode(join(songs[1]), true).pcm;
    EXPECT_TRUE(decode(readUtf8Named(folder_, "Middle Song (3).ogg"), true).pcm == middle);
    EXPECT_TRUE(decode(readUtf8Named(folder_, "Middle Song (4).ogg"), true).pcm == middle);
}

TEST_F(StreamSaverTest, WithoutAFilePerSongAChainStaysOneFile) {
    for (SongCodecs which : {SongCodecs::Vorbis, SongCodecs::Opus, SongCodecs::Mixed}) {
        SCOPED_TRACE(describe(which));
        std::string input;
        for (const std::vector<Page>& song : songsOf(which)) input += join(song);
        const std::string name = which == SongCodecs::Opus ? "Radio.opus" : "Radio.ogg";
        record(input, "Radio");
        EXPECT_EQ(files(folder_), std::vector<std::string>{name});
        EXPECT_TRUE(readUtf8Named(folder_, name) == input);
        EXPECT_EQ(GetFileAttributesA(incomplete().c_str()), INVALID_FILE_ATTRIBUTES);
        emptyFolders();
    }
}

TEST_F(StreamSaverTest, ASongThatCannotBeCreatedEndsTheRecordingAndPlaybackGoesOn) {
    const std::string input = fixture("songs.ogg");
    const struct {
        const char* what;
        bool blockIncomplete;  // a file named "incomplete" where the folder would go
        std::string folder;
    } cases[] = {
        {"a file where the folder \"incomplete\" would go", true, folder_},
        {"a folder that is not there", false, folder_ + "\\missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.blockIncomplete) {
            HANDLE file = CreateFileA(incomplete().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            CloseHandle(file);
        }
        setText(settingDumpDir, c.folder);
        settingSsaveSongs.set(1);
        settingSsaveFormat.set(u"%title%");
        {
            StreamSaver saver(source_.get());
            saver.writeStreamData(input.data(), static_cast<uint32_t>(input.size()));
            EXPECT_FALSE(saver.saving());
        }
        const std::vector<std::string> left = files(folder_);
        EXPECT_EQ(left, c.blockIncomplete ? std::vector<std::string>{"incomplete"} : std::vector<std::string>{});
        DeleteFileA(incomplete().c_str());
    }
}

TEST_F(StreamSaverTest, InTheAnsiModeSongNamesKeepToTheCodePage) {
    unicodeEnabled = false;
    const std::vector<std::vector<Page>> songs = linksOf(fixture("songs.ogg"));
    recordSongs(join(songs[1]), u"Caf\u00e9 \u0416 %title%");
    const std::vector<std::string> saved = files(folder_);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].find('?'), std::string::npos) << saved[0];
    EXPECT_NE(saved[0].find("Middle Song.ogg"), std::string::npos) << saved[0];
}

}  // namespace
