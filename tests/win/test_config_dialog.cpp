// The configuration dialog in-process: what its fields make of typed text, the paths an open
// dialog hands back, the seeking-info fix over chosen files with a warning per file it could not
// write, and the dialog itself run modally with a timer acting as the user: the preamp acts while
// its slider moves and Cancel puts it back, OK stores, the page last shown comes back, and only
// OK asks the player to refresh the title of a playing item.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "corvalen_version.h"
#include "dialogs/ConfigDialog.h"
#include "plugin/Playback.h"
#include "res/resource.h"
#include "settings/Settings.h"
#include "tests/win/FakeHost.h"

namespace {

using fakehost::fixturePath;
using fakehost::readFileBytes;

TEST(ConfigFields, LabelsForTheSliders) {
    const struct {
        int position;
        const char* text;
    } preamp[] = {
        {0, "-12.0 dB"}, {85, "-3.5 dB"}, {119, "-0.1 dB"}, {120, "+0.0 dB"}, {121, "+0.1 dB"}, {240, "+12.0 dB"},
    };
    for (const auto& c : preamp) EXPECT_EQ(preampText(c.position), c.text) << c.position;
    EXPECT_STREQ(priorityName(0), "idle");
    EXPECT_STREQ(priorityName(3), "normal");
    EXPECT_STREQ(priorityName(6), "time critical");
    EXPECT_STREQ(priorityName(7), "");
    EXPECT_STREQ(priorityName(-1), "");
}

TEST(ConfigFields, TypedNumbersAreReadAsAUserMeantThem) {
    const struct {
        const char16_t* text;
        int32_t bufferBytes;
        int32_t retries;
    } cases[] = {
        {u"64", 65536, 64},
        {u" 12 ", 12288, 12},
        {u"0", 0, 0},
        {u"", 0, 0},
        {u"   ", 0, 0},
        {u"abc", 0, 0},
        {u"-5", 0, 0},
        {u"12x", 0, 0},
        {u"1 2", 0, 0},
        {u"999", 999 * 1024, 999},
        {u"1000", 1000 * 1024, 999},
        // No digit count overflows: the largest buffer the setting allows, the most retries.
        {u"65536", 64 * 1024 * 1024, 999},
        {u"65537", 64 * 1024 * 1024, 999},
        {u"99999999999999999999999999", 64 * 1024 * 1024, 999},
    };
    for (const auto& c : cases) {
        const std::string shown(c.text, c.text + std::char_traits<char16_t>::length(c.text));
        EXPECT_EQ(bufferSizeFromField(c.text), c.bufferBytes) << '"' << shown << '"';
        EXPECT_EQ(retriesFromField(c.text), c.retries) << '"' << shown << '"';
    }
}

TEST(ConfigFields, TimeLimitsAreClampedAndAnEmptyFieldKeepsTheLimit) {
    settingTimeoutStall.set(12);
    const struct {
        const char16_t* text;
        int32_t seconds;
    } cases[] = {
        {u"5", 5}, {u" 30 ", 30}, {u"1", 1}, {u"300", 300},
        // Out of range: the nearest limit the setting allows.
        {u"0", 1}, {u"301", 300}, {u"99999999999999999999", 300},
        // No number: the limit stays as it was.
        {u"", 12}, {u"  ", 12}, {u"-5", 12}, {u"ten", 12},
    };
    for (const auto& c : cases) {
        const std::string shown(c.text, c.text + std::char_traits<char16_t>::length(c.text));
        EXPECT_EQ(timeLimitFromField(c.text, settingTimeoutStall), c.seconds) << '"' << shown << '"';
    }
    settingTimeoutStall.set(settingTimeoutStall.defaultValue());
}

TEST(ConfigFields, PathsFromTheOpenDialog) {
    const struct {
        const char* what;
        std::u16string buffer;  // as the dialog fills it, NULs included
        std::vector<std::u16string> paths;
    } cases[] = {
        {"one file: its full path", std::u16string(u"C:\\music\\a.ogg\0\0", 16), {u"C:\\music\\a.ogg"}},
        {"several: folder and names",
         std::u16string(u"C:\\music\0a.ogg\0b c.ogg\0\0", 24),
         {u"C:\\music\\a.ogg", u"C:\\music\\b c.ogg"}},
        {"a folder that ends with a backslash gets no second one",
         std::u16string(u"C:\\\0a.ogg\0b.ogg\0\0", 17),
         {u"C:\\a.ogg", u"C:\\b.ogg"}},
        {"nothing", std::u16string(u"\0\0", 2), {}},
        // A buffer the dialog filled to its end without the closing NULs ends the list there.
        {"no terminator", std::u16string(u"C:\\music\0a.ogg\0b.o", 18), {u"C:\\music\\a.ogg", u"C:\\music\\b.o"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chosenFilePaths(c.buffer.data(), c.buffer.size()), c.paths) << c.what;
    }
}

// Takes each message box captioned `caption` that shows while the test thread waits inside a
// modal loop: its text is kept, and it is answered with OK.
class MessageBoxCatcher {
public:
    explicit MessageBoxCatcher(const wchar_t* caption) {
        caption_ = caption;
        texts_.clear();
        timer_ = SetTimer(nullptr, 0, 20, [](HWND, UINT, UINT_PTR, DWORD) CALLBACK {
            const HWND box = FindWindowW(L"#32770", caption_);
            if (!box || !IsWindowVisible(box)) return;
            wchar_t text[4096] = {};
            GetDlgItemTextW(box, 0xFFFF, text, 4096);
            texts_.emplace_back(text);
            // Answered once: the box is gone by the next tick.
            ShowWindow(box, SW_HIDE);
            PostMessageW(box, WM_COMMAND, IDOK, 0);
        });
    }
    ~MessageBoxCatcher() { KillTimer(nullptr, timer_); }
    const std::vector<std::wstring>& texts() const { return texts_; }

private:
    static inline const wchar_t* caption_ = nullptr;
    static inline std::vector<std::wstring> texts_;
    UINT_PTR timer_ = 0;
};

class ConfigFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char base[MAX_PATH];
        GetTempPathA(MAX_PATH, base);
        folder_ = std::string(base) + "cvcfg" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(folder_.c_str(), nullptr);
    }
    void TearDown() override {
        for (const std::string& path : files_) {
            SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileA(path.c_str());
        }
        RemoveDirectoryA(folder_.c_str());
    }
    std::string copyOf(const char* fixture, const char* as) {
        const std::string path = folder_ + "\\" + as;
        EXPECT_TRUE(CopyFileA(fixturePath(fixture).c_str(), path.c_str(), FALSE));
        files_.push_back(path);
        return path;
    }
    static std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

