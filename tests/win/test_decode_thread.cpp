// The decode thread as the player sees it: what reaches the output device, the visualisation and
// the effects functions, and which messages arrive, for whole files, damaged files, every bit
// depth, chained files, active effects, an output without room and a failure inside the thread.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "plugin/DecodeContext.h"
#include "plugin/Playback.h"
#include "settings/Settings.h"
#include "source/LocalSources.h"
#include "tests/win/FakeHost.h"

namespace fakehost {
namespace {

// Reads the little-endian 16-bit sample at index. The cast to int16_t turns values above 32767
// negative, so bytes 0xFF 0xFF give -1.
int16_t sample16(const std::vector<uint8_t>& bytes, size_t index) {
    return static_cast<int16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
}

int32_t sample24(const std::vector<uint8_t>& bytes, size_t index) {
    // Assembles three little-endian bytes into an unsigned 24-bit value from 0 to 16,777,215.
    const int32_t v = bytes[3 * index] | (bytes[3 * index + 1] << 8) | (bytes[3 * index + 2] << 16);
    // Sign-extends the value: anything from 2^23 up has 2^24 taken off. So 0x800000 gives
    // -8,388,608 and 0xFFFFFF gives -1.
    return v >= (1 << 23) ? v - (1 << 24) : v;
}

// The frame count of every block an effect is handed, doubled by repeating each frame.
int doubleFrames(short* samples, int frames, int bits, int channels, int) {
    auto* bytes = reinterpret_cast<unsigned char*>(samples);
    // Bytes in one frame for the block's depth and channel count. At 16 bits mono this is 2, and
    // at 24 bits stereo it is 6.
    const int frameBytes = bits / 8 * channels;
    std::vector<unsigned char> frame(static_cast<size_t>(frameBytes));
    // Walks the frames from last to first so that writing frame f to slots 2f and 2f+1 never
    // overwrites a frame not yet read. For example, with 3 frames, frame 2 goes to slots 4 and 5,
    // then frame 1 to slots 2 and 3, then frame 0 to slots 0 and 1. The buffer must hold room for
    // 2 * frames frames.
    for (int f = frames - 1; f >= 0; --f) {
        // The copy through the temporary is needed for frame 0, where the source and the first
        // destination are the same address, so a direct memcpy would overlap itself.
        std::memcpy(frame.data(), bytes + f * frameBytes, frame.size());
        std::memcpy(bytes + 2 * f * frameBytes, frame.data(), frame.size());
        std::memcpy(bytes + (2 * f + 1) * frameBytes, frame.data(), frame.size());
    }
    // The returned count is what the decode thread takes as the block's new length; the last test
    // checks that framesOut is twice framesIn.
    return 2 * frames;
}

// Fixture for the decode-thread tests, built on PlaybackTest, which supplies the host, playFixture
// and the end-message wait.
class DecodeThread : public PlaybackTest {
protected:
    // Plays a fixture to its end and returns every byte written; leaves nothing playing.
    std::vector<uint8_t> playToEnd(const char* fixture) {
        // EXPECT is used instead of ASSERT because gtest's ASSERT macros can only be used in
        // functions that return void.
        EXPECT_EQ(playFixture(fixture), 0);
        EXPECT_TRUE(waitForEndMessage());
        // The bytes are copied out before host.reset() clears the host's records, so a second
        // playback in the same test starts from empty counts.
        std::vector<uint8_t> bytes = host.written();
        pluginRecord.stop();
        host.reset();
        return bytes;
    }
};

TEST_F(DecodeThread, WholeFileIsWrittenThenOneEmptyWriteThenTheEndMessage) {
    // The reference frame count is read from the file independently of the plug-in, so the written
    // total can be checked against it.
    const StreamFacts facts = streamFacts(fixturePath("stereo44.ogg"));
    ASSERT_TRUE(facts.opened);
    ASSERT_EQ(playFixture("stereo44.ogg"), 0);
    // Duplicating the handle with SYNCHRONIZE lets the test wait on the thread itself. The
    // fixture's decodeThread is cleared by stop, as checked at the end of this test.
    HANDLE thread = nullptr;
    ASSERT_TRUE(
        DuplicateHandle(GetCurrentProcess(), decodeThread, GetCurrentProcess(), &thread, SYNCHRONIZE, FALSE, 0));
    ASSERT_TRUE(waitForEndMessage());
    // Having said so, the thread ends by itself; stop only collects it.
    EXPECT_TRUE(host.waitFor([&] { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }));
    CloseHandle(thread);

    const std::vector<OpenCall> opens = host.opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].rate, 44100);
    EXPECT_EQ(opens[0].channels, 2);
    EXPECT_EQ(opens[0].bits, 16);
    EXPECT_TRUE(opens[0].defaultBuffers);

