// The entry points the player calls to start, stop and steer playback, driven from the test thread
// as the player drives them from its user-interface thread.
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

#include "plugin/Playback.h"
#include "settings/Settings.h"
#include "source/Source.h"
#include "tests/win/FakeHost.h"

namespace fakehost {
namespace {

// One name offered to handlesFile, with the answer expected back: 1 when the plugin claims the
// name, 0 when it does not.
struct NameCase {
    const char* name;
    int handled;
};

// Quoting the name in failure output keeps the empty-name case visible as "" rather than as
// nothing at all.
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << '"' << c.name << '"';
}

class HandlesFile : public ::testing::TestWithParam<NameCase> {};

// The cases pin down the rule: ".ogg" in any letter case must end the whole name, so a bare ".ogg"
// is claimed while "song.ogg.mp3", a folder called "albums.ogg" and a URL with "?id=3" after the
// extension are not, and http URLs follow the same test.
TEST_P(HandlesFile, AcceptsOnlyAFinalOggExtension) {
    EXPECT_EQ(pluginRecord.handlesFile(GetParam().name), GetParam().handled) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, HandlesFile,
    ::testing::Values(NameCase{"C:\\music\\song.ogg", 1}, NameCase{"SONG.OGG", 1}, NameCase{"song.oGg", 1},
                      NameCase{"C:\\music\\a.b.ogg", 1}, NameCase{".ogg", 1}, NameCase{"song.ogg.mp3", 0},
                      NameCase{"song.oggx", 0}, NameCase{"song.og", 0}, NameCase{"song.", 0},
                      NameCase{"no extension at all", 0}, NameCase{"C:\\albums.ogg\\track", 0}, NameCase{"", 0},
                      NameCase{"http://radio.example/live.ogg", 1}, NameCase{"HTTP://radio.example/live.OGG", 1},
                      NameCase{"http://radio.example/live", 0}, NameCase{"http://radio.example/live.ogg?id=3", 0}));

// The path a name that surely does not exist would have among the fixtures.
std::string missingFile() {
    // Used wherever a test needs a path that opens nothing, so that the failure comes from the
    // file's absence and not from its contents.
    return fixturePath("no-such-file.ogg");
}

// A null fixture selects missingFile(), so one parameterised test covers both a file that is
// absent and files that exist but are not playable Ogg.
struct UnplayableCase {
    const char* fixture;  // null: a file that does not exist
};

void PrintTo(const UnplayableCase& c, std::ostream* os) {
    *os << (c.fixture ? c.fixture : "a missing file");
}

class PlayUnplayable : public PlaybackTest, public ::testing::WithParamInterface<UnplayableCase> {};

// A return of -1 means play gave up before starting anything: no decode thread, no current source,
// no open on the output, and a length of 0 afterwards.
TEST_P(PlayUnplayable, ReturnsMinusOneAndStartsNothing) {
    const std::string path = GetParam().fixture ? fixturePath(GetParam().fixture) : missingFile();
    if (GetParam().fixture) {
        // Without this check a fixture missing from the tree would fail to open and pass the test
        // for the wrong reason.
        ASSERT_NE(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES) << "missing fixture " << path;
    }
    EXPECT_EQ(pluginRecord.play(path.c_str()), -1);
    EXPECT_EQ(decodeThread, nullptr);
    EXPECT_EQ(currentSource.load(), nullptr);
    EXPECT_TRUE(host.opens().empty());
    EXPECT_EQ(pluginRecord.getLength(), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, PlayUnplayable,
                         ::testing::Values(UnplayableCase{nullptr}, UnplayableCase{"notogg.ogg"},
                                           UnplayableCase{"empty.ogg"}, UnplayableCase{"cutheaders.ogg"}));

using PlayControl = PlaybackTest;

// Here play returns 1 after exactly one open on the output, starts no thread and keeps no source,
// and neither Close nor VisInit reaches the output.
TEST_F(PlayControl, OutputThatCannotOpenGivesOneAndReleasesTheFile) {
    // A copy of its own, which no other test program running at the same time holds open.
    char directory[MAX_PATH];
    char copy[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, directory), 0u);
    // With 0 as the unique number, GetTempFileNameA creates an empty file under a fresh name;
    // CopyFileA, told not to fail on an existing target, then fills it.
    ASSERT_NE(GetTempFileNameA(directory, "cvt", 0, copy), 0u);
    ASSERT_TRUE(CopyFileA(fixturePath("stereo44.ogg").c_str(), copy, FALSE));

    host.openLatencyMs = -1;
    EXPECT_EQ(pluginRecord.play(copy), 1);
    EXPECT_EQ(decodeThread, nullptr);
    EXPECT_EQ(currentSource.load(), nullptr);
    ASSERT_EQ(host.opens().size(), 1u);
    EXPECT_EQ(host.count(Call::Close), 0);
    EXPECT_EQ(host.count(Call::VisInit), 0);

    // Nobody may still hold the file: an open that shares nothing succeeds.
    HANDLE exclusive = CreateFileA(copy, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // A share mode of 0 makes CreateFileA fail while any other handle to the file is open, so
    // success shows that play let go of its source.
    EXPECT_NE(exclusive, INVALID_HANDLE_VALUE);
    if (exclusive != INVALID_HANDLE_VALUE) CloseHandle(exclusive);
    DeleteFileA(copy);
}

// With the fake output's gate shut, the length and the seekable flag are read while playback is
// still under way; the trunc matches getLength's whole milliseconds, here exactly 10000.
TEST_F(PlayControl, LengthIsKnownWhenPlayReturnsForALocalFile) {
    const StreamFacts facts = streamFacts(fixturePath("stereo44.ogg"));
    ASSERT_TRUE(facts.opened);
    host.gateOpen = false;
    ASSERT_EQ(playFixture("stereo44.ogg"), 0);
    EXPECT_NE(decodeThread, nullptr);
    EXPECT_EQ(pluginRecord.getLength(), static_cast<int>(std::trunc(facts.seconds * 1000.0)));
    EXPECT_EQ(pluginRecord.getLength(), 10000);
    EXPECT_EQ(pluginRecord.seekable, 1);
}

// For a URL, play returns 0 and starts the thread before any connection is tried; the failed
// connection then arrives as the end message, with no output opened and no output-failed command,
// and seekable simply mirrors settingHttpSeek.
TEST_F(PlayControl, UrlPlayStartsTheThreadWhichReportsAFailedOpenAsTheEnd) {
    for (int seekable : {0, 1}) {
        settingHttpSeek.set(seekable);
        // Nothing listens on the discard port of this machine.
        EXPECT_EQ(pluginRecord.play("http://127.0.0.1:9/stream.ogg"), 0);
        EXPECT_NE(decodeThread, nullptr);
        EXPECT_EQ(pluginRecord.seekable, seekable);
        ASSERT_TRUE(waitForEndMessage());
        pluginRecord.stop();
        EXPECT_TRUE(host.opens().empty());
        EXPECT_EQ(host.countMessages(WM_COMMAND, kCmdOutputFailed, 0), 0);
        // The host's record is cleared so that the second pass counts only its own opens and
        // messages.
        host.reset();
    }
}

// A raw setting value and the Windows thread priority the decode thread must get for it.
struct PriorityCase {
    int setting;
    int priority;
};

void PrintTo(const PriorityCase& c, std::ostream* os) {
    *os << "priority setting " << c.setting;
}

class ThreadPriority : public PlaybackTest, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(ThreadPriority, FollowsTheSetting) {
    settingPriority.set(GetParam().setting);
    host.gateOpen = false;
    ASSERT_EQ(playFixture("mono.ogg"), 0);
    // The priority is read from the live decode thread, so it checks what play actually applied,
    // not what it stored.
    EXPECT_EQ(GetThreadPriority(decodeThread), GetParam().priority);
}

// Values from outside the dialog's range, as an edited registry could hold them, are held to the
// nearest end of the table.
INSTANTIATE_TEST_SUITE_P(
    Table, ThreadPriority,
    ::testing::Values(PriorityCase{0, THREAD_PRIORITY_IDLE}, PriorityCase{1, THREAD_PRIORITY_LOWEST},
                      PriorityCase{2, THREAD_PRIORITY_BELOW_NORMAL}, PriorityCase{3, THREAD_PRIORITY_NORMAL},
                      PriorityCase{4, THREAD_PRIORITY_ABOVE_NORMAL}, PriorityCase{5, THREAD_PRIORITY_HIGHEST},
                      PriorityCase{6, THREAD_PRIORITY_TIME_CRITICAL}, PriorityCase{-1, THREAD_PRIORITY_IDLE},
                      PriorityCase{9, THREAD_PRIORITY_TIME_CRITICAL}));

TEST_F(PlayControl, StopEndsTheThreadAndClosesTheOutput) {
    // The fake output takes ten writes and then shuts its gate; waiting for a canWrite poll made
    // while it is shut proves the thread is parked waiting for room when stop arrives.
    host.closeGateAfterWrites = 10;
    ASSERT_EQ(playFixture("stereo44.ogg"), 0);
    ASSERT_TRUE(host.waitFor([&] { return host.canWritePollsWhileClosed() > 0; }));

    // stop clears decodeThread, so the test takes its own handle, with just the right to wait, to
    // see afterwards whether the thread has ended.
    HANDLE thread = nullptr;
    ASSERT_TRUE(
        DuplicateHandle(GetCurrentProcess(), decodeThread, GetCurrentProcess(), &thread, SYNCHRONIZE, FALSE, 0));
    EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    const int threadsWhilePlaying = processThreadCount();

    pluginRecord.stop();
    EXPECT_EQ(decodeThread, nullptr);
    // The thread is already signalled the moment stop returns, so stop waits for it to finish
    // rather than only asking it to.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    CloseHandle(thread);
    // A thread that has ended may take a moment to leave the snapshot.
    host.waitFor([&] { return processThreadCount() < threadsWhilePlaying; });
    // Exactly one thread fewer: stop ended the decode thread and left no other behind.
    EXPECT_EQ(processThreadCount(), threadsWhilePlaying - 1);
    EXPECT_EQ(currentSource.load(), nullptr);
    EXPECT_EQ(host.count(Call::Close), 1);
    EXPECT_EQ(host.count(Call::VisDeinit), 1);
    // Still ten writes: nothing was written between the shut gate and the stop.
    EXPECT_EQ(host.dataWrites(), 10);

    // A stopped playback tells the player nothing.
    host.pumpMessages();
    // Pumping first delivers anything the thread posted, so an end-of-stream message sent during
    // stop would be counted here.
    EXPECT_EQ(host.countMessages(kMsgEndOfStream, 0, 0), 0);

    // A second stop has nothing left to close.
    pluginRecord.stop();
    EXPECT_EQ(host.count(Call::Close), 1);
}

// Repeated calls in the same direction are dropped: the output's pause call sees only 1, then 0.
TEST_F(PlayControl, PauseAndUnpauseEachReachTheOutputOnce) {
    host.gateOpen = false;
    ASSERT_EQ(playFixture("mono.ogg"), 0);

    pluginRecord.pause();
    pluginRecord.pause();
    EXPECT_EQ(pluginRecord.isPaused(), 1);
    pluginRecord.unpause();
    pluginRecord.unpause();
    EXPECT_EQ(pluginRecord.isPaused(), 0);

    std::vector<int> pauseCalls;
    for (const Event& event : host.events()) {
        if (event.call == Call::Pause) pauseCalls.push_back(event.value);
    }
    EXPECT_EQ(pauseCalls, (std::vector<int>{1, 0}));
}

TEST_F(PlayControl, UnpauseWithoutPauseMakesNoCall) {
    pluginRecord.unpause();
    EXPECT_EQ(host.count(Call::Pause), 0);
    EXPECT_EQ(pluginRecord.isPaused(), 0);
}

// A pan set with nothing playing reaches the output at once and is replayed after the next open;
// the volume of 200 is not, and the output instead receives -666 right after Open.
TEST_F(PlayControl, PanSetBeforePlayIsAppliedWhenTheOutputOpensButVolumeIsNot) {
    pluginRecord.setPan(-40);
    pluginRecord.setVolume(200);
    ASSERT_EQ(host.count(Call::SetPan), 1);
    host.reset();

    host.gateOpen = false;
    ASSERT_EQ(playFixture("mono.ogg"), 0);
    const std::vector<Event> events = host.events();
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events[0].call, Call::Open);
    EXPECT_EQ(events[1].call, Call::SetVolume);
    EXPECT_EQ(events[1].value, -666);
    EXPECT_EQ(events[2].call, Call::SetPan);
    EXPECT_EQ(events[2].value, -40);
    EXPECT_EQ(events[3].call, Call::VisInit);
    EXPECT_EQ(events[4].call, Call::Vis2SetInfo);
    EXPECT_EQ(host.count(Call::SetVolume), 1);
    EXPECT_EQ(host.visInits(), (std::vector<std::pair<int, int>>{{250, 44100}}));
    EXPECT_EQ(host.vis2Infos(), (std::vector<std::pair<int, int>>{{44100, 1}}));
}

// With nothing playing, a seek only stores its target; play resets pendingSeekMs to -1, so
// playback starts at the beginning without a flush and the whole stream, frames times 2 bytes, is
// written.
TEST_F(PlayControl, SeekWhileNothingPlaysIsOnlyStoredAndPlayForgetsIt) {
    pluginRecord.setOutputTime(3000);
    EXPECT_EQ(pendingSeekMs.load(), 3000);
    EXPECT_EQ(host.count(Call::Flush), 0);

    const StreamFacts facts = streamFacts(fixturePath("mono.ogg"));
    ASSERT_EQ(playFixture("mono.ogg"), 0);
    EXPECT_EQ(pendingSeekMs.load(), -1);
    ASSERT_TRUE(waitForEndMessage());
    EXPECT_TRUE(host.flushes().empty());
    EXPECT_EQ(host.writtenBytes(), facts.frames * 2);
}

TEST_F(PlayControl, OutputTimeIsDecodePositionPlusPlayedMinusWritten) {
    const int blocks = 10;
    host.closeGateAfterWrites = blocks;
    ASSERT_EQ(playFixture("stereo44.ogg"), 0);
    ASSERT_TRUE(host.waitFor([&] { return host.canWritePollsWhileClosed() > 0; }));

    // 5,760 frames at 44,100 Hz end at 130.6 ms.
    EXPECT_EQ(decodePositionMs.load(), 131);
    host.outputTimeMs = 150;
    host.writtenTimeMs = 400;
    // The sum can go below zero: 131 + 150 - 400 gives -119, and getOutputTime passes that on
    // without clamping.
    EXPECT_EQ(pluginRecord.getOutputTime(), 131 + 150 - 400);

    // The written time is asked first, so that audio written in between cannot make the
    // position run ahead.
    std::vector<Call> asked;
    for (const Event& event : host.events()) {
        if (event.call == Call::GetOutputTime || event.call == Call::GetWrittenTime) asked.push_back(event.call);
    }
    EXPECT_EQ(asked, (std::vector<Call>{Call::GetWrittenTime, Call::GetOutputTime}));
}

using FileInfo = PlaybackTest;

// The title is the file's name without its folder or its ".ogg", and the length is the stream's
// seconds truncated to whole milliseconds.
TEST_F(FileInfo, TitleIsTheFileNameAndLengthIsInMilliseconds) {
    const StreamFacts facts = streamFacts(fixturePath("stereo44.ogg"));
    char title[512] = "unchanged";
    int length = 0;
    pluginRecord.getFileInfo(fixturePath("stereo44.ogg").c_str(), title, &length);
    EXPECT_STREQ(title, "stereo44");
    EXPECT_EQ(length, static_cast<int>(std::trunc(facts.seconds * 1000.0)));
}

// For a file that cannot be opened the title buffer is emptied, not left as it was, and the length
// is -1.
TEST_F(FileInfo, MissingFileHasAnEmptyTitleAndNoLength) {
    char title[512] = "unchanged";
    int length = 0;
    pluginRecord.getFileInfo(missingFile().c_str(), title, &length);
    EXPECT_STREQ(title, "");
    EXPECT_EQ(length, -1);
}

// Both a null and an empty name stand for the item now playing, so they answer for mono.ogg.
TEST_F(FileInfo, NoNameMeansThePlayingItem) {
    const StreamFacts mono = streamFacts(fixturePath("mono.ogg"));
    const StreamFacts stereo = streamFacts(fixturePath("stereo44.ogg"));
    host.gateOpen = false;
    ASSERT_EQ(playFixture("mono.ogg"), 0);

    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        char title[512] = "unchanged";
        int length = 0;
        pluginRecord.getFileInfo(name, title, &length);
        EXPECT_STREQ(title, "mono");
        EXPECT_EQ(length, static_cast<int>(std::trunc(mono.seconds * 1000.0)));
    }

    // Another item of the playlist is still answered for itself.
    char title[512] = "unchanged";
    int length = 0;
    pluginRecord.getFileInfo(fixturePath("stereo44.ogg").c_str(), title, &length);
    EXPECT_STREQ(title, "stereo44");
    EXPECT_EQ(length, static_cast<int>(std::trunc(stereo.seconds * 1000.0)));
}

}  // namespace
}  // namespace fakehost
