// The sample-processing chain while a stream plays: the preamp taking effect at the next decoded
// block, and the life of the dither generator (a fresh error history at every open, seek and
// format change; off and on again during playback without losing its history).
#include <windows.h>

#include <gtest/gtest.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "plugin/DecodeContext.h"
#include "plugin/Playback.h"
#include "settings/Settings.h"
#include "source/Source.h"
#include "tests/win/FakeHost.h"

namespace fakehost {
namespace {

// Frames of each block ov_read_float hands out when asked for at most 4096, as the decode
// thread asks, from the start of the file.
std::vector<int64_t> decodedBlockFrames(const std::string& path) {
    std::vector<int64_t> frames;
    OggVorbis_File file{};
    if (ov_fopen(path.c_str(), &file) != 0) return frames;
    for (;;) {
        float** pcm = nullptr;
        const long n = ov_read_float(&file, &pcm, 4096, nullptr);
        if (n == OV_HOLE) continue;
        if (n <= 0) break;
        frames.push_back(n);
    }
    ov_clear(&file);
    return frames;
}

// The first frame of a decoded block at or after `frame`.
int64_t nextBlockStart(const std::vector<int64_t>& blocks, int64_t frame) {
    int64_t start = 0;
    for (const int64_t n : blocks) {
        if (start >= frame) return start;
        start += n;
    }
    return start;
}

struct PreampCase {
    int before;
    int after;
};

void PrintTo(const PreampCase& c, std::ostream* os) {
    *os << c.before << " to " << c.after;
}

class PreampDuringPlayback : public PlaybackTest, public ::testing::WithParamInterface<PreampCase> {
protected:
    // Without dither every sample depends on its own input and gain alone, so runs can be
    // compared byte for byte.
    std::vector<uint8_t> playWithPreamp(int preamp) {
        settingDither.set(0);
        settingPreamp.set(preamp);
        EXPECT_EQ(playFixture("rg_track.ogg"), 0);
        EXPECT_TRUE(waitForEndMessage());
        std::vector<uint8_t> bytes = host.written();
        pluginRecord.stop();
        host.reset();
        return bytes;
    }
};

// The preamp moves while the output is full: the audio already decoded keeps the old gain, and
// from the next block the decoder hands out, every sample has the new one.
TEST_P(PreampDuringPlayback, TakesEffectAtTheNextDecodedBlock) {
    const PreampCase c = GetParam();
    const std::vector<uint8_t> before = playWithPreamp(c.before);
    const std::vector<uint8_t> after = playWithPreamp(c.after);
    ASSERT_EQ(before.size(), after.size());

    constexpr int kWritesBeforeChange = 30;
    settingDither.set(0);
    settingPreamp.set(c.before);
    host.closeGateAfterWrites = kWritesBeforeChange;
    ASSERT_EQ(playFixture("rg_track.ogg"), 0);
    ASSERT_TRUE(host.waitFor([&] { return host.canWritePollsWhileClosed() > 0; }));
    settingPreamp.set(c.after);
    host.closeGateAfterWrites = -1;
    host.gateOpen = true;
    ASSERT_TRUE(waitForEndMessage());
    const std::vector<uint8_t> changed = host.written();
    ASSERT_EQ(changed.size(), before.size());

    const int64_t writtenFrames = int64_t{kWritesBeforeChange} * kBlockFrames;
    const std::vector<int64_t> blocks = decodedBlockFrames(fixturePath("rg_track.ogg"));
    const int64_t switchFrame = nextBlockStart(blocks, writtenFrames);
    ASSERT_LT(switchFrame, static_cast<int64_t>(before.size() / 4));
    const size_t switchByte = static_cast<size_t>(switchFrame * 4);
    EXPECT_TRUE(std::equal(changed.begin(), changed.begin() + switchByte, before.begin()));
    EXPECT_TRUE(std::equal(changed.begin() + switchByte, changed.end(), after.begin() + switchByte));
    if (c.before != c.after) {
        // The two gains do give other samples right after the switch.
        EXPECT_FALSE(std::equal(before.begin() + switchByte, before.begin() + switchByte + 4 * 64,
                                after.begin() + switchByte));
    }
}

// rg_track.ogg carries -6 dB and a peak of 0.5, so every preamp here applies, unlimited.
INSTANTIATE_TEST_SUITE_P(Steps, PreampDuringPlayback,
                         ::testing::Values(PreampCase{0, 60}, PreampCase{60, -60}, PreampCase{0, -120},
                                           PreampCase{-35, -35}));

// A decode context on a fixture, with its own source, outside any playback.
class OpenContext {
public:
    explicit OpenContext(const char* fixture) {
        source_.reset(openSource(fixturePath(fixture).c_str(), OpenPurpose::Playback));
        if (source_) context.setupFormat(source_.get());
    }
    bool ok() const { return source_ != nullptr; }

    // Converts the next `frames` frames (fewer at the end of the stream), decoding as needed, and
    // returns their bytes. Every convert call of one request sees the settings as they are now.
    std::vector<uint8_t> take(int64_t frames) {
        const uint32_t frameBytes = context.bitsPerSample / 8 * context.outChannels;
        std::vector<uint8_t> bytes(static_cast<size_t>(frames * frameBytes));
        size_t filled = 0;
        while (filled < bytes.size()) {
            if (context.remaining == 0 && !context.decodeNextBlock()) break;
            filled += context.convert(static_cast<uint32_t>(bytes.size() - filled), bytes.data() + filled);
        }
        bytes.resize(filled);
        return bytes;
    }