    // Each frame of stereo 16-bit audio takes 2 channels times 2 bytes, so a full block is
    // kBlockFrames * 4 bytes.
    const int blockBytes = kBlockFrames * 4;
    const std::vector<WriteCall> writes = host.writes();
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(host.writtenBytes(), facts.frames * 4);
    EXPECT_EQ(host.emptyWrites(), 1);
    EXPECT_EQ(writes.back().bytes, 0);
    // Every write except the last data write and the closing empty write must be a full block.
    // Writing the bound as i + 2 < size avoids the unsigned underflow that size - 2 would cause
    // with fewer than two writes.
    for (size_t i = 0; i + 2 < writes.size(); ++i) ASSERT_EQ(writes[i].bytes, blockBytes) << "write " << i;
    // If the frame count is a multiple of kBlockFrames, the last data write is a full block;
    // otherwise it carries only the remainder. For example, ten blocks plus 300 frames end with a
    // write of 1,200 bytes.
    const int64_t tail = facts.frames % kBlockFrames;
    EXPECT_EQ(writes[writes.size() - 2].bytes, (tail ? tail : kBlockFrames) * 4);
    // The position is rounded to the nearest millisecond by adding half the rate before dividing.
    // For example, 132,323 frames give 3,001 ms, where plain truncation would give 3,000 ms.
    EXPECT_EQ(decodePositionMs.load(), static_cast<int>((1000 * facts.frames + 22050) / 44100));

    // The end message is sent only once the output reports it has played everything, which it
    // is asked only after the empty write.
    const std::vector<Event> events = host.events();
    // The first write of zero bytes marks the point where all audio has been handed over.
    const auto emptyWrite = std::find_if(events.begin(), events.end(),
                                         [](const Event& e) { return e.call == Call::Write && e.value == 0; });
    ASSERT_NE(emptyWrite, events.end());
    // Some poll after the empty write must have found the output idle, which is what releases the
    // end message.
    EXPECT_TRUE(std::any_of(emptyWrite, events.end(),
                            [](const Event& e) { return e.call == Call::IsPlaying && e.value == 0; }));
    // No isPlaying poll may come before the empty write.
    EXPECT_FALSE(std::any_of(events.begin(), emptyWrite, [](const Event& e) { return e.call == Call::IsPlaying; }));

    EXPECT_EQ(host.countMessages(kMsgEndOfStream, 0, 0), 1);
    EXPECT_EQ(host.countMessages(WM_COMMAND, kCmdOutputFailed, 0), 0);

    const std::vector<StreamInfoCall> infos = host.streamInfos();
    ASSERT_FALSE(infos.empty());
    // rateKhz is 44 and not 44.1, since the fraction is dropped as the FormatCase field notes.
    EXPECT_GT(infos[0].kbps, 0);
    EXPECT_EQ(infos[0].rateKhz, 44);
    EXPECT_EQ(infos[0].channels, 2);
    EXPECT_EQ(infos[0].synched, 1);

    // The thread leaves the output open for stop to close.
    EXPECT_EQ(host.count(Call::Close), 0);
    pluginRecord.stop();
    EXPECT_EQ(decodeThread, nullptr);
    EXPECT_EQ(host.count(Call::Close), 1);
    EXPECT_EQ(host.count(Call::VisDeinit), 1);
}

struct FormatCase {
    const char* fixture;
    int rate;
    int channels;
    int rateKhz;  // as the player is told: the fraction dropped
};

// gtest finds this overload by argument-dependent lookup and uses it to name the parameter in test
// output, instead of a raw byte dump.
void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.fixture;
}

class OutputFormat : public DecodeThread, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(OutputFormat, OutputOpensInTheFileFormatAndGetsEveryFrame) {
    const FormatCase c = GetParam();
    const StreamFacts facts = streamFacts(fixturePath(c.fixture));
    ASSERT_TRUE(facts.opened);
    ASSERT_EQ(playFixture(c.fixture), 0);
    ASSERT_TRUE(waitForEndMessage());
    ASSERT_EQ(host.opens().size(), 1u);
    EXPECT_EQ(host.opens()[0].rate, c.rate);
    EXPECT_EQ(host.opens()[0].channels, c.channels);
    // Exactly one description goes to the second visualisation, carrying the file's own rate and
    // channel count.
    EXPECT_EQ(host.vis2Infos(), (std::vector<std::pair<int, int>>{{c.rate, c.channels}}));
    // At the default 16 bits each sample takes 2 bytes, so the total is frames times 2 times
    // channels.
    EXPECT_EQ(host.writtenBytes(), facts.frames * 2 * c.channels);
    for (const WriteCall& write : host.writes()) {
        // No write exceeds one block, and each write ends on a whole frame.
        ASSERT_LE(write.bytes, kBlockFrames * 2 * c.channels);
        ASSERT_EQ(write.bytes % (2 * c.channels), 0);
    }
    ASSERT_FALSE(host.streamInfos().empty());
    EXPECT_EQ(host.streamInfos()[0].rateKhz, c.rateKhz);
    EXPECT_EQ(host.streamInfos()[0].channels, c.channels);
    EXPECT_EQ(decodePositionMs.load(), static_cast<int>((1000 * facts.frames + c.rate / 2) / c.rate));
}