    std::string folder_;
    std::vector<std::string> files_;
};

TEST_F(ConfigFiles, EveryFileThatCannotBeFixedIsNamedAndTheOthersAreStillFixed) {
    const std::string first = copyOf("stereo44.ogg", "first.ogg");
    const std::string locked = copyOf("stereo44.ogg", "read-only.ogg");
    const std::string last = copyOf("chained_same.ogg", "last.ogg");
    // An Opus recording is fixed the same way.
    const std::string opus = copyOf("opus_stereo.opus", "saved.opus");
    ASSERT_TRUE(SetFileAttributesA(locked.c_str(), FILE_ATTRIBUTE_READONLY));
    const std::string missing = folder_ + "\\gone.ogg";
    const std::string lockedBefore = readFileBytes(locked);

    // A marker in the files that can be written shows that the fix went through them: it
    // rewrites each file whole, so a file's modification time moves on.
    FILETIME old{};
    old.dwLowDateTime = 0x10000000;
    old.dwHighDateTime = 0x01C00000;
    for (const std::string& path : {first, last, opus}) {
        const HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        SetFileTime(file, nullptr, nullptr, &old);
        CloseHandle(file);
    }

    MessageBoxCatcher warnings(L"Warning");
    const int failures = fixSavedFiles(nullptr, {wide(first), wide(locked), wide(missing), wide(last), wide(opus)});
    EXPECT_EQ(failures, 2);
    ASSERT_EQ(warnings.texts().size(), 2u);
    const std::wstring lockedName(locked.begin(), locked.end());
    const std::wstring missingName(missing.begin(), missing.end());
    EXPECT_EQ(warnings.texts()[0].rfind(L"Unable to write to file:\r\n" + lockedName, 0), 0u);
    EXPECT_EQ(warnings.texts()[1].rfind(L"Unable to write to file:\r\n" + missingName, 0), 0u);
    // The reason follows the name, after an empty line.
    EXPECT_NE(warnings.texts()[0].find(L"\r\n\r\n", lockedName.size()), std::wstring::npos);

    EXPECT_EQ(readFileBytes(locked), lockedBefore);
    for (const std::string& path : {first, last, opus}) {
        WIN32_FILE_ATTRIBUTE_DATA facts{};
        ASSERT_TRUE(GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &facts));
        EXPECT_NE(CompareFileTime(&facts.ftLastWriteTime, &old), 0) << path << " was not rewritten";
    }
}

