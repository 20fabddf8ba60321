// Seeking as the player asks for it (setOutputTime from its thread) and as the decode thread
// serves it: the flush, where decoding resumes, and the position it reports from then on.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "plugin/DecodeContext.h"
#include "plugin/Playback.h"
#include "source/Source.h"
#include "tests/win/FakeHost.h"

namespace fakehost {
namespace {

// Milliseconds of `frames` at `rate`, rounded to the nearest.
int msOf(int64_t frames, int64_t rate) {
    return static_cast<int>((1000 * frames + rate / 2) / rate);
}

// Frames written after the first flush (or from the start when there was none).
int64_t framesAfterFlush(const std::vector<Event>& events, int bytesPerFrame) {
    const bool flushed =
        std::any_of(events.begin(), events.end(), [](const Event& e) { return e.call == Call::Flush; });
    bool counting = !flushed;
    int64_t bytes = 0;
    for (const Event& event : events) {
        if (event.call == Call::Flush) counting = true;
        if (counting && event.call == Call::Write) bytes += event.value;
    }
    return bytes / bytesPerFrame;
}

class Seeking : public PlaybackTest {
protected:
    // Starts a fixture with the output closed to writing, so that nothing is decoded before the
    // test has made its request.
    void playHeld(const char* fixture) {
        host.gateOpen = false;
        ASSERT_EQ(playFixture(fixture), 0);
        ASSERT_TRUE(host.waitFor([&] { return host.canWritePollsWhileClosed() > 0; }));
    }
};

TEST_F(Seeking, OneSecondWrittenAfterASeekToFiveSecondsEndsAtSixSeconds) {
    std::atomic<int> sent{0};
    std::atomic<int> pollsAtCut{-1};
    // The effect cuts the audio so that exactly 44,100 frames reach the output, then shuts it.
    host.effectsActive = true;
    host.setDspFunction([&](short*, int frames, int, int, int) {
        const int out = std::min(frames, 44100 - sent.load());
        sent += out;
        if (sent == 44100 && pollsAtCut == -1) {
            pollsAtCut = host.canWritePollsWhileClosed();
            host.gateOpen = false;
        }
        return out;
    });
    playHeld("stereo44.ogg");
    pluginRecord.setOutputTime(5000);
    host.gateOpen = true;
    ASSERT_TRUE(host.waitFor([&] { return pollsAtCut != -1 && host.canWritePollsWhileClosed() > pollsAtCut; }));

    EXPECT_EQ(host.flushes(), std::vector<int>{5000});
    EXPECT_EQ(host.writtenBytes(), 44100 * 4);
    EXPECT_EQ(decodePositionMs.load(), 6000);
    EXPECT_EQ(pluginRecord.getOutputTime(), 6000);
    const std::vector<WriteCall> writes = host.writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front().positionMs, 5000);
    // The served request is cleared on the source, and an underrun may rebuffer again.
    ASSERT_NE(currentSource.load(), nullptr);
    EXPECT_EQ(currentSource.load()->seekRequested.load(), 0);
    EXPECT_EQ(currentSource.load()->rebufferOnUnderrun.load(), 1);
    pluginRecord.stop();
}

TEST_F(Seeking, PositionCountsTheFramesWrittenSinceTheSeek) {
    const StreamFacts facts = streamFacts(fixturePath("stereo44.ogg"));
    playHeld("stereo44.ogg");
    pluginRecord.setOutputTime(5000);
    host.gateOpen = true;
    ASSERT_TRUE(waitForEndMessage());

    EXPECT_EQ(host.flushes(), std::vector<int>{5000});
    // A seek to 5 s lands on frame 220,500; everything from there is written.
    EXPECT_EQ(host.writtenBytes(), (facts.frames - 220500) * 4);
    int64_t frames = 0;
    const std::vector<WriteCall> writes = host.writes();
    const std::vector<VisCall> vis = host.visCalls();
    ASSERT_EQ(static_cast<int>(vis.size()), host.dataWrites());
    for (size_t i = 0; i < writes.size(); ++i) {
        ASSERT_EQ(writes[i].positionMs, 5000 + msOf(frames, 44100)) << "write " << i;
        if (i < vis.size()) {
            ASSERT_EQ(vis[i].positionMs, writes[i].positionMs) << "block " << i;
        }
        frames += writes[i].bytes / 4;
    }
    EXPECT_EQ(decodePositionMs.load(), 5000 + msOf(facts.frames - 220500, 44100));
    EXPECT_EQ(pendingSeekMs.load(), -1);
}

TEST_F(Seeking, FailedSeekChangesNothing) {
    const StreamFacts facts = streamFacts(fixturePath("stereo44.ogg"));
    playHeld("stereo44.ogg");
    pluginRecord.setOutputTime(60000);
    host.gateOpen = true;
    ASSERT_TRUE(waitForEndMessage());

    EXPECT_TRUE(host.flushes().empty());
    EXPECT_EQ(host.writtenBytes(), facts.frames * 4);
    EXPECT_EQ(host.writes().front().positionMs, 0);
    EXPECT_EQ(decodePositionMs.load(), msOf(facts.frames, 44100));
    EXPECT_EQ(pendingSeekMs.load(), -1);
}

TEST_F(Seeking, FailedSeekInTheMiddleLetsThePositionGoOn) {
    host.closeGateAfterWrites = 20;
    ASSERT_EQ(playFixture("stereo44.ogg"), 0);
    ASSERT_TRUE(host.waitFor([&] { return host.canWritePollsWhileClosed() > 0; }));
    const int before = decodePositionMs.load();
    EXPECT_EQ(before, msOf(20 * kBlockFrames, 44100));

    pluginRecord.setOutputTime(60000);
    host.closeGateAfterWrites = -1;
    host.gateOpen = true;
    ASSERT_TRUE(waitForEndMessage());
    EXPECT_TRUE(host.flushes().empty());
    const std::vector<WriteCall> writes = host.writes();
    for (size_t i = 1; i < writes.size(); ++i) {
        ASSERT_GE(writes[i].positionMs, writes[i - 1].positionMs) << "write " << i;
    }
    EXPECT_EQ(writes[20].positionMs, before);
}

TEST_F(Seeking, SeekIntoALinkOfAnotherFormatReopensTheOutputForIt) {
    const StreamFacts facts = streamFacts(fixturePath("chained.ogg"));
    ASSERT_EQ(facts.linkFrames.size(), 3u);
    playHeld("chained.ogg");
    // 4.5 s is 1.5 s into the second link, 22,050 Hz mono.
    pluginRecord.setOutputTime(4500);
    host.gateOpen = true;
    ASSERT_TRUE(waitForEndMessage());

    EXPECT_EQ(host.flushes(), std::vector<int>{4500});
    const std::vector<OpenCall> opens = host.opens();
    ASSERT_EQ(opens.size(), 3u);
    EXPECT_EQ(opens[1].rate, 22050);
    EXPECT_EQ(opens[1].channels, 1);
    std::vector<int64_t> framesPerOpen;
    for (const Event& event : host.events()) {
        if (event.call == Call::Open) framesPerOpen.push_back(0);
        if (event.call == Call::Write)
            framesPerOpen.back() += event.value / (2 * opens[framesPerOpen.size() - 1].channels);
    }
    EXPECT_EQ(framesPerOpen, (std::vector<int64_t>{0, facts.linkFrames[1] - 33075, facts.linkFrames[2]}));
    EXPECT_EQ(decodePositionMs.load(), 9000);
    pluginRecord.stop();
    host.pumpMessages();
    // One refresh for the link the seek landed in, one for the link after it.
    EXPECT_EQ(host.countMessages(WM_USER, 0, kTitleRefreshParam), 2);
}

TEST_F(Seeking, SeekWhileDrainingRestartsDecodingAtTheNewPosition) {
    const StreamFacts facts = streamFacts(fixturePath("mono.ogg"));
    host.holdPlaying = true;
    ASSERT_EQ(playFixture("mono.ogg"), 0);
    ASSERT_TRUE(host.waitFor([&] { return host.emptyWrites() == 1 && host.isPlayingPolls() > 0; }));
    EXPECT_EQ(host.writtenBytes(), facts.frames * 2);

    pluginRecord.setOutputTime(1000);
    ASSERT_TRUE(host.waitFor([&] { return host.emptyWrites() == 2; }));
    EXPECT_EQ(host.flushes(), std::vector<int>{1000});
    EXPECT_EQ(framesAfterFlush(host.events(), 2), facts.frames - 44100);
    EXPECT_EQ(decodePositionMs.load(), 1000 + msOf(facts.frames - 44100, 44100));

    host.pumpMessages();
    EXPECT_EQ(host.countMessages(kMsgEndOfStream, 0, 0), 0);
    host.holdPlaying = false;
    ASSERT_TRUE(waitForEndMessage());
    pluginRecord.stop();
    host.pumpMessages();
    EXPECT_EQ(host.countMessages(kMsgEndOfStream, 0, 0), 1);
}

}  // namespace
}  // namespace fakehost