// The cases cover mono, stereo and six channels at 8 kHz, 44.1 kHz, 48 kHz and 96 kHz. rate8k
// shows that 8,000 Hz is reported as 8 kHz.
INSTANTIATE_TEST_SUITE_P(Files, OutputFormat,
                         ::testing::Values(FormatCase{"mono.ogg", 44100, 1, 44}, FormatCase{"rate8k.ogg", 8000, 1, 8},
                                           FormatCase{"rate96k.ogg", 96000, 2, 96}, FormatCase{"six.ogg", 48000, 6, 48},
                                           FormatCase{"demo.ogg", 44100, 2, 44}));

TEST_F(DecodeThread, EndMessageWaitsUntilTheOutputHasPlayedOut) {
    // While this is set, the fake output answers that audio is still playing, which holds the
    // thread in its play-out wait.
    host.holdPlaying = true;
    ASSERT_EQ(playFixture("mono.ogg"), 0);
    HANDLE thread = nullptr;
    ASSERT_TRUE(
        DuplicateHandle(GetCurrentProcess(), decodeThread, GetCurrentProcess(), &thread, SYNCHRONIZE, FALSE, 0));

    // The empty write has been made, and at least three polls show the thread is waiting on the
    // output rather than having finished.
    ASSERT_TRUE(host.waitFor([&] { return host.emptyWrites() == 1 && host.isPlayingPolls() >= 3; }));
    // Pumping first means a posted end message would have been counted if it had been sent too
    // early.
    host.pumpMessages();
    EXPECT_EQ(host.countMessages(kMsgEndOfStream, 0, 0), 0);
    EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // Once the output reports idle, the thread must send exactly one end message, make no second
    // empty write, and exit.
    host.holdPlaying = false;
    ASSERT_TRUE(waitForEndMessage());
    EXPECT_TRUE(host.waitFor([&] { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }));
    CloseHandle(thread);
    EXPECT_EQ(host.emptyWrites(), 1);
    EXPECT_EQ(host.countMessages(kMsgEndOfStream, 0, 0), 1);
}

TEST_F(DecodeThread, TruncatedFilePlaysWhatDecodesAndEndsNormally) {
    // decodableFrames counts what the decoder can still read from the damaged file. Every one of
    // those frames must be written at 4 bytes each, with no failure message.
    const int64_t decodable = decodableFrames(fixturePath("truncated.ogg"));
    ASSERT_GT(decodable, 0);
    ASSERT_EQ(playFixture("truncated.ogg"), 0);
    ASSERT_TRUE(waitForEndMessage());
    EXPECT_EQ(host.writtenBytes(), decodable * 4);
    EXPECT_EQ(host.emptyWrites(), 1);
    EXPECT_EQ(host.countMessages(kMsgEndOfStream, 0, 0), 1);
    EXPECT_EQ(host.countMessages(WM_COMMAND, kCmdOutputFailed, 0), 0);
}

TEST_F(DecodeThread, FullBufferingWritesTheSamePcm) {
    struct Run {
        uint64_t hash;
        int64_t bytes;
        bool fromMemory;
    };
    // Plays the file once with the given full-buffer setting. It records a hash and a byte count
    // of the output, and whether the thread was reading from a MemorySource.
    auto run = [&](int fullbuf) {
        settingFullBuffer.set(fullbuf);
        // The host's gate closes after the first write, which holds the thread partway through
        // playback so its source can be inspected.
        host.closeGateAfterWrites = 1;
        EXPECT_EQ(playFixture("stereo44.ogg"), 0);
        // A canWrite poll while the gate is closed shows the thread is blocked on the output, so
        // currentSource is stable to read.
        EXPECT_TRUE(host.waitFor([&] { return host.canWritePollsWhileClosed() > 0; }));
        const bool fromMemory = dynamic_cast<MemorySource*>(currentSource.load()) != nullptr;
        // Setting -1 stops the gate from closing again, and reopening it lets playback run to the
        // end.
        host.closeGateAfterWrites = -1;
        host.gateOpen = true;
        EXPECT_TRUE(waitForEndMessage());
        const Run result{host.writtenHash(), host.writtenBytes(), fromMemory};
        pluginRecord.stop();
        host.reset();
        return result;
    };
    const Run fromFile = run(0);
    const Run fromMemory = run(1);
    EXPECT_FALSE(fromFile.fromMemory);
    EXPECT_TRUE(fromMemory.fromMemory);
    // The in-memory run must still write every frame, and its bytes must match the file-read run
    // exactly in length and in hash.
    EXPECT_EQ(fromMemory.bytes, streamFacts(fixturePath("stereo44.ogg")).frames * 4);
    EXPECT_EQ(fromMemory.bytes, fromFile.bytes);
    EXPECT_EQ(fromMemory.hash, fromFile.hash);
}

