// The ReplayGain scanner in-process: its peaks against the decoder's own float samples, 7- and
// 8-channel streams against a meter given the channels' positions by hand, several workers
// against one, a cancel that ends a long scan at once, and the progress window's Cancel.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <commctrl.h>
#include <vorbis/vorbisfile.h>

#include "dialogs/ReplayGainDialogs.h"
#include "rgscan/ReplayGainScan.h"
#include "tests/win/FakeHost.h"

namespace {

using fakehost::fixturePath;

std::u16string wideName(const std::string& path) {
    return std::u16string(path.begin(), path.end());
}

struct Decoded {
    double peak = 0.0;
    double loudness = 0.0;
};

// Decodes a one-link file with vorbisfile directly and feeds a meter of the weights given.
Decoded decodeWith(const std::string& path, const std::vector<ChannelWeight>& weights) {
    Decoded result;
    OggVorbis_File file{};
    if (ov_fopen(path.c_str(), &file) != 0) return result;
    LoudnessMeter meter(weights, ov_info(&file, -1)->rate);
    for (;;) {
        float** pcm = nullptr;
        const long n = ov_read_float(&file, &pcm, 1000, nullptr);
        if (n <= 0) break;
        for (size_t c = 0; c < weights.size(); ++c) {
            for (long i = 0; i < n; ++i) result.peak = std::max(result.peak, static_cast<double>(std::fabs(pcm[c][i])));
        }
        meter.add(pcm, n);
    }
    ov_clear(&file);
    result.loudness = meter.loudness();
    return result;
}

FileScan measured(const char* name) {
    FileScan file;
    file.name = wideName(fixturePath(name));
    measureFile(file, nullptr, nullptr);
    return file;
}

TEST(ReplayGainScan, PeaksAreTheDecodersLargestSamples) {
    for (const char* name : {"demo.ogg", "mono.ogg", "six.ogg", "rg_loud.ogg", "rate96k.ogg"}) {
        SCOPED_TRACE(name);
        const FileScan file = measured(name);
        ASSERT_TRUE(file.measured()) << file.error;
        ASSERT_EQ(file.tracks.size(), 1u);
        const int channels = file.tracks[0].channels;
        const Decoded reference = decodeWith(fixturePath(name), vorbisChannelWeights(channels));
        EXPECT_NEAR(file.tracks[0].peak, reference.peak, 0.0001);
        EXPECT_DOUBLE_EQ(file.tracks[0].loudness, reference.loudness);
    }
}

// The positions of the 7- and 8-channel layouts, written out here from the layouts themselves:
// front left, centre, front right, side left and right (the surround pair, +1.5 dB), then a rear
// centre or a rear pair (beyond 120 degrees: counted as front) and the low-frequency channel.
TEST(ReplayGainScan, SevenAndEightChannelsWeighTheirSurroundPairOnly) {
    using W = ChannelWeight;
    const struct {
        const char* name;
        std::vector<W> positions;
    } cases[] = {
        {"seven.ogg", {W::Front, W::Front, W::Front, W::Surround, W::Surround, W::Front, W::Unused}},
        {"eight.ogg", {W::Front, W::Front, W::Front, W::Surround, W::Surround, W::Front, W::Front, W::Unused}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FileScan file = measured(c.name);
        ASSERT_TRUE(file.measured()) << file.error;
        EXPECT_DOUBLE_EQ(file.tracks[0].loudness, decodeWith(fixturePath(c.name), c.positions).loudness);
        // Counting every channel alike would give another figure: the weights matter here.
        EXPECT_GT(std::fabs(file.tracks[0].loudness -
                            decodeWith(fixturePath(c.name), std::vector<W>(c.positions.size(), W::Front)).loudness),
                  0.05);
    }
}

std::vector<std::u16string> albumFiles() {
    std::vector<std::u16string> files;
    for (const char* name : {"demo.ogg", "chained.ogg", "mono.ogg", "six.ogg", "rate8k.ogg", "notogg.ogg"}) {
        files.push_back(wideName(fixturePath(name)));
    }
    return files;
}

// A file changed between its scan and the write keeps the change: the values measured belong to
// what it was.
TEST(ReplayGainScan, FileChangedAfterItsScanIsNotWritten) {
    char folder[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, folder), 0u);
    const std::string path = std::string(folder) + "corvalen-rgscan-changed.ogg";
    ASSERT_TRUE(CopyFileA(fixturePath("demo.ogg").c_str(), path.c_str(), FALSE));
    FileScan file;
    file.name = wideName(path);
    measureFile(file, nullptr, nullptr);
    ASSERT_TRUE(file.measured()) << file.error;
    // Another program appends to it.
    const HANDLE handle = CreateFileA(path.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(handle, "more", 4, &written, nullptr));
    CloseHandle(handle);
    EXPECT_EQ(writeReplayGainTags(file, nullptr), "the file changed after the scan");
    // Gone altogether, it is not written either.
    ASSERT_TRUE(DeleteFileA(path.c_str()));
    EXPECT_EQ(writeReplayGainTags(file, nullptr), "the file changed after the scan");
}

TEST(ReplayGainScan, SeveralWorkersGiveWhatOneGives) {
    ReplayGainScanner one(albumFiles(), ReplayGainScanner::Mode::Album);
    ReplayGainScanner four(albumFiles(), ReplayGainScanner::Mode::Album);
    ASSERT_TRUE(one.start(1));
    ASSERT_TRUE(four.start(4));
    one.wait();
    four.wait();
    ASSERT_TRUE(one.finished());
    ASSERT_TRUE(four.finished());
    EXPECT_EQ(four.filesDone(), 6);
    EXPECT_EQ(four.overallPermille(), 1000);
    for (int i = 0; i < one.fileCount(); ++i) {
        const FileScan& a = one.files()[static_cast<size_t>(i)];
        const FileScan& b = four.files()[static_cast<size_t>(i)];
        EXPECT_EQ(a.error, b.error);
        ASSERT_EQ(a.tracks.size(), b.tracks.size());
        for (size_t t = 0; t < a.tracks.size(); ++t) {
            EXPECT_DOUBLE_EQ(a.tracks[t].loudness, b.tracks[t].loudness);
            EXPECT_DOUBLE_EQ(a.tracks[t].peak, b.tracks[t].peak);
        }
    }
    EXPECT_EQ(one.files()[1].tracks.size(), 3u);
    EXPECT_FALSE(one.files()[5].measured());
    EXPECT_TRUE(one.album().measured);
    EXPECT_DOUBLE_EQ(one.album().loudness, four.album().loudness);
    EXPECT_DOUBLE_EQ(one.album().peak, four.album().peak);
}

// A scan of many files, cancelled while it runs: the workers end after the block each decodes
// (how fast is a figure of the benchmark), the files not reached are never started, and no
// album is measured.
TEST(ReplayGainScan, CancelEndsTheScanAtOnce) {
    std::vector<std::u16string> files(40, wideName(fixturePath("rate96k.ogg")));
    ReplayGainScanner scanner(files, ReplayGainScanner::Mode::Album);
    ASSERT_TRUE(scanner.start());
    while (scanner.overallPermille() == 0 && !scanner.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(scanner.finished());
    scanner.cancel();
    scanner.wait();
    EXPECT_TRUE(scanner.finished());
    EXPECT_FALSE(scanner.album().measured);
    EXPECT_LT(scanner.filesDone(), 40);
}

}  // namespace

namespace {

// What the progress window showed when the test's timer found it.
struct ProgressSeen {
    bool found = false;
    int fileRange = 0;
    int allRange = 0;
    bool cancelEnabled = false;
};
ProgressSeen progressSeen;

// The progress window is run in its own loop; a thread timer fires inside it, finds the window
// and clicks Cancel as a user would.
void CALLBACK cancelFromTheWindow(HWND, UINT, UINT_PTR timer, DWORD) {
    const HWND window = FindWindowW(nullptr, L"Scanning ReplayGain");
    if (window == nullptr) return;
    // Seen as a person would see it: on the screen.
    KillTimer(nullptr, timer);
    progressSeen.found = IsWindowVisible(window) != FALSE;
    progressSeen.fileRange = static_cast<int>(SendDlgItemMessageW(window, 1111, PBM_GETRANGE, FALSE, 0));
    progressSeen.allRange = static_cast<int>(SendDlgItemMessageW(window, 1113, PBM_GETRANGE, FALSE, 0));
    progressSeen.cancelEnabled = IsWindowEnabled(GetDlgItem(window, IDCANCEL)) != FALSE;
    PostMessageW(GetDlgItem(window, IDCANCEL), BM_CLICK, 0, 0);
}

TEST(ReplayGainScanWindows, CancelInTheProgressWindowStopsTheScan) {
    std::vector<std::u16string> files(60, wideName(fixturePath("rate96k.ogg")));
    ReplayGainScanner scanner(files, ReplayGainScanner::Mode::Album);
    progressSeen = {};
    const UINT_PTR timer = SetTimer(nullptr, 0, 1, cancelFromTheWindow);
    const bool finished = runScanWithProgress(nullptr, scanner);
    KillTimer(nullptr, timer);
    EXPECT_TRUE(progressSeen.found);
    EXPECT_EQ(progressSeen.fileRange, 1000);
    EXPECT_EQ(progressSeen.allRange, 1000);
    EXPECT_TRUE(progressSeen.cancelEnabled);
    EXPECT_FALSE(finished);
    EXPECT_TRUE(scanner.finished());
    EXPECT_LT(scanner.filesDone(), 60);
    EXPECT_EQ(FindWindowW(nullptr, L"Scanning ReplayGain"), nullptr);
}

}  // namespace

namespace {

bool resultsSeen = false;

void CALLBACK closeTheResults(HWND, UINT, UINT_PTR timer, DWORD) {
    const HWND window = FindWindowW(nullptr, L"ReplayGain scan");
    if (window == nullptr) return;
    KillTimer(nullptr, timer);
    resultsSeen = IsWindowVisible(window) != FALSE;
    PostMessageW(GetDlgItem(window, IDCANCEL), BM_CLICK, 0, 0);
}

TEST(ReplayGainScanWindows, ResultsTableOpensAfterTheScan) {
    resultsSeen = false;
    const UINT_PTR timer = SetTimer(nullptr, 0, 5, closeTheResults);
    scanAlbumAndOfferTags(nullptr, {wideName(fixturePath("demo.ogg"))});
    KillTimer(nullptr, timer);
    EXPECT_TRUE(resultsSeen);
}

}  // namespace