    DecodeContext context;

private:
    std::unique_ptr<Source> source_;
};

class DitherLife : public PlaybackTest {};

TEST_F(DitherLife, OpeningAndSeekingStartAFreshErrorHistory) {
    OpenContext played("stereo44.ogg");
    ASSERT_TRUE(played.ok());
    EXPECT_EQ(played.context.dither, nullptr);
    played.take(30000);
    ASSERT_NE(played.context.dither, nullptr);

    // Setting the format up again, as opening does, drops the generator.
    played.context.setupFormat(played.context.source);
    EXPECT_EQ(played.context.dither, nullptr);
    played.take(30000);
    ASSERT_NE(played.context.dither, nullptr);

    ASSERT_EQ(played.context.seekTo(2.0), 0);
    EXPECT_EQ(played.context.dither, nullptr);
    const std::vector<uint8_t> afterSeek = played.take(20000);

    // The same as a context that never played anything before the seek.
    OpenContext fresh("stereo44.ogg");
    ASSERT_EQ(fresh.context.seekTo(2.0), 0);
    EXPECT_EQ(fresh.take(20000), afterSeek);

    // And the reset matters: an error history carried over the seek gives other samples.
    OpenContext carried("stereo44.ogg");
    carried.take(30000);
    std::unique_ptr<DitherGenerator> kept = std::move(carried.context.dither);
    ASSERT_EQ(carried.context.seekTo(2.0), 0);
    carried.context.dither = std::move(kept);
    EXPECT_NE(carried.take(20000), afterSeek);
}

struct LinkCase {
    const char* fixture;
    bool formatsDiffer;
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.fixture;
}

class DitherAtLinks : public PlaybackTest, public ::testing::WithParamInterface<LinkCase> {};

// A link of another rate or channel count drops the generator as soon as it is decoded; a link
// of the same format keeps it.
TEST_P(DitherAtLinks, ANewFormatDropsTheGeneratorTheSameFormatKeepsIt) {
    OpenContext played(GetParam().fixture);
    ASSERT_TRUE(played.ok());
    int linkChanges = 0;
    std::vector<uint8_t> block(64 * 1024);
    ASSERT_TRUE(played.context.decodeNextBlock());
    for (;;) {
        played.context.convert(static_cast<uint32_t>(block.size()), block.data());
        ASSERT_EQ(played.context.remaining, 0);
        ASSERT_NE(played.context.dither, nullptr);
        const DitherGenerator* before = played.context.dither.get();
        const int linkBefore = played.context.link;
        if (!played.context.decodeNextBlock()) break;
        if (played.context.link == linkBefore) {
            ASSERT_EQ(played.context.dither.get(), before);
            continue;
        }
        ++linkChanges;
        EXPECT_EQ(played.context.formatChanged, GetParam().formatsDiffer);
        if (GetParam().formatsDiffer) {
            EXPECT_EQ(played.context.dither, nullptr) << "link " << played.context.link;
        } else {
            EXPECT_EQ(played.context.dither.get(), before) << "link " << played.context.link;
        }
    }
    EXPECT_EQ(linkChanges, static_cast<int>(streamFacts(fixturePath(GetParam().fixture)).linkFrames.size()) - 1);
}

INSTANTIATE_TEST_SUITE_P(Files, DitherAtLinks,
                         ::testing::Values(LinkCase{"chained.ogg", true}, LinkCase{"chained_same.ogg", false}));

// Dither switched off stops the generator's use from the next conversion; switched on again
// before any reset, the same generator goes on with the error history it had.
TEST_F(DitherLife, OffAndOnAgainKeepsTheGeneratorAndItsHistory) {
    constexpr int64_t kFrames = 5000;
    OpenContext played("stereo44.ogg");
    ASSERT_TRUE(played.ok());
    played.take(kFrames);
    const DitherGenerator* generator = played.context.dither.get();
    ASSERT_NE(generator, nullptr);
    const int32_t counter = generator->noiseCounter();

    settingDither.set(0);
    const std::vector<uint8_t> whileOff = played.take(kFrames);
    EXPECT_EQ(played.context.dither.get(), generator);
    EXPECT_EQ(generator->noiseCounter(), counter) << "the generator was used while dither was off";

    settingDither.set(1);
    const std::vector<uint8_t> onAgain = played.take(kFrames);
    EXPECT_EQ(played.context.dither.get(), generator);
    EXPECT_EQ(generator->noiseCounter(), (counter + 2 * kFrames) % DitherGenerator::kNoiseEntries);

    // While off, the samples are the plain truncated ones.
    OpenContext plain("stereo44.ogg");
    settingDither.set(0);
    plain.take(kFrames);
    EXPECT_EQ(plain.take(kFrames), whileOff);

    // On again, they continue the history of the first frames: the same as a generator that was
    // set aside while another one handled the middle frames.
    settingDither.set(1);
    OpenContext setAside("stereo44.ogg");
    setAside.take(kFrames);
    std::unique_ptr<DitherGenerator> kept = std::move(setAside.context.dither);
    setAside.take(kFrames);
    setAside.context.dither = std::move(kept);
    EXPECT_EQ(setAside.take(kFrames), onAgain);

    // A fresh history would have given other samples.
    OpenContext restarted("stereo44.ogg");
    restarted.take(kFrames);
    settingDither.set(0);
    restarted.take(kFrames);
    settingDither.set(1);
    restarted.context.dither.reset();
    EXPECT_NE(restarted.take(kFrames), onAgain);
}

}  // namespace
}  // namespace fakehost