struct DepthCase {
    int bps;  // the setting's value
    int bits;
    // The padding is 128 at 8 bits because 8-bit samples sit around that offset, as the
    // DepthScaling comment says; the other depths pad with 0.
    uint8_t padding;  // the byte that fills the visualisation's copy of a partial block
};

void PrintTo(const DepthCase& c, std::ostream* os) {
    *os << c.bits << " bits";
}

class BlockPadding : public DecodeThread, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(BlockPadding, PartialLastBlockIsWrittenWithItsLengthAndPaddedOnlyForTheVisualisation) {
    const DepthCase depth = GetParam();
    const StreamFacts facts = streamFacts(fixturePath("mono.ogg"));
    const int64_t tail = facts.frames % kBlockFrames;
    // This precondition fails the test if the fixture happens to end on a block boundary, since
    // there would then be no partial block to check.
    ASSERT_NE(tail, 0) << "the fixture must end in a partial block";

    // Settings 0, 1 and 2 select 8, 16 and 24 bits, as the cases below pair them.
    settingBps.set(depth.bps);
    ASSERT_EQ(playFixture("mono.ogg"), 0);
    ASSERT_TRUE(waitForEndMessage());
    ASSERT_EQ(host.opens().size(), 1u);
    EXPECT_EQ(host.opens()[0].bits, depth.bits);

    const int bytesPerSample = depth.bits / 8;
    const std::vector<uint8_t> written = host.written();
    const std::vector<WriteCall> writes = host.writes();
    ASSERT_GE(writes.size(), 2u);
    // The last data write is the second to last one, because the empty write comes last.
    const WriteCall& last = writes[writes.size() - 2];
    ASSERT_EQ(last.bytes, tail * bytesPerSample);
    EXPECT_EQ(static_cast<int64_t>(written.size()), facts.frames * bytesPerSample);

    const std::vector<VisCall> vis = host.visCalls();
    // There is one visualisation call for each write that carries data.
    ASSERT_EQ(static_cast<int>(vis.size()), host.dataWrites());
    const VisCall& lastVis = vis.back();
    // The visualisation never gets more than 16 bits, so at 24 bits it is handed 16-bit samples.
    const int visBits = std::min(depth.bits, 16);
    EXPECT_EQ(lastVis.bits, visBits);
    EXPECT_EQ(lastVis.channels, 1);
    const std::vector<uint8_t> visData = host.visData();
    // The visualisation's copy always has the size of a full block, even when the written block is
    // shorter.
    ASSERT_EQ(lastVis.size, static_cast<size_t>(kBlockFrames * visBits / 8));
    const uint8_t* seen = visData.data() + lastVis.offset;
    const uint8_t* block = written.data() + last.offset;
    for (int64_t i = 0; i < tail; ++i) {
        // A visualisation of more than 16 bits gets the two upper bytes of each sample.
        const int from = depth.bits > 16 ? 1 : 0;
        for (int b = 0; b < visBits / 8; ++b) {
            ASSERT_EQ(seen[i * (visBits / 8) + b], block[i * bytesPerSample + from + b]) << "sample " << i;
        }
    }
    // Everything after the tail's samples, up to a full block, must be the depth's padding byte.
    for (size_t i = static_cast<size_t>(tail * visBits / 8); i < lastVis.size; ++i) {
        ASSERT_EQ(seen[i], depth.padding) << "padding byte " << i;
    }

