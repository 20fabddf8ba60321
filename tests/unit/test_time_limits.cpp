#include "net/TimeLimits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Clock values just before the 32-bit millisecond count wraps, and at ordinary values: every
// rule must hold the same on both sides of the wrap.
const uint32_t kStarts[] = {0u, 123456u, 0xFFFFFFFFu - 500u, 0xFFFFFFFFu};

TEST(Deadline, ExpiresAtItsLimitAndNotBefore) {
    for (const uint32_t start : kStarts) {
        Deadline deadline;
        EXPECT_FALSE(deadline.expired(start));
        deadline.start(start, 2000);
        EXPECT_TRUE(deadline.running());
        EXPECT_FALSE(deadline.expired(start));
        EXPECT_FALSE(deadline.expired(start + 1999u));
        EXPECT_TRUE(deadline.expired(start + 2000u));
        EXPECT_TRUE(deadline.expired(start + 50000u));
    }
}

TEST(Deadline, IsNotMovedByActivity) {
    // A server that sends a header byte every 100 ms still meets the limit: nothing that
    // happens in between restarts it.
    Deadline deadline;
    deadline.start(1000, 500);
    uint32_t now = 1000;
    for (int step = 0; step < 4; ++step) {
        now += 100;
        EXPECT_FALSE(deadline.expired(now));
    }
    EXPECT_TRUE(deadline.expired(now + 100));
}

TEST(Deadline, StoppedNeverExpires) {
    Deadline deadline;
    deadline.start(0, 10);
    deadline.stop();
    EXPECT_FALSE(deadline.expired(1000000));
    deadline.start(2000000, 10);
    EXPECT_TRUE(deadline.expired(2000010));
}

TEST(StallWatch, RunsFromTheLastProgress) {
    for (const uint32_t start : kStarts) {
        StallWatch watch;
        EXPECT_FALSE(watch.expired(start + 100000u));
        watch.start(start, 1000);
        EXPECT_FALSE(watch.expired(start + 999u));
        // Progress every 900 ms keeps it from ever expiring.
        uint32_t now = start;
        for (int step = 0; step < 20; ++step) {
            now += 900u;
            EXPECT_FALSE(watch.expired(now));
            watch.progress(now);
        }
        EXPECT_FALSE(watch.expired(now + 999u));
        EXPECT_TRUE(watch.expired(now + 1000u));
        watch.stop();
        EXPECT_FALSE(watch.expired(now + 5000u));
    }
}

TEST(ReconnectPause, DoublesFromOneSecondUpToEight) {
    const std::vector<uint32_t> expected = {0, 1000, 2000, 4000, 8000, 8000, 8000};
    for (size_t n = 0; n < expected.size(); ++n) {
        EXPECT_EQ(reconnectPauseMs(static_cast<int32_t>(n + 1)), expected[n]) << "try " << n + 1;
    }
    EXPECT_EQ(reconnectPauseMs(999), 8000u);
    EXPECT_EQ(reconnectPauseMs(0), 0u);
}

// The tries and pauses a plan gives for one drop, until it gives up or `reconnectAt` succeeds.
struct DropResult {
    std::vector<int32_t> tries;
    std::vector<uint32_t> pauses;
};

DropResult runDrop(ReconnectPlan& plan, int64_t positionMs, int reconnectAt) {
    DropResult result;
    if (!plan.dropped(positionMs)) return result;
    while (plan.nextTry()) {
        result.tries.push_back(plan.tryNumber());
        result.pauses.push_back(plan.pauseBeforeTryMs());
        if (static_cast<int>(result.tries.size()) == reconnectAt) {
            plan.reconnected(positionMs);
            break;
        }
    }
    return result;
}

TEST(ReconnectPlan, CountsTriesUpToRetriesWithGrowingPauses) {
    ReconnectPlan plan(5);
    const DropResult drop = runDrop(plan, 10000, -1);
    EXPECT_EQ(drop.tries, (std::vector<int32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(drop.pauses, (std::vector<uint32_t>{0, 1000, 2000, 4000, 8000}));
    EXPECT_EQ(plan.tries(), 5);
    EXPECT_FALSE(plan.nextTry());
}

TEST(ReconnectPlan, NoRetriesMeansNoTry) {
    ReconnectPlan plan(0);
    EXPECT_FALSE(plan.dropped(5000));
    EXPECT_FALSE(plan.nextTry());
    ReconnectPlan negative(-3);
    EXPECT_FALSE(negative.dropped(0));
}

TEST(ReconnectPlan, TriesAddUpOverDropsThatComeSoonAfterAReconnection) {
    // Each reconnection plays only a little before the next drop: the count goes on, so such a
    // stream ends after "retries" tries in all.
    ReconnectPlan plan(3);
    EXPECT_EQ(runDrop(plan, 5000, 2).tries, (std::vector<int32_t>{1, 2}));
    const DropResult second = runDrop(plan, 5000 + ReconnectPlan::kSettledAudioMs - 1, -1);
    EXPECT_EQ(second.tries, (std::vector<int32_t>{3}));
    // The pause grows anew within each drop.
    EXPECT_EQ(second.pauses, (std::vector<uint32_t>{0}));
    EXPECT_FALSE(plan.nextTry());
}

TEST(ReconnectPlan, ASettledReconnectionGivesEveryTryBack) {
    // A radio that drops once an hour, with two tries: it never runs out of them.
    ReconnectPlan plan(2);
    int64_t position = 0;
    for (int hour = 0; hour < 24; ++hour) {
        position += 3600 * 1000;
        const DropResult drop = runDrop(plan, position, 2);
        ASSERT_EQ(drop.tries, (std::vector<int32_t>{1, 2})) << "hour " << hour;
    }
    // The first drop owes nothing back: no reconnection came before it.
    ReconnectPlan fresh(1);
    EXPECT_EQ(runDrop(fresh, 10 * ReconnectPlan::kSettledAudioMs, -1).tries, (std::vector<int32_t>{1}));
    EXPECT_FALSE(fresh.dropped(20 * ReconnectPlan::kSettledAudioMs));
}

}  // namespace
