#include "net/ResolverTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using Answer = ResolverTable::Answer;

std::string hostName(int i) { return "host" + std::to_string(i) + ".test"; }

// Stands in for the worker: answers every pending entry with an address made from its name.
uint32_t addressFor(const char* name) {
    uint32_t hash = 2166136261u;
    for (; *name != 0; ++name) hash = (hash ^ static_cast<uint8_t>(*name)) * 16777619u;
    return hash == kNoAddress ? 1 : hash;
}

void answerAll(ResolverTable& table) {
    for (int i = 0; i < table.entryCount(); ++i) {
        if (table.isPending(i)) table.resolve(i, addressFor(table.nameAt(i)));
    }
}

// Fills every entry of a default table with hostName(i), created at `times(i)` and resolved.
template <typename Times>
void fillResolved(ResolverTable& table, Times times) {
    uint32_t address = 0;
    for (int i = 0; i < ResolverTable::kDefaultEntries; ++i) {
        ASSERT_EQ(table.lookup(hostName(i).c_str(), times(i), address), Answer::Pending);
    }
    answerAll(table);
}

TEST(ResolverTable, NameInAnyLetterCaseHitsTheSameEntry) {
    ResolverTable table;
    uint32_t address = 0;
    ASSERT_EQ(table.lookup("Radio.Example.ORG", 100, address), Answer::Pending);
    ASSERT_TRUE(table.isPending(0));
    EXPECT_STREQ(table.nameAt(0), "Radio.Example.ORG");
    table.resolve(0, 0x0100007Fu);

    EXPECT_EQ(table.lookup("radio.example.org", 101, address), Answer::Resolved);
    EXPECT_EQ(address, 0x0100007Fu);
    EXPECT_EQ(table.lookup("RADIO.EXAMPLE.ORG", 102, address), Answer::Resolved);
    EXPECT_STREQ(table.nameAt(1), "");
    EXPECT_EQ(table.lookup("radio.example.or", 103, address), Answer::Pending);
    EXPECT_STREQ(table.nameAt(1), "radio.example.or");
}

TEST(ResolverTable, PollingAPendingNameNeverMakesASecondEntry) {
    ResolverTable table;
    uint32_t address = 0;
    for (int32_t now = 1; now <= 20; ++now) {
        ASSERT_EQ(table.lookup("slow.test", now, address), Answer::Pending);
    }
    for (int i = 1; i < table.entryCount(); ++i) {
        EXPECT_FALSE(table.isPending(i)) << "entry " << i;
        EXPECT_STREQ(table.nameAt(i), "") << "entry " << i;
    }
}

TEST(ResolverTable, FailedLookupIsRememberedAsFailed) {
    ResolverTable table;
    uint32_t address = 1234;
    ASSERT_EQ(table.lookup("nowhere.test", 10, address), Answer::Pending);
    table.resolve(0, kNoAddress);
    EXPECT_FALSE(table.isPending(0));
    EXPECT_EQ(table.lookup("nowhere.test", 11, address), Answer::Failed);
    EXPECT_EQ(table.lookup("NOWHERE.test", 12, address), Answer::Failed);
    EXPECT_EQ(address, 1234u);
    // An answer for an entry that is not pending changes nothing.
    table.resolve(0, 0x0100007Fu);
    EXPECT_EQ(table.lookup("nowhere.test", 13, address), Answer::Failed);
}

TEST(ResolverTable, LeastRecentlyUsedResolvedEntryIsReplaced) {
    ResolverTable table;
    // Entry i was last used at 1000 - i, so the last entry is the oldest; a hit refreshes it.
    fillResolved(table, [](int i) { return 1000 - i; });
    uint32_t address = 0;
    ASSERT_EQ(table.lookup(hostName(63).c_str(), 2000, address), Answer::Resolved);

    ASSERT_EQ(table.lookup("new.test", 2001, address), Answer::Pending);
    EXPECT_STREQ(table.nameAt(62), "new.test");
    EXPECT_TRUE(table.isPending(62));
    EXPECT_STREQ(table.nameAt(63), hostName(63).c_str());
    // The replaced name is gone: asking for it again takes another entry.
    EXPECT_EQ(table.lookup(hostName(62).c_str(), 2002, address), Answer::Pending);
    EXPECT_STREQ(table.nameAt(61), hostName(62).c_str());
}