    // The second visualisation gets the same block with the same description.
    const std::vector<VisCall> vis2 = host.vis2Calls();
    // The second visualisation must get one call per block, at the same data offset, with the same
    // depth and the same timestamp as the first.
    ASSERT_EQ(vis2.size(), vis.size());
    for (size_t i = 0; i < vis.size(); ++i) {
        ASSERT_EQ(vis2[i].offset, vis[i].offset) << "block " << i;
        ASSERT_EQ(vis2[i].bits, vis[i].bits);
        ASSERT_EQ(vis2[i].positionMs, vis[i].positionMs);
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, BlockPadding,
                         ::testing::Values(DepthCase{0, 8, 128}, DepthCase{1, 16, 0}, DepthCase{2, 24, 0}));

TEST_F(DecodeThread, TwentyFourBitVisualisationGetsTheUpperSixteenBitsOfEverySample) {
    settingBps.set(2);
    ASSERT_EQ(playFixture("stereo44.ogg"), 0);
    ASSERT_TRUE(waitForEndMessage());
    const std::vector<uint8_t> written = host.written();
    const std::vector<uint8_t> visData = host.visData();
    const std::vector<WriteCall> writes = host.writes();
    const std::vector<VisCall> vis = host.visCalls();
    ASSERT_EQ(static_cast<int>(vis.size()), host.dataWrites());
    for (size_t k = 0; k < vis.size(); ++k) {
        ASSERT_EQ(vis[k].bits, 16);
        ASSERT_EQ(vis[k].channels, 2);
        // At 24 bits every sample takes 3 bytes, so a write's byte count and offset are divided by
        // 3 to get sample counts and sample indices.
        const int samples = writes[k].bytes / 3;
        for (int i = 0; i < samples; ++i) {
            const int32_t full = sample24(written, writes[k].offset / 3 + i);
            const auto upper =
                static_cast<int16_t>(visData[vis[k].offset + 2 * i] | (visData[vis[k].offset + 2 * i + 1] << 8));
            // The visualisation sample is the 24-bit value without its low byte. For example,
            // 0x123456 becomes 0x1234.
            ASSERT_EQ(upper, static_cast<int16_t>(full >> 8)) << "block " << k << " sample " << i;
        }
    }
}

struct ScaleCase {
    int bps;
    double fullScale;  // 2^(bits-1) - 1
};

void PrintTo(const ScaleCase& c, std::ostream* os) {
    *os << "bps " << c.bps;
}

class DepthScaling : public DecodeThread, public ::testing::WithParamInterface<ScaleCase> {};

// Each depth carries the same signal: 8 bits around the offset 128, 24 bits with 256 times the
// steps of 16 bits. Without dither both truncate, so they agree within one step of each.
TEST_P(DepthScaling, AgreesWithSixteenBitOutput) {
    // Without dither the 16-bit output is deterministic, so it can serve as the reference for the
    // other depths.
    settingDither.set(0);
    const std::vector<uint8_t> reference = playToEnd("stereo44.ogg");
    settingBps.set(GetParam().bps);
    const std::vector<uint8_t> other = playToEnd("stereo44.ogg");

    const size_t samples = reference.size() / 2;
    // Bytes per sample follow from the setting: 0 gives 1 byte and 2 gives 3 bytes.
    const int bytes = GetParam().bps + 1;
    ASSERT_EQ(other.size(), samples * bytes);
    // The tolerance allows one quantisation step of each depth plus a little for rounding. At 8
    // bits that is 1/127 + 1/32767, about 0.0079.
    const double tolerance = 1.0 / GetParam().fullScale + 1.0 / 32767.0 + 1e-9;
    double peak = 0.0;
    for (size_t i = 0; i < samples; ++i) {
        const double expected = sample16(reference, i) / 32767.0;
        // 8-bit samples are unsigned around 128, so 128 is subtracted before scaling; 24-bit
        // samples are sign-extended by sample24.
        const double value = bytes == 1 ? (static_cast<int>(other[i]) - 128) / GetParam().fullScale
                                        : sample24(other, i) / GetParam().fullScale;
        ASSERT_LE(std::fabs(value - expected), tolerance) << "sample " << i;
        peak = std::max(peak, std::fabs(value));
    }
    // The fixture's tones sit at -6 dBFS: the comparison above was not made on silence.
    EXPECT_GT(peak, 0.4);
}

// 16 bits is left out of the cases because it is the reference itself.
INSTANTIATE_TEST_SUITE_P(Depths, DepthScaling, ::testing::Values(ScaleCase{0, 127.0}, ScaleCase{2, 8388607.0}));

TEST_F(DecodeThread, ChainedLinksReopenTheOutputAfterThePreviousLinkHasPlayedOut) {
    const StreamFacts facts = streamFacts(fixturePath("chained.ogg"));
    ASSERT_EQ(facts.linkFrames.size(), 3u);

    // Holding the output busy stops the thread at the first link boundary, before it can close and
    // reopen the output.
    host.holdPlaying = true;
    ASSERT_EQ(playFixture("chained.ogg"), 0);
    // The first link is written in full, then the output is left to play it out.
    ASSERT_TRUE(host.waitFor([&] { return host.isPlayingPolls() >= 3; }));
    EXPECT_EQ(host.count(Call::Close), 0);
    EXPECT_EQ(host.opens().size(), 1u);
    // By this point only the first link's frames have been written, at 4 bytes each for its stereo
    // 16-bit format.
    EXPECT_EQ(host.writtenBytes(), facts.linkFrames[0] * 4);
    host.holdPlaying = false;
    ASSERT_TRUE(waitForEndMessage());

    const std::vector<OpenCall> opens = host.opens();
    ASSERT_EQ(opens.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(opens[i].rate, facts.linkRates[i]) << "link " << i;
        EXPECT_EQ(opens[i].channels, facts.linkChannels[i]) << "link " << i;
        EXPECT_EQ(opens[i].bits, 16);
    }
    // These two checks pin the middle link's format, so a fixture whose three links shared a
    // format could not pass by accident.
    EXPECT_EQ(opens[1].rate, 22050);
    EXPECT_EQ(opens[1].channels, 1);

    // Every link's audio went to the output opened for it, and every close came after the output
    // had reported that nothing was playing any more.
    std::vector<int64_t> framesPerOpen;
    // Resetting this on each write means a close only passes if a zero answer came after the last
    // write before it.
    int lastAnswer = -1;  // the last isPlaying answer since the last write
    int closes = 0;
    for (const Event& event : host.events()) {
        switch (event.call) {
            case Call::Open:
                framesPerOpen.push_back(0);
                break;
            case Call::Write:
                // Converts the write's bytes to frames using the channel count of the current
                // open. framesPerOpen.size() - 1 is that open's index.
                framesPerOpen.back() += event.value / (2 * opens[framesPerOpen.size() - 1].channels);
                lastAnswer = -1;
                break;
            case Call::IsPlaying:
                lastAnswer = event.value;
                break;
            case Call::Close:
                ++closes;
                EXPECT_EQ(lastAnswer, 0) << "close " << closes << " while audio was still playing";
                break;
            default:
                break;
        }
    }
    // Three links in two formats give three opens and two closes between them; the last output is
    // left for stop to close.
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(framesPerOpen, facts.linkFrames);

    // There is one visualisation init per link, each carrying that link's rate, and a deinit at
    // each of the two link changes.
    EXPECT_EQ(host.visInits(), (std::vector<std::pair<int, int>>{{250, 44100}, {250, 22050}, {250, 44100}}));
    EXPECT_EQ(host.count(Call::VisDeinit), 2);
    std::vector<std::pair<int, int>> formats;
    for (const StreamInfoCall& info : host.streamInfos()) {
        // Stream-info calls with rateKhz of -1 carry no format and are skipped, leaving one format
        // per link.
        if (info.rateKhz != -1) formats.push_back({info.rateKhz, info.channels});
    }
    EXPECT_EQ(formats, (std::vector<std::pair<int, int>>{{44, 2}, {22, 1}, {44, 2}}));

    pluginRecord.stop();
    host.pumpMessages();
    // Each of the two link changes posts one title refresh.
    EXPECT_EQ(host.countMessages(WM_USER, 0, kTitleRefreshParam), 2);
    EXPECT_EQ(host.countMessages(kMsgEndOfStream, 0, 0), 1);
}

// Each link's frames count at that link's own rate: 3 s at 44.1 kHz, 3 s at 22.05 kHz and 3 s at
// 44.1 kHz end at 9 s, and no block is stamped with a time outside its own link.
TEST_F(DecodeThread, PositionRunsOnAcrossLinksOfDifferentRates) {
    const StreamFacts facts = streamFacts(fixturePath("chained.ogg"));
    ASSERT_EQ(facts.linkFrames.size(), 3u);
    ASSERT_EQ(playFixture("chained.ogg"), 0);
    ASSERT_TRUE(waitForEndMessage());

    // Each link's start is the previous start plus that link's length in ms, worked out at the
    // link's own rate. The entry after the last link is the end time.
    std::vector<int> linkStartMs{0};
    for (size_t i = 0; i < facts.linkFrames.size(); ++i) {
        linkStartMs.push_back(linkStartMs.back() + static_cast<int>(1000 * facts.linkFrames[i] / facts.linkRates[i]));
    }
    EXPECT_EQ(linkStartMs.back(), 9000);
    EXPECT_EQ(decodePositionMs.load(), linkStartMs.back());

    int open = -1;
    int64_t frames = 0;
    for (const Event& event : host.events()) {
        if (event.call == Call::Open) {
            ++open;
            frames = 0;
        }
        if (event.call != Call::VisAddPcm) continue;
        const long rate = facts.linkRates[static_cast<size_t>(open)];
        // The expected stamp is the link's start plus the frames sent so far in that link, rounded
        // at the link's rate. At 22,050 Hz, for example, 11,025 frames add 500 ms.
        const int expected =
            linkStartMs[static_cast<size_t>(open)] + static_cast<int>((1000 * frames + rate / 2) / rate);
        ASSERT_EQ(event.value, expected) << "link " << open << ", frame " << frames;
        // The count advances by a whole block; only a link's last block can be shorter, and
        // nothing in the same link is checked after it.
        frames += kBlockFrames;
    }
}

class ChainedBlocks : public DecodeThread, public ::testing::WithParamInterface<DepthCase> {};

// The last block of a link is written after the decoder has already moved on to the next link;
// it is still described to the visualisation and the effects in its own link's format.
TEST_P(ChainedBlocks, EveryBlockReachesVisualisationAndEffectsInItsOwnFormat) {
    const DepthCase depth = GetParam();
    settingBps.set(depth.bps);
    host.effectsActive = true;
    ASSERT_EQ(playFixture("chained.ogg"), 0);
    ASSERT_TRUE(waitForEndMessage());

    const std::vector<OpenCall> opens = host.opens();
    ASSERT_EQ(opens.size(), 3u);
    const std::vector<WriteCall> writes = host.writes();
    const std::vector<VisCall> vis = host.visCalls();
    const std::vector<DspCall> dsp = host.dspCalls();
    const std::vector<uint8_t> written = host.written();
    const std::vector<uint8_t> visData = host.visData();
    ASSERT_EQ(static_cast<int>(vis.size()), host.dataWrites());
    // With effects active, every written block goes once to the visualisation and once to the
    // effects, so the three sequences line up index by index.
    ASSERT_EQ(dsp.size(), vis.size());

    const int bytesPerSample = depth.bits / 8;
    const int visBytes = std::min(depth.bits, 16) / 8;
    int open = -1;
    size_t block = 0;
    for (const Event& event : host.events()) {
        // Counting opens while walking the events attributes each data write to the format of the
        // output it was written to.
        if (event.call == Call::Open) ++open;
        if (event.call != Call::Write || event.value == 0) continue;
        const OpenCall& format = opens[static_cast<size_t>(open)];
        const WriteCall& write = writes[block];
        SCOPED_TRACE(testing::Message() << "link " << open << ", block " << block);
        ASSERT_EQ(vis[block].channels, format.channels);
        ASSERT_EQ(dsp[block].channels, format.channels);
        ASSERT_EQ(dsp[block].rate, format.rate);
        // The frames given to the effect are the write's bytes divided by the bytes in one frame
        // of the link's format.
        ASSERT_EQ(dsp[block].framesIn, write.bytes / (bytesPerSample * format.channels));
        const int samples = write.bytes / bytesPerSample;
        const uint8_t* seen = visData.data() + vis[block].offset;
        for (int i = 0; i < samples; ++i) {
            for (int b = 0; b < visBytes; ++b) {
                // The visualisation holds the upper visBytes of each written sample. The offset
                // bytesPerSample - visBytes is 1 at 24 bits and 0 at 8 and 16 bits.
                ASSERT_EQ(seen[i * visBytes + b],
                          written[write.offset + i * bytesPerSample + bytesPerSample - visBytes + b])
                    << "sample " << i;
            }
        }
        for (size_t i = static_cast<size_t>(samples * visBytes); i < vis[block].size; ++i) {
            ASSERT_EQ(seen[i], depth.padding) << "padding byte " << i;
        }
        ++block;
    }
    EXPECT_EQ(block, vis.size());
}

INSTANTIATE_TEST_SUITE_P(Depths, ChainedBlocks,
                         ::testing::Values(DepthCase{0, 8, 128}, DepthCase{1, 16, 0}, DepthCase{2, 24, 0}));

TEST_F(DecodeThread, ChainedLinksOfOneFormatKeepTheOutputAndRefreshTheTitle) {
    const StreamFacts facts = streamFacts(fixturePath("chained_same.ogg"));
    ASSERT_EQ(facts.linkFrames.size(), 2u);
    ASSERT_EQ(playFixture("chained_same.ogg"), 0);
    ASSERT_TRUE(waitForEndMessage());
    // When consecutive links share a format the output stays open throughout, and only a title
    // refresh marks the change.
    EXPECT_EQ(host.opens().size(), 1u);
    EXPECT_EQ(host.count(Call::Close), 0);
    EXPECT_EQ(host.writtenBytes(), facts.frames * 4);
    pluginRecord.stop();
    host.pumpMessages();
    EXPECT_EQ(host.countMessages(WM_USER, 0, kTitleRefreshParam), 1);
}

TEST_F(DecodeThread, ActiveEffectsNeedRoomForTwoBlocks) {
    const int blockBytes = kBlockFrames * 4;
    host.effectsActive = true;
    // This is one byte short of room for two full blocks.
    host.canWriteBytes = 2 * blockBytes - 1;
    ASSERT_EQ(playFixture("stereo44.ogg"), 0);
    // Twenty polls without a write show the thread keeps waiting for room instead of writing.
    ASSERT_TRUE(host.waitFor([&] { return host.canWritePolls() >= 20; }));
    EXPECT_EQ(host.writes().size(), 0u);
    EXPECT_EQ(host.count(Call::DspProcess), 0);

    // Once room for two blocks is offered, the gate closes after five writes, so the count can be
    // checked while the thread waits.
    host.closeGateAfterWrites = 5;
    host.canWriteBytes = 2 * blockBytes;
    ASSERT_TRUE(host.waitFor([&] { return host.canWritePollsWhileClosed() > 0; }));
    pluginRecord.stop();
    EXPECT_EQ(host.dataWrites(), 5);
    // Each write followed a canWrite answer of at least two blocks.
    for (const WriteCall& write : host.writes()) EXPECT_GE(write.canWriteAnswer, 2 * blockBytes);
    for (const DspCall& call : host.dspCalls()) {
        EXPECT_EQ(call.framesIn, kBlockFrames);
        EXPECT_EQ(call.bits, 16);
        EXPECT_EQ(call.channels, 2);
        EXPECT_EQ(call.rate, 44100);
    }
}

TEST_F(DecodeThread, WithoutEffectsRoomForOneBlockIsEnough) {
    const int blockBytes = kBlockFrames * 4;
    // Exactly one block of room: playback must still finish, with no call to the effects.
    host.canWriteBytes = blockBytes;
    ASSERT_EQ(playFixture("stereo44.ogg"), 0);
    ASSERT_TRUE(waitForEndMessage());
    EXPECT_EQ(host.count(Call::DspProcess), 0);
    EXPECT_EQ(host.writtenBytes(), streamFacts(fixturePath("stereo44.ogg")).frames * 4);
}

class NegativeRoom : public DecodeThread, public ::testing::WithParamInterface<int> {};

// An output plug-in that answers canWrite with a negative count has no room: nothing is written
// to it until it answers with enough room again.
TEST_P(NegativeRoom, NothingIsWrittenUntilTheOutputAnswersWithRoomAgain) {
    // The fake output's canWrite answers with this negative count until the test raises it.
    host.canWriteBytes = GetParam();
    ASSERT_EQ(playFixture("stereo44.ogg"), 0);
    ASSERT_TRUE(host.waitFor([&] { return host.canWritePolls() >= 20; }));
    EXPECT_EQ(host.writes().size(), 0u);

    // 1 << 20 bytes is far more room than any block needs, so playback can run to the end.
    host.canWriteBytes = 1 << 20;
    ASSERT_TRUE(waitForEndMessage());
    EXPECT_EQ(host.writtenBytes(), streamFacts(fixturePath("stereo44.ogg")).frames * 4);
    const std::vector<WriteCall> writes = host.writes();
    // This counts writes made right after an answer of zero or less; there must be none.
    EXPECT_EQ(std::count_if(writes.begin(), writes.end(), [](const WriteCall& w) { return w.canWriteAnswer <= 0; }),
              0)
        << "writes that followed an answer without room";
}

// INT_MIN is included as the most extreme negative answer the output can give.
INSTANTIATE_TEST_SUITE_P(Answers, NegativeRoom, ::testing::Values(-1, -4096, INT_MIN));

struct FailureCase {
    const char* name;
    bool duringStop;  // the failure comes while the player is stopping playback
    int endMessages;  // end-of-stream messages the player gets
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class FailureInTheThread : public DecodeThread, public ::testing::WithParamInterface<FailureCase> {};

// A failure that escapes the decode loop (here an effect that runs out of memory) ends playback as
// if the stream had ended, so that the player moves on; but a player that is stopping playback
// itself must not be told the stream ended.
TEST_P(FailureInTheThread, EndsPlaybackAndPostsTheEndMessageOnlyWithoutAStop) {
    const FailureCase failure = GetParam();
    // Shared with the effect, which may still be called after a failed assertion has left the
    // test body.
    auto entered = std::make_shared<std::atomic<bool>>(false);
    host.effectsActive = true;
    host.setDspFunction([entered, duringStop = failure.duringStop](short*, int, int, int, int) -> int {
        *entered = true;
        if (duringStop) {
            // Bounded, as a guard against a stop that never comes.
            for (int i = 0; i < 60000 && !stopRequested; ++i) Sleep(1);
        }
        // The effect throws instead of returning a frame count, so the failure escapes from inside
        // the decode loop.
        throw std::bad_alloc();
    });
    ASSERT_EQ(playFixture("stereo44.ogg"), 0);
    ASSERT_TRUE(host.waitFor([&] { return entered->load(); }));
    if (!failure.duringStop) {
        ASSERT_TRUE(waitForEndMessage());
        // The source is checked only in the case without a stop, where the thread finished on its
        // own before the test stops it.
        EXPECT_EQ(currentSource.load(), nullptr) << "the thread left its source behind";
    }
    pluginRecord.stop();
    host.pumpMessages();
    EXPECT_EQ(host.countMessages(kMsgEndOfStream, 0, 0), failure.endMessages);
    EXPECT_EQ(host.countMessages(WM_COMMAND, kCmdOutputFailed, 0), 0);
    // The effect throws on the first block, so nothing is ever written.
    EXPECT_EQ(host.dataWrites(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailureInTheThread,
                         ::testing::Values(FailureCase{"during a stop", true, 0},
                                           FailureCase{"while playing", false, 1}));

TEST_F(DecodeThread, EffectThatDoublesTheFramesDoublesTheWrittenAudio) {
    // The first run, without effects, is the reference; playToEnd leaves the host reset for the
    // second run.
    const std::vector<uint8_t> plain = playToEnd("mono.ogg");
    ASSERT_FALSE(plain.empty());

    host.effectsActive = true;
    host.setDspFunction(doubleFrames);
    ASSERT_EQ(playFixture("mono.ogg"), 0);
    ASSERT_TRUE(waitForEndMessage());
    const std::vector<uint8_t> doubled = host.written();
    ASSERT_EQ(doubled.size(), 2 * plain.size());
    // The fixture is mono 16-bit, so half the byte count is the number of frames. Each plain frame
    // must appear twice in a row in the doubled output.
    for (size_t i = 0; i < plain.size() / 2; ++i) {
        ASSERT_EQ(sample16(doubled, 2 * i), sample16(plain, i)) << "frame " << i;
        ASSERT_EQ(sample16(doubled, 2 * i + 1), sample16(plain, i)) << "frame " << i;
    }
    for (const DspCall& call : host.dspCalls()) EXPECT_EQ(call.framesOut, 2 * call.framesIn);
}

}  // namespace
}  // namespace fakehost
