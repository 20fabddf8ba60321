// The look at the first pages of a stream that chooses its decoder: pages made with libogg.
#include <gtest/gtest.h>

#include <ogg/ogg.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "codec/OggProbe.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One page of one packet (under 255 bytes) of the stream `serial`, its beginning with `bos`.
void addPage(Bytes& out, int serial, bool bos, const std::string& body) {
    unsigned char header[28] = {'O', 'g', 'g', 'S', 0, static_cast<unsigned char>(bos ? 2 : 0)};
    for (int i = 0; i < 4; ++i) header[14 + i] = static_cast<unsigned char>(serial >> (8 * i));
    header[18] = bos ? 0 : 1;
    header[26] = 1;
    header[27] = static_cast<unsigned char>(body.size());
    Bytes bodyBytes(body.begin(), body.end());
    ogg_page page{header, 28, bodyBytes.data(), static_cast<long>(bodyBytes.size())};
    ogg_page_checksum_set(&page);
    out.insert(out.end(), header, header + 28);
    out.insert(out.end(), bodyBytes.begin(), bodyBytes.end());
}

const std::string kVorbis("\x01vorbis\0\0\0\0\x02\x44\xac\0\0", 16);
const std::string kOpus("OpusHead\x01\x02\x38\x01\x80\xbb\0\0\0\0\0", 19);
const std::string kFlac("\x7f" "FLAC\x01\0\0\x01" "fLaC", 13);
const std::string kTheora("\x80theora\x03\x02\x01", 10);
const std::string kSkeleton("fishead\0\x03\0", 10);
const std::string kSpeex("Speex   1.2", 11);

}  // namespace

TEST(OggProbe, NamesWhatTheFirstLinkHolds) {
    struct Case {
        const char* name;
        std::vector<std::string> beginnings;  // the link's first packets, one stream each
        ProbeVerdict verdict;
        const char* what;
    };
    const Case cases[] = {
        {"vorbis", {kVorbis}, ProbeVerdict::Vorbis, ""},
        {"opus", {kOpus}, ProbeVerdict::Opus, ""},
        {"flac", {kFlac}, ProbeVerdict::Foreign, "FLAC"},
        {"speex", {kSpeex}, ProbeVerdict::Foreign, "Speex"},
        {"video with vorbis audio", {kTheora, kVorbis}, ProbeVerdict::Vorbis, ""},
        {"video with opus audio", {kSkeleton, kTheora, kOpus}, ProbeVerdict::Opus, ""},
        {"video with speex audio", {kSkeleton, kTheora, kSpeex}, ProbeVerdict::Foreign, "Theora video and Speex"},
        {"index alone", {kSkeleton}, ProbeVerdict::Foreign, "only a Skeleton index"},
        {"unknown codec", {std::string("mystery!")}, ProbeVerdict::Foreign, "a codec that is not known"},
    };
    for (const Case& c : cases) {
        Bytes bytes;
        for (size_t i = 0; i < c.beginnings.size(); ++i) addPage(bytes, 10 + static_cast<int>(i), true, c.beginnings[i]);
        // The link's first page after its beginnings ends the look, however much may follow.
        addPage(bytes, 10, false, "more");
        const ProbeResult result = probeOggStart(bytes.data(), bytes.size(), false);
        EXPECT_EQ(result.verdict, c.verdict) << c.name;
        EXPECT_EQ(result.what, c.what) << c.name;
    }
}

TEST(OggProbe, WaitsForMoreWhileTheBeginningsMayGoOn) {
    Bytes bytes;
    addPage(bytes, 1, true, kTheora);
    // One beginning that is not audio, and the stream may still bring another.
    EXPECT_EQ(probeOggStart(bytes.data(), bytes.size(), false).verdict, ProbeVerdict::NeedMore);
    EXPECT_EQ(probeOggStart(bytes.data(), bytes.size(), true).verdict, ProbeVerdict::Foreign);
    // Half a page: more is needed before anything can be said.
    Bytes opus;
    addPage(opus, 2, true, kOpus);
    EXPECT_EQ(probeOggStart(opus.data(), opus.size() / 2, false).verdict, ProbeVerdict::NeedMore);
    EXPECT_EQ(probeOggStart(opus.data(), opus.size(), false).verdict, ProbeVerdict::Opus);
}

TEST(OggProbe, LeavesWhatItCannotTellToTheDecoder) {
    // Not Ogg at all, nothing, and a stream joined after its beginnings.
    const Bytes noise(kProbeLimit, 0x55);
    EXPECT_EQ(probeOggStart(noise.data(), noise.size(), false).verdict, ProbeVerdict::Unknown);
    EXPECT_EQ(probeOggStart(nullptr, 0, true).verdict, ProbeVerdict::Unknown);
    Bytes later;
    addPage(later, 3, false, "audio");
    addPage(later, 3, false, "more audio");
    EXPECT_EQ(probeOggStart(later.data(), later.size(), false).verdict, ProbeVerdict::Unknown);
    // Bytes before the first page are passed over, as the decoders pass over them.
    Bytes prefixed(1000, 0);
    addPage(prefixed, 4, true, kOpus);
    EXPECT_EQ(probeOggStart(prefixed.data(), prefixed.size(), false).verdict, ProbeVerdict::Opus);
}

TEST(LinkFollower, KnowsEachLinkOfAChainByItsBeginnings) {
    // A chain as `cat` makes it: Vorbis, FLAC, video with Opus audio, Vorbis, and a last link cut
    // in its beginnings. Each link is known at the page that decides it, and only there.
    struct Page {
        int serial;
        bool bos;
        std::string body;
        LinkFollower::Step step;
    };
    using Step = LinkFollower::Step;
    const Page pages[] = {
        {1, true, kVorbis, Step::Decided},  {1, false, "audio", Step::Same},    {1, false, "audio", Step::Same},
        {2, true, kFlac, Step::Undecided},  {2, false, "audio", Step::Decided}, {2, false, "audio", Step::Same},
        {3, true, kSkeleton, Step::Undecided}, {4, true, kTheora, Step::Undecided}, {5, true, kOpus, Step::Decided},
        {4, false, "video", Step::Same},    {6, true, kVorbis, Step::Decided},  {6, false, "audio", Step::Same},
        {7, true, kSpeex, Step::Undecided},
    };
    const LinkKind kinds[] = {LinkKind::Vorbis, LinkKind::Other, LinkKind::Opus, LinkKind::Vorbis};
    LinkFollower follower;
    size_t decided = 0;
    for (const Page& p : pages) {
        Bytes bytes;
        addPage(bytes, p.serial, p.bos, p.body);
        ogg_sync_state sync;
        ogg_sync_init(&sync);
        char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), buffer);
        ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
        ogg_page page;
        ASSERT_EQ(ogg_sync_pageout(&sync, &page), 1);
        EXPECT_EQ(follower.take(page), p.step) << "page of stream " << p.serial;
        if (p.step == Step::Decided) {
            ASSERT_LT(decided, std::size(kinds));
            EXPECT_EQ(follower.kind(), kinds[decided]) << "link " << decided;
            if (kinds[decided] == LinkKind::Other) {
                EXPECT_EQ(follower.what(), "FLAC");
            }
            ++decided;
        }
        ogg_sync_clear(&sync);
    }
    EXPECT_EQ(decided, std::size(kinds));
    EXPECT_EQ(follower.links(), 5);
    EXPECT_TRUE(follower.endUndecided());
    EXPECT_EQ(follower.kind(), LinkKind::Other);
    EXPECT_EQ(follower.what(), "Speex");
    EXPECT_FALSE(follower.endUndecided());
}