TEST(ResolverTable, LowerIndexWinsBetweenEquallyOldEntries) {
    ResolverTable table;
    fillResolved(table, [](int) { return 500; });
    uint32_t address = 0;
    ASSERT_EQ(table.lookup(hostName(0).c_str(), 600, address), Answer::Resolved);
    ASSERT_EQ(table.lookup("first.test", 601, address), Answer::Pending);
    EXPECT_STREQ(table.nameAt(1), "first.test");
    ASSERT_EQ(table.lookup("second.test", 602, address), Answer::Pending);
    EXPECT_STREQ(table.nameAt(2), "second.test");
}

TEST(ResolverTable, PendingEntriesAreNeverTaken) {
    ResolverTable table;
    uint32_t address = 0;
    for (int i = 0; i < table.entryCount(); ++i) {
        ASSERT_EQ(table.lookup(hostName(i).c_str(), 10, address), Answer::Pending);
    }
    EXPECT_EQ(table.lookup("one.more.test", 11, address), Answer::Failed);
    for (int i = 0; i < table.entryCount(); ++i) EXPECT_STREQ(table.nameAt(i), hostName(i).c_str());

    // Once one entry is answered, that one, the newest of all, is the only entry to take.
    table.resolve(40, 0x0200007Fu);
    ASSERT_EQ(table.lookup(hostName(40).c_str(), 50, address), Answer::Resolved);
    EXPECT_EQ(table.lookup("one.more.test", 51, address), Answer::Pending);
    EXPECT_STREQ(table.nameAt(40), "one.more.test");
}

TEST(ResolverTable, NamesOutsideOneTo255CharactersFail) {
    ResolverTable table(4);
    uint32_t address = 0;
    EXPECT_EQ(table.lookup(nullptr, 1, address), Answer::Failed);
    EXPECT_EQ(table.lookup("", 1, address), Answer::Failed);
    const std::string longest(ResolverTable::kMaxNameLength, 'a');
    EXPECT_EQ(table.lookup((longest + "b").c_str(), 1, address), Answer::Failed);
    EXPECT_FALSE(table.isPending(0));
    ASSERT_EQ(table.lookup(longest.c_str(), 1, address), Answer::Pending);
    EXPECT_EQ(table.nameAt(0), longest);
}

TEST(ResolverTable, IndexesOutsideTheTableAreHarmless) {
    ResolverTable table(0);
    EXPECT_EQ(table.entryCount(), 1);
    EXPECT_FALSE(table.isPending(-1));
    EXPECT_FALSE(table.isPending(1));
    EXPECT_STREQ(table.nameAt(5), "");
    table.resolve(7, 1);
}

TEST(ResolverTable, WorkerOnAnotherThreadAnswersEachNameWithItsOwnAddress) {
    // A small table that is reused all the time, so entries change hands between the two sides
    // while the worker scans them.
    ResolverTable table(4);
    struct Worker {
        ResolverTable& table;
        std::atomic<bool> stop{false};
        std::thread thread{[this] {
            while (!stop.load()) {
                answerAll(table);
                std::this_thread::yield();
            }
        }};
        // Joined on every way out of the test, a failed assertion included.
        ~Worker() {
            stop.store(true);
            thread.join();
        }
    } worker{table};

    int32_t now = 1;
    for (int i = 0; i < 300; ++i) {
        const std::string name = hostName(i);
        uint32_t address = 0;
        Answer answer = Answer::Pending;
        for (int poll = 0; poll < 10'000'000 && answer == Answer::Pending; ++poll) {
            answer = table.lookup(name.c_str(), ++now, address);
            if (answer == Answer::Pending) std::this_thread::yield();
        }
        ASSERT_EQ(answer, Answer::Resolved) << name;
        ASSERT_EQ(address, addressFor(name.c_str())) << name;
    }
}

}  // namespace
