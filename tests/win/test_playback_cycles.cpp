// Many play/stop cycles with the stop arriving at every kind of moment: before the first block,
// while the thread waits for room, while it decodes, while it waits for the output to play out,
// and after the end. None may leave a thread, a source or a handle behind.
#include <windows.h>

#include <gtest/gtest.h>

#include <random>

#include "plugin/Playback.h"
#include "tests/win/FakeHost.h"

namespace fakehost {
namespace {

enum class StopMoment { AtOnce, WhileWaitingForRoom, WhileDecoding, WhileDraining, AfterTheEnd };

class PlaybackCycles : public PlaybackTest {
protected:
    void cycle(const char* fixture, StopMoment moment, int writes, int seekMs) {
        if (moment == StopMoment::WhileWaitingForRoom) host.closeGateAfterWrites = writes;
        if (moment == StopMoment::WhileDraining) host.holdPlaying = true;
        ASSERT_EQ(playFixture(fixture), 0);
        if (seekMs >= 0) pluginRecord.setOutputTime(seekMs);

        auto ended = [&] { return host.countMessages(kMsgEndOfStream, 0, 0) > 0; };
        bool reached = true;
        switch (moment) {
            case StopMoment::AtOnce:
                break;
            case StopMoment::WhileWaitingForRoom:
                reached = host.waitFor([&] { return host.canWritePollsWhileClosed() > 0 || ended(); });
                break;
            case StopMoment::WhileDecoding:
                reached = host.waitFor([&] { return host.dataWrites() >= writes || ended(); });
                break;
            case StopMoment::WhileDraining:
                // A chained file may be held before a link with another format instead.
                reached = host.waitFor([&] { return host.emptyWrites() > 0 || host.isPlayingPolls() > 0; });
                break;
            case StopMoment::AfterTheEnd:
                reached = host.waitFor(ended);
                break;
        }
        ASSERT_TRUE(reached);
        pluginRecord.stop();
        ASSERT_EQ(decodeThread, nullptr);
        ASSERT_EQ(currentSource.load(), nullptr);
        host.reset();
    }
};

TEST_F(PlaybackCycles, TwoHundredPlayStopCyclesLeaveNoThreadOrHandleBehind) {
    const char* const fixtures[] = {"mono.ogg", "stereo44.ogg", "chained.ogg", "demo.ogg"};
    // The first playbacks may make the system set up things it keeps for the process.
    for (int i = 0; i < 2; ++i) {
        ASSERT_NO_FATAL_FAILURE(cycle("chained.ogg", StopMoment::AfterTheEnd, 0, -1));
    }
    const int threadsBefore = processThreadCount();
    const DWORD handlesBefore = processHandleCount();
    ASSERT_GT(threadsBefore, 0);

    std::mt19937 random(20240611u);
    for (int i = 0; i < 200; ++i) {
        const char* fixture = fixtures[random() % 4];
        const auto moment = static_cast<StopMoment>(random() % 5);
        const int writes = 1 + static_cast<int>(random() % 150);
        const int seekMs = random() % 3 == 0 ? static_cast<int>(random() % 9000) : -1;
        SCOPED_TRACE(testing::Message() << "cycle " << i << ": " << fixture << ", moment " << static_cast<int>(moment)
                                        << ", writes " << writes << ", seek " << seekMs);
        ASSERT_NO_FATAL_FAILURE(cycle(fixture, moment, writes, seekMs));
    }

    // A thread that has ended may take a moment to leave the snapshot.
    host.waitFor([&] { return processThreadCount() <= threadsBefore; });
    EXPECT_EQ(processThreadCount(), threadsBefore);
    // A little slack for handles the system keeps for its own purposes.
    EXPECT_LE(processHandleCount(), handlesBefore + 8);
}

}  // namespace
}  // namespace fakehost