// The dialog, run as the player runs it, with the timer of `act` as the user: act gets the frame
// once it shows and is called every 20 ms until it returns true (done).
struct DialogRun {
    static inline std::function<bool(HWND)> act;
    static inline bool done = false;
    static inline int ticks = 0;

    static int run(std::function<bool(HWND)> body) {
        act = std::move(body);
        done = false;
        ticks = 0;
        const UINT_PTR timer = SetTimer(nullptr, 0, 20, [](HWND, UINT, UINT_PTR, DWORD) CALLBACK {
            if (done) return;
            // Give up after 10 s rather than hang the test run.
            if (++ticks > 500) {
                if (const HWND frame = findFrame()) PostMessageW(frame, WM_COMMAND, IDCANCEL, 0);
                return;
            }
            if (const HWND frame = findFrame()) done = act(frame);
        });
        const int result = showConfigDialog(nullptr);
        KillTimer(nullptr, timer);
        EXPECT_TRUE(done) << "the steps did not finish";
        return result;
    }

    // The frame once it shows, as a user would see it first.
    static HWND findFrame() {
        const HWND frame = FindWindowW(L"#32770", L"Corvalen Vorbis Decoder v" CORVALEN_VERSION_TEXT " configuration");
        return frame && IsWindowVisible(frame) ? frame : nullptr;
    }
};

HWND tabsOf(HWND frame) {
    return GetDlgItem(frame, IDC_CONFIG_TABS);
}

HWND pageOf(HWND frame, int pageId) {
    return GetDlgItem(tabsOf(frame), pageId);
}

void slide(HWND page, int id, int position) {
    const HWND slider = GetDlgItem(page, id);
    SendMessageW(slider, TBM_SETPOS, TRUE, position);
    SendMessageW(page, WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, position), reinterpret_cast<LPARAM>(slider));
}

void selectTab(HWND frame, int index) {
    const HWND tabs = tabsOf(frame);
    SendMessageW(tabs, TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
    NMHDR header{tabs, IDC_CONFIG_TABS, static_cast<UINT>(TCN_SELCHANGE)};
    SendMessageW(frame, WM_NOTIFY, IDC_CONFIG_TABS, reinterpret_cast<LPARAM>(&header));
}

std::wstring textOf(HWND page, int id) {
    wchar_t text[256] = {};
    GetDlgItemTextW(page, id, text, 256);
    return text;
}

class ConfigDialogRun : public ::testing::Test {
protected:
    void SetUp() override {
        fakehost::resetAllSettings();
        unicodeEnabled = true;
    }
    void TearDown() override { fakehost::resetAllSettings(); }
};

TEST_F(ConfigDialogRun, ThePreampActsWhileItMovesAndCancelPutsItBack) {
    settingPreamp.set(-35);
    static std::vector<int32_t> seen;
    seen.clear();
    const int cancelled = DialogRun::run([](HWND frame) {
        const HWND page = pageOf(frame, IDC_DECODING_PAGE);
        EXPECT_EQ(textOf(page, IDC_PREAMP_TEXT), L"-3.5 dB");
        for (int position : {240, 0, 200}) {
            slide(page, IDC_PREAMP, position);
            seen.push_back(settingPreamp.value());
        }
        EXPECT_EQ(textOf(page, IDC_PREAMP_TEXT), L"+8.0 dB");
        PostMessageW(frame, WM_COMMAND, IDCANCEL, 0);
        return true;
    });
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(seen, (std::vector<int32_t>{120, -120, 80}));
    EXPECT_EQ(settingPreamp.value(), -35);

    // The close box cancels too; OK keeps the last position.
    EXPECT_EQ(DialogRun::run([](HWND frame) {
                  slide(pageOf(frame, IDC_DECODING_PAGE), IDC_PREAMP, 0);
                  PostMessageW(frame, WM_CLOSE, 0, 0);
                  return true;
              }),
              0);
    EXPECT_EQ(settingPreamp.value(), -35);
    EXPECT_EQ(DialogRun::run([](HWND frame) {
                  slide(pageOf(frame, IDC_DECODING_PAGE), IDC_PREAMP, 0);
                  PostMessageW(frame, WM_COMMAND, IDOK, 0);
                  return true;
              }),
              1);
    EXPECT_EQ(settingPreamp.value(), -120);
}

TEST_F(ConfigDialogRun, APlayerThatQuitsWithTheDialogOpenKeepsThePreampItHad) {
    settingPreamp.set(25);
    DialogRun::run([](HWND frame) {
        slide(pageOf(frame, IDC_DECODING_PAGE), IDC_PREAMP, 0);
        EXPECT_EQ(settingPreamp.value(), -120);
        PostQuitMessage(3);
        return true;
    });
    // The dialog's loop handed the quit on; it is the test's to take back.
    MSG message;
    EXPECT_TRUE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(settingPreamp.value(), 25);
}

TEST_F(ConfigDialogRun, OkStoresThePagesAndThePageLastShownComesBack) {
    DialogRun::run([](HWND frame) {
        selectTab(frame, 2);
        const HWND streaming = pageOf(frame, IDC_STREAMING_PAGE);
        EXPECT_TRUE(IsWindowVisible(streaming));
        EXPECT_FALSE(IsWindowVisible(pageOf(frame, IDC_DECODING_PAGE)));
        EXPECT_EQ(textOf(streaming, IDC_BUFFER_SIZE), L"64");
        SetDlgItemTextW(streaming, IDC_BUFFER_SIZE, L"128");
        SetDlgItemTextW(streaming, IDC_RETRIES, L"7");
        EXPECT_EQ(textOf(streaming, IDC_CONNECT_LIMIT), L"10");
        EXPECT_EQ(textOf(streaming, IDC_ANSWER_LIMIT), L"10");
        EXPECT_EQ(textOf(streaming, IDC_STALL_LIMIT), L"10");
        SetDlgItemTextW(streaming, IDC_CONNECT_LIMIT, L"4");
        SetDlgItemTextW(streaming, IDC_ANSWER_LIMIT, L"0");
        SetDlgItemTextW(streaming, IDC_STALL_LIMIT, L"999");
        SetDlgItemTextW(streaming, IDC_SAVE_FORMAT, L"");
        const HWND display = pageOf(frame, IDC_DISPLAY_PAGE);
        SetDlgItemTextW(display, IDC_TITLE_FORMAT, L"%title% \u263A");
        SetDlgItemTextW(display, IDC_SEPARATOR, L"");
        SendDlgItemMessageW(pageOf(frame, IDC_MULTICHANNEL_PAGE), IDC_MC6_CONVERSION, CB_SETCURSEL, 5, 0);
        PostMessageW(frame, WM_COMMAND, IDOK, 0);
        return true;
    });
    EXPECT_EQ(settingHttpBufferSize.value(), 128 * 1024);
    EXPECT_EQ(settingRetries.value(), 7);
    EXPECT_EQ(settingTimeoutConnect.value(), 4);
    EXPECT_EQ(settingTimeoutAnswer.value(), 1);
    EXPECT_EQ(settingTimeoutStall.value(), 300);
    EXPECT_EQ(settingMc6Downmix.value(), 5);
    const WideTextBuffer format = settingFormat.copy();
    EXPECT_EQ(std::u16string(format.data()), u"%title% \u263A");
    // An empty separator is a choice; an empty file name format would name nothing.
    EXPECT_EQ(settingSeparate.copy().length(), 0u);
    EXPECT_EQ(std::u16string(settingSsaveFormat.copy().data()), u"%filename%");

    DialogRun::run([](HWND frame) {
        EXPECT_EQ(SendMessageW(tabsOf(frame), TCM_GETCURSEL, 0, 0), 2);
        EXPECT_TRUE(IsWindowVisible(pageOf(frame, IDC_STREAMING_PAGE)));
        EXPECT_EQ(textOf(pageOf(frame, IDC_STREAMING_PAGE), IDC_BUFFER_SIZE), L"128");
        selectTab(frame, 0);
        SetDlgItemTextW(pageOf(frame, IDC_DISPLAY_PAGE), IDC_TITLE_FORMAT, L"  ");
        PostMessageW(frame, WM_COMMAND, IDOK, 0);
        return true;
    });
    // A title format of nothing would show every item without a name: the default comes back.
    EXPECT_EQ(std::u16string(settingFormat.copy().data()), std::u16string(settingFormat.defaultValue().data()));
}

TEST_F(ConfigDialogRun, AFilePerSongCanBeChosenOnlyWhileSavingIsOn) {
    // Each row: the stored saving and song choices, the boxes clicked as a user clicks them, then
    // whether the song box is usable and what OK stores. The song box keeps its state while
    // saving is off, so that turning saving back on brings the choice back.
    static const struct {
        int32_t fsave, songs;
        std::vector<int> clicks;
        bool enabledAtEnd;
        int32_t storedFsave, storedSongs;
    } cases[] = {
        {0, 0, {}, false, 0, 0},
        {0, 1, {}, false, 0, 1},
        {1, 0, {IDC_SAVE_SONGS}, true, 1, 1},
        {0, 0, {IDC_SAVE_STREAMS, IDC_SAVE_SONGS}, true, 1, 1},
        {1, 1, {IDC_SAVE_STREAMS}, false, 0, 1},
        {1, 1, {IDC_SAVE_STREAMS, IDC_SAVE_STREAMS, IDC_SAVE_SONGS}, true, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("fsave " + std::to_string(c.fsave) + ", songs " + std::to_string(c.songs) + ", clicks " +
                     std::to_string(c.clicks.size()));
        settingFsave.set(c.fsave);
        settingSsaveSongs.set(c.songs);
        DialogRun::run([&c](HWND frame) {
            selectTab(frame, 2);
            const HWND page = pageOf(frame, IDC_STREAMING_PAGE);
            const HWND songs = GetDlgItem(page, IDC_SAVE_SONGS);
            EXPECT_EQ(IsWindowEnabled(songs) != 0, c.fsave != 0);
            EXPECT_EQ(IsDlgButtonChecked(page, IDC_SAVE_SONGS) == BST_CHECKED, c.songs != 0);
            for (int id : c.clicks) {
                EXPECT_TRUE(IsWindowEnabled(GetDlgItem(page, id))) << id;
                SendMessageW(GetDlgItem(page, id), BM_CLICK, 0, 0);
            }
            EXPECT_EQ(IsWindowEnabled(songs) != 0, c.enabledAtEnd);
            PostMessageW(frame, WM_COMMAND, IDOK, 0);
            return true;
        });
        EXPECT_EQ(settingFsave.value(), c.storedFsave);
        EXPECT_EQ(settingSsaveSongs.value(), c.storedSongs);
    }
}

TEST_F(ConfigDialogRun, TheFirstChoiceOf24BitsInARunIsTurnedBackOnce) {
    static int step = 0;
    static std::vector<LRESULT> selections;
    step = 0;
    selections.clear();
    MessageBoxCatcher warning(L"One-time FAQ reminder / config kiddie alert");
    DialogRun::run([&warning](HWND frame) {
        const HWND page = pageOf(frame, IDC_DECODING_PAGE);
        const HWND list = GetDlgItem(page, IDC_BITS_PER_SAMPLE);
        auto choose24 = [&] {
            SendMessageW(list, CB_SETCURSEL, 2, 0);
            SendMessageW(page, WM_COMMAND, MAKEWPARAM(IDC_BITS_PER_SAMPLE, CBN_SELCHANGE), reinterpret_cast<LPARAM>(list));
            selections.push_back(SendMessageW(list, CB_GETCURSEL, 0, 0));
        };
        // The box is modal: the second choice waits for a tick after the box has gone.
        if (step == 0) {
            choose24();
            ++step;
            return false;
        }
        EXPECT_EQ(warning.texts().size(), 1u);
        choose24();
        PostMessageW(frame, WM_COMMAND, IDOK, 0);
        return true;
    });
    EXPECT_EQ(selections, (std::vector<LRESULT>{1, 2}));
    ASSERT_EQ(warning.texts().size(), 1u);
    EXPECT_EQ(warning.texts()[0].rfind(L"Do not enable 24bit output", 0), 0u);
    EXPECT_EQ(settingBps.value(), 2);
    const Setting* shown = Setting::find("bps_faqd");
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(static_cast<const IntSetting*>(shown)->value(), 1);
}

TEST_F(ConfigDialogRun, OnlyOkAsksThePlayerToRefreshThePlayingTitle) {
    const HWND player = CreateWindowExW(0, L"STATIC", L"player", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(player, nullptr);
    const HWND savedMain = pluginRecord.mainWindow;
    const HANDLE savedThread = decodeThread;
    pluginRecord.mainWindow = player;
    auto refreshes = [player] {
        int count = 0;
        MSG message;
        while (PeekMessageW(&message, player, WM_USER, WM_USER, PM_REMOVE)) {
            if (message.lParam == kTitleRefreshParam) ++count;
        }
        return count;
    };
    auto press = [](int button) {
        static int pressed;
        pressed = button;
        return DialogRun::run([](HWND frame) {
            PostMessageW(frame, WM_COMMAND, static_cast<WPARAM>(pressed), 0);
            return true;
        });
    };

    // Nothing plays: no refresh either way.
    decodeThread = nullptr;
    EXPECT_EQ(press(IDOK), 1);
    EXPECT_EQ(refreshes(), 0);
    // While a decode thread runs (only its existence counts here).
    decodeThread = GetCurrentThread();
    EXPECT_EQ(press(IDCANCEL), 0);
    EXPECT_EQ(refreshes(), 0);
    EXPECT_EQ(press(IDOK), 1);
    EXPECT_EQ(refreshes(), 1);

    decodeThread = savedThread;
    pluginRecord.mainWindow = savedMain;
    DestroyWindow(player);
}

}  // namespace
