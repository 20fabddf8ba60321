// The dialog framework and the info dialog in-process, driven by window messages on real windows
// (the templates are linked into this program): the minimum-size rule, the modal loop's ends,
// one delete per window, and the info dialog on real files: what it shows per link, the two
// pages, and Update through the rewriter, which loses nothing it was not asked to change.
#include <windows.h>

#include <gtest/gtest.h>

#include <ogg/ogg.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dialogs/DialogWindow.h"
#include "dialogs/InfoDialog.h"
#include "dialogs/TagList.h"
#include "dialogs/TagPages.h"
#include "oggedit/OggFileRewriter.h"
#include "res/resource.h"
#include "settings/Settings.h"
#include "tests/win/FakeHost.h"

namespace {

using fakehost::fixturePath;
using fakehost::readFileBytes;

void pump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// ---------------------------------------------------------------------------------------------
// The framework

TEST(DialogFramework, AWindowDraggedSmallerThanItsTemplateKeepsItsSize) {
    DialogWindow dialog;
    dialog.minWindowWidth = 300;
    dialog.minWindowHeight = 200;
    const struct {
        WPARAM edge;
        RECT dragged;
        RECT expected;
    } cases[] = {
        // The left edge dragged past the minimum: it goes back, the right edge stays.
        {WMSZ_LEFT, {250, 10, 400, 300}, {100, 10, 400, 300}},
        {WMSZ_RIGHT, {100, 10, 150, 300}, {100, 10, 400, 300}},
        {WMSZ_TOP, {100, 250, 500, 300}, {100, 100, 500, 300}},
        {WMSZ_BOTTOM, {100, 10, 500, 50}, {100, 10, 500, 210}},
        {WMSZ_TOPLEFT, {390, 290, 400, 300}, {100, 100, 400, 300}},
        {WMSZ_BOTTOMRIGHT, {100, 10, 110, 20}, {100, 10, 400, 210}},
        // A side edge never moves the top or the bottom.
        {WMSZ_LEFT, {250, 10, 400, 50}, {100, 10, 400, 50}},
        // Large enough: untouched.
        {WMSZ_BOTTOMLEFT, {0, 0, 640, 480}, {0, 0, 640, 480}},
    };
    for (const auto& c : cases) {
        RECT r = c.dragged;
        dialog.minimumSize(c.edge, r);
        EXPECT_EQ(r.left, c.expected.left) << c.edge;
        EXPECT_EQ(r.top, c.expected.top) << c.edge;
        EXPECT_EQ(r.right, c.expected.right) << c.edge;
        EXPECT_EQ(r.bottom, c.expected.bottom) << c.edge;
    }
}

class CountingDialog : public DialogWindow {
public:
    explicit CountingDialog(int* deletions) : deletions_(deletions) {}
    ~CountingDialog() override { ++*deletions_; }
    INT_PTR handleMessage(UINT message, WPARAM wParam, LPARAM) override {
        if (message == WM_COMMAND && (wParam == IDOK || wParam == IDCANCEL)) {
            closeDialog(wParam == IDOK ? 7 : 0);
            return TRUE;
        }
        return message == WM_INITDIALOG;
    }

private:
    int* deletions_;
};

TEST(DialogFramework, AModelessWindowDeletesItsObjectExactlyOnce) {
    int deletions = 0;
    // Its window destroyed from outside.
    auto* dialog = new CountingDialog(&deletions);
    dialog->deleteOnDestroy = dialog->isModeless = true;
    ASSERT_NE(createDialogWideOrAnsi(IDD_EDIT_VALUE, nullptr, dialogRouter, reinterpret_cast<LPARAM>(dialog)), nullptr);
    DestroyWindow(dialog->hwnd);
    EXPECT_EQ(deletions, 1);

    // The object deleted by its owner, which destroys the window.
    dialog = new CountingDialog(&deletions);
    dialog->deleteOnDestroy = dialog->isModeless = true;
    const HWND window = createDialogWideOrAnsi(IDD_EDIT_VALUE, nullptr, dialogRouter, reinterpret_cast<LPARAM>(dialog));
    ASSERT_NE(window, nullptr);
    delete dialog;
    EXPECT_EQ(deletions, 2);
    EXPECT_FALSE(IsWindow(window));
}

TEST(DialogFramework, TheOwnModalLoopEndsWithTheDialogsResult) {
    int deletions = 0;
    const HWND parent = CreateWindowExW(0, L"STATIC", L"parent", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(parent, nullptr);
    {
        CountingDialog dialog(&deletions);
        // OK arrives once the loop runs: the dialog ends with its value, and the parent, disabled
        // meanwhile, is enabled again.
        struct Probe {
            CountingDialog* dialog;
            HWND parent;
            bool parentDisabled = false;
        } static probe;
        probe = {&dialog, parent, false};
        SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR id, DWORD) CALLBACK {
            KillTimer(nullptr, id);
            probe.parentDisabled = !IsWindowEnabled(probe.parent);
            PostMessageW(probe.dialog->hwnd, WM_COMMAND, IDOK, 0);
        });
        EXPECT_EQ(dialog.runModal(IDD_EDIT_VALUE, parent), 7);
        EXPECT_TRUE(probe.parentDisabled);
        EXPECT_TRUE(IsWindowEnabled(parent));
        EXPECT_EQ(dialog.hwnd, nullptr);
    }
    {
        // No such template: -1 at once, and the parent stays enabled.
        CountingDialog dialog(&deletions);
        EXPECT_EQ(dialog.runModal(4242, parent), -1);
        EXPECT_TRUE(IsWindowEnabled(parent));
    }
    EXPECT_EQ(deletions, 2);
    DestroyWindow(parent);
}

// ---------------------------------------------------------------------------------------------
// What the dialog shows and writes

TEST(InfoText, FileTitlesAndCaptions) {
    EXPECT_EQ(fileTitleFromPath(u"C:\\music\\song.ogg"), u"song");
    EXPECT_EQ(fileTitleFromPath(u"http://radio.example.org:8000/live"), u"live");
    EXPECT_EQ(fileTitleFromPath(u"C:\\my.music\\track"), u"track");
    EXPECT_EQ(fileTitleFromPath(u"Z:song.a.ogg"), u"song.a");
}

TEST(TagListText, DisplayTextIsCutAtTheFirstLineBreak) {
    EXPECT_EQ(tagDisplayText(u"COMMENT", u"one\r\ntwo"), u"COMMENT=one (...)");
    EXPECT_EQ(tagDisplayText(u"A", u"b"), u"A=b");
    const std::u16string huge(1 << 20, u'x');
    EXPECT_LT(tagDisplayText(u"BIG", huge).size(), 2000u);
}

// A code page without the characters above U+FFFF.
std::u16string surrogatesLost(const std::u16string& text) {
    std::u16string shown;
    for (char16_t c : text) shown += (c >= 0xD800 && c <= 0xDFFF) ? u'?' : c;
    return shown;
}

TEST(TagListText, WhatTheDialogCannotCarryIsWrittenWithItsOwnBytes) {
    // A comment that is not UTF-8, one with a character the ANSI code page lacks, and plain ones.
    std::vector<std::string> stored = {"TITLE=Caf\xe9 \xff", "ARTIST=\xf0\x9f\x8e\xb5 Band", "ALBUM=Plain"};
    CommentRecord original(stored);
    const TagList read = commentToTagList(original.record);
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].value, u"Caf\ufffd \ufffd");

    // Wide mode, nothing edited: the same bytes; an edited entry: its new text.
    TagList edited = read;
    edited[2].value = u"Changed";
    std::vector<std::string> written = tagListToComments(edited, &original.record, displayedAsIs);
    EXPECT_EQ(written, (std::vector<std::string>{stored[0], stored[1], "ALBUM=Changed"}));

    // What the ANSI mode's controls make of the emoji still writes it whole.
    TagList shownInAnsi = read;
    shownInAnsi[1].value = surrogatesLost(read[1].value);
    written = tagListToComments(shownInAnsi, &original.record, surrogatesLost);
    EXPECT_EQ(written[1], stored[1]);

    // An entry taken twice from one comment gets its bytes once.
    TagList twice = {read[0], read[0]};
    written = tagListToComments(twice, &original.record, displayedAsIs);
    EXPECT_EQ(written[0], stored[0]);
    EXPECT_NE(written[1], stored[0]);
}

// ---------------------------------------------------------------------------------------------
// The info dialog on real files, modeless, driven by messages.

class InfoDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakehost::resetAllSettings();
        settingModeless.set(1);
        char base[MAX_PATH];
        GetTempPathA(MAX_PATH, base);
        folder_ = std::string(base) + "cvinfo" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(folder_.c_str(), nullptr);
        owner_ = CreateWindowExW(0, L"STATIC", L"owner", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    }

    void TearDown() override {
        closeInfoWindows();
        pump();
        DestroyWindow(owner_);
        fakehost::resetAllSettings();
        unicodeEnabled = true;
        for (const std::string& name : created_) DeleteFileA(name.c_str());
        RemoveDirectoryA(folder_.c_str());
    }

    // A copy of a fixture with the given comments for each link (empty: as it is).
    std::string fileWith(const char* fixture, const std::vector<std::vector<std::string>>& links = {}) {
        const std::string path = folder_ + "\\" + std::to_string(created_.size()) + "-" + fixture;
        EXPECT_TRUE(CopyFileA(fixturePath(fixture).c_str(), path.c_str(), FALSE));
        created_.push_back(path);
        if (!links.empty()) {
            std::vector<std::vector<std::string>> strings = links;
            std::vector<std::unique_ptr<CommentRecord>> records;
            std::vector<vorbis_comment> comments;
            for (auto& link : strings) {
                records.push_back(std::make_unique<CommentRecord>(link));
                comments.push_back(records.back()->record);
            }
            const std::u16string wide(path.begin(), path.end());
            EXPECT_TRUE(rewriteOggFile(wide.c_str(), comments.data(), static_cast<int>(comments.size())).ok);
        }
        return path;
    }

    // Opens the dialog for a file; its window, or null.
    HWND open(const std::string& path) {
        EXPECT_EQ(showInfoDialog(path.c_str(), owner_), 0);
        pump();
        return findDialog(path);
    }

    // An info window of this thread; with a path, the one showing that file.
    static HWND findDialog(const std::string& path = "") {
        struct Search {
            std::u16string name;
            HWND found = nullptr;
        } search{std::u16string(path.begin(), path.end())};
        EnumThreadWindows(
            GetCurrentThreadId(),
            [](HWND window, LPARAM out) CALLBACK -> BOOL {
                auto* s = reinterpret_cast<Search*>(out);
                wchar_t caption[256] = {};
                GetWindowTextW(window, caption, 256);
                if (std::wcsncmp(caption, L"Ogg Vorbis info", 15) != 0 || !IsWindowVisible(window)) return TRUE;
                if (!s->name.empty() && text(GetDlgItem(window, IDC_FILE_NAME)) != s->name) return TRUE;
                s->found = window;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

    // The page: the child dialog that holds the tag list.
    static HWND page(HWND dialog) {
        for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
            if (GetDlgItem(child, IDC_TAG_LIST)) return child;
        }
        return nullptr;
    }

    static std::u16string text(HWND window) {
        wchar_t buffer[4096] = {};
        GetWindowTextW(window, buffer, 4096);
        return reinterpret_cast<const char16_t*>(buffer);
    }

    static std::vector<std::u16string> listItems(HWND list) {
        std::vector<std::u16string> items;
        const LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < count; ++i) {
            wchar_t buffer[4096] = {};
            SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buffer));
            items.emplace_back(reinterpret_cast<const char16_t*>(buffer));
        }
        return items;
    }

    static void command(HWND window, int id) {
        SendMessageW(window, WM_COMMAND, static_cast<WPARAM>(id), 0);
        pump();
    }

    static std::vector<std::vector<std::string>> commentsOf(const std::string& path) {
        std::vector<std::vector<std::string>> links;
        OggVorbis_File vf;
        if (ov_fopen(path.c_str(), &vf) != 0) return links;
        for (int link = 0; link < ov_streams(&vf); ++link) {
            const vorbis_comment* vc = ov_comment(&vf, link);
            links.emplace_back();
            for (int i = 0; i < vc->comments; ++i) links.back().emplace_back(vc->user_comments[i], vc->comment_lengths[i]);
        }
        ov_clear(&vf);
        return links;
    }

    std::string folder_;
    std::vector<std::string> created_;
    HWND owner_ = nullptr;
};

TEST_F(InfoDialogTest, ShowsEachLinkAndStepsThroughThem) {
    const std::string path = fileWith("chained.ogg");
    const HWND dialog = open(path);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(text(dialog), u"Ogg Vorbis info - 0-chained");
    EXPECT_EQ(text(GetDlgItem(dialog, IDC_FILE_NAME)), std::u16string(path.begin(), path.end()));
    const std::u16string first = text(GetDlgItem(dialog, IDC_INFO_TEXT));
    EXPECT_NE(first.find(u"Length : 0:03\r\n"), std::u16string::npos) << std::string(first.begin(), first.end());
    EXPECT_NE(first.find(u"Channels : "), std::u16string::npos);
    EXPECT_EQ(first.find(u"Average bitrate"), std::u16string::npos) << "only for a file of one link";
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDC_PREVIOUS_LINK)));
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDC_NEXT_LINK)));
    command(dialog, IDC_NEXT_LINK);
    command(dialog, IDC_NEXT_LINK);
    EXPECT_NE(text(GetDlgItem(dialog, IDC_INFO_TEXT)), first);
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDC_PREVIOUS_LINK)));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDC_NEXT_LINK)));

    // A second call for the same file shows the same window.
    EXPECT_EQ(showInfoDialog(path.c_str(), owner_), 0);
    pump();
    int windows = 0;
    EnumThreadWindows(GetCurrentThreadId(), [](HWND w, LPARAM n) CALLBACK -> BOOL {
        wchar_t caption[64] = {};
        GetWindowTextW(w, caption, 64);
        if (std::wcsncmp(caption, L"Ogg Vorbis info", 15) == 0) ++*reinterpret_cast<int*>(n);
        return TRUE;
    }, reinterpret_cast<LPARAM>(&windows));
    EXPECT_EQ(windows, 1);

    // A single link shows no chain controls.
    const HWND single = open(fileWith("stereo44.ogg"));
    ASSERT_NE(single, nullptr);
    EXPECT_NE(single, dialog);
    for (int id : {IDC_CHAIN_GROUP, IDC_PREVIOUS_LINK, IDC_NEXT_LINK}) EXPECT_FALSE(IsWindowVisible(GetDlgItem(single, id)));
    EXPECT_NE(text(GetDlgItem(single, IDC_INFO_TEXT)).find(u"Average bitrate : "), std::u16string::npos);
}

TEST_F(InfoDialogTest, TheStandardPageWritesBackInTheFilesOrder) {
    const std::string path = fileWith("stereo44.ogg", {{"TITLE=a", "MOOD=zz", "title=b", "ARTIST=c", "FOO=x", "MOOD=aa"}});
    const HWND dialog = open(path);
    ASSERT_NE(dialog, nullptr);
    const HWND tags = page(dialog);
    ASSERT_NE(tags, nullptr);
    EXPECT_EQ(text(GetDlgItem(tags, IDC_TITLE)), u"a");
    EXPECT_EQ(text(GetDlgItem(tags, IDC_ARTIST)), u"c");
    EXPECT_EQ(listItems(GetDlgItem(tags, IDC_TAG_LIST)),
              (std::vector<std::u16string>{u"FOO=x", u"MOOD=aa", u"MOOD=zz", u"title=b"}));

    // Delete with nothing selected marks the page modified, so Update writes it all anew: in the
    // file's order, not the sorted one the page shows, since the order of repeated tags is data.
    // An edited field stays where it was.
    command(tags, IDC_DELETE);
    SetWindowTextW(GetDlgItem(tags, IDC_ARTIST), L"d");
    pump();
    command(dialog, IDOK);
    EXPECT_EQ(findDialog(), nullptr);
    EXPECT_EQ(commentsOf(path),
              (std::vector<std::vector<std::string>>{{"TITLE=a", "MOOD=zz", "title=b", "ARTIST=d", "FOO=x", "MOOD=aa"}}));
}

TEST_F(InfoDialogTest, EditsOfTwoLinksGoIntoOneRewriteAndCloseWritesNothing) {
    const std::string path = fileWith("chained.ogg");
    const auto before = commentsOf(path);
    ASSERT_EQ(before.size(), 3u);
    HWND dialog = open(path);
    ASSERT_NE(dialog, nullptr);
    SetWindowTextW(GetDlgItem(page(dialog), IDC_TITLE), L"First \U0001F3B5");
    pump();
    command(dialog, IDC_NEXT_LINK);
    SetWindowTextW(GetDlgItem(page(dialog), IDC_ARTIST), L"Second");
    pump();

    // Close drops the edits.
    command(dialog, IDCANCEL);
    EXPECT_EQ(commentsOf(path), before);

    dialog = open(path);
    SetWindowTextW(GetDlgItem(page(dialog), IDC_TITLE), L"First \U0001F3B5");
    pump();
    command(dialog, IDC_NEXT_LINK);
    SetWindowTextW(GetDlgItem(page(dialog), IDC_ARTIST), L"Second");
    pump();
    command(dialog, IDOK);
    const auto after = commentsOf(path);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_NE(std::find(after[0].begin(), after[0].end(), "TITLE=First \xf0\x9f\x8e\xb5"), after[0].end());
    EXPECT_NE(std::find(after[1].begin(), after[1].end(), "ARTIST=Second"), after[1].end());
    EXPECT_EQ(after[2], before[2]);
}

TEST_F(InfoDialogTest, HiddenSpecialFieldsAndTheListPageKeepEverything) {
    const std::string path = fileWith("stereo44.ogg", {{"TITLE=t", "REPLAYGAIN_TRACK_GAIN=-3.2 dB", "rg_peak=0.9",
                                                        "COMMENT=one\r\ntwo", "COMMENT=three\r\nfour"}});
    settingHideSpecialFields.set(1);
    settingAdvancedInfo.set(1);
    const HWND dialog = open(path);
    ASSERT_NE(dialog, nullptr);
    const HWND list = GetDlgItem(page(dialog), IDC_TAG_LIST);
    EXPECT_EQ(listItems(list), (std::vector<std::u16string>{u"TITLE=t", u"COMMENT=one (...)", u"COMMENT=three (...)"}));
    EXPECT_EQ(text(GetDlgItem(dialog, IDC_MODE)), u"<< to simple mode");

    // Up on the first entry changes nothing but counts as an edit. The list's order is the
    // user's; the held-back fields go back after the tag they followed in the file.
    SendMessageW(list, LB_SETCURSEL, 0, 0);
    command(page(dialog), IDC_MOVE_UP);
    SendMessageW(list, LB_SETCURSEL, 2, 0);
    command(page(dialog), IDC_MOVE_UP);
    command(dialog, IDOK);
    EXPECT_EQ(commentsOf(path), (std::vector<std::vector<std::string>>{{"TITLE=t", "REPLAYGAIN_TRACK_GAIN=-3.2 dB", "rg_peak=0.9",
                                                                         "COMMENT=three\r\nfour", "COMMENT=one\r\ntwo"}}));
}

TEST_F(InfoDialogTest, TextTheDialogCannotShowSurvivesAnUpdate) {
    // Bytes that are not UTF-8, and, in the ANSI mode, characters outside the code page.
    const std::string path = fileWith("stereo44.ogg", {{"TITLE=\xf0\x9f\x8e\xb5 Song", "NOTE=Caf\xe9 \xff", "ALBUM=Old"}});
    for (bool unicode : {true, false}) {
        SCOPED_TRACE(unicode ? "wide" : "ANSI");
        unicodeEnabled = unicode;
        const HWND dialog = open(path);
        ASSERT_NE(dialog, nullptr);
        const std::string album = unicode ? "ALBUM=New" : "ALBUM=Newer";
        SetWindowTextA(GetDlgItem(page(dialog), IDC_ALBUM), album.c_str() + 6);
        pump();
        command(dialog, IDOK);
        EXPECT_EQ(findDialog(), nullptr);
        EXPECT_EQ(commentsOf(path),
                  (std::vector<std::vector<std::string>>{{"TITLE=\xf0\x9f\x8e\xb5 Song", "NOTE=Caf\xe9 \xff", album}}));
    }
}

// The pages of a file as they are, for building chains.
std::vector<std::string> pagesOfFile(const std::string& bytes) {
    std::vector<std::string> pages;
    size_t at = 0;
    while (at + 27 <= bytes.size() && bytes.compare(at, 4, "OggS") == 0) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        size_t size = 27u + p[26];
        for (size_t i = 0; i < p[26]; ++i) size += p[27 + i];
        pages.push_back(bytes.substr(at, size));
        at += size;
    }
    return pages;
}

// The pages with another serial number and their checksums set anew.
std::string withSerial(const std::vector<std::string>& pages, uint32_t serial) {
    std::string out;
    for (std::string page : pages) {
        for (int i = 0; i < 4; ++i) page[14 + i] = static_cast<char>(serial >> (8 * i));
        ogg_page og;
        og.header = reinterpret_cast<unsigned char*>(page.data());
        og.header_len = 27 + static_cast<unsigned char>(page[26]);
        og.body = og.header + og.header_len;
        og.body_len = static_cast<long>(page.size()) - og.header_len;
        ogg_page_checksum_set(&og);
        out += page;
    }
    return out;
}

TEST_F(InfoDialogTest, HostileFilesOpenShowWhatTheyCanAndUpdateFaithfully) {
    std::vector<std::string> many;
    for (int i = 0; i < 20000; ++i) many.push_back("K" + std::to_string(i) + "=value " + std::to_string(i));
    const std::string bigValue = "BIG=" + std::string(1 << 20, 'v');
    const std::vector<std::string> monoPages = pagesOfFile(readFileBytes(fixturePath("mono.ogg")));
    std::string chain;
    for (uint32_t link = 0; link < 200; ++link) chain += withSerial(monoPages, 7000 + link);
    const std::string chainPath = folder_ + "\\chain200.ogg";
    {
        FILE* f = std::fopen(chainPath.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(chain.data(), 1, chain.size(), f);
        std::fclose(f);
        created_.push_back(chainPath);
    }
    const struct {
        const char* what;
        std::string path;
        size_t listed;  // items in the tag list page
    } cases[] = {
        {"20,000 comments", fileWith("mono.ogg", {many}), many.size()},
        {"a value of 1 MB", fileWith("mono.ogg", {{bigValue, "TITLE=t"}}), 2},
        {"a chain of 200 links", chainPath, 0},
    };
    settingAdvancedInfo.set(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = commentsOf(c.path);
        const DWORD start = GetTickCount();
        const HWND dialog = open(c.path);
        const DWORD opened = GetTickCount() - start;
        ASSERT_NE(dialog, nullptr);
        std::printf("info_dialog_open_ms: %-22s %lu\n", c.what, opened);
        const HWND list = GetDlgItem(page(dialog), IDC_TAG_LIST);
        EXPECT_EQ(static_cast<size_t>(SendMessageW(list, LB_GETCOUNT, 0, 0)), c.listed);
        // An edit that moves nothing: every link is written back, and reads back the same.
        SendMessageW(list, LB_SETCURSEL, 0, 0);
        command(page(dialog), IDC_MOVE_UP);
        command(dialog, IDOK);
        EXPECT_EQ(findDialog(c.path), nullptr);
        EXPECT_TRUE(commentsOf(c.path) == before);
    }
}

TEST_F(InfoDialogTest, AFileWithALinkThatIsNotVorbisShowsWhatTheDecoderOpensAndIsNeverWritten) {
    const std::vector<std::string> monoPages = pagesOfFile(readFileBytes(fixturePath("mono.ogg")));
    const std::string path = folder_ + "\\mixed.ogg";
    const std::string bytes = withSerial(monoPages, 100) + fakehost::foreignStreamPages(200, 2) + withSerial(monoPages, 300);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    created_.push_back(path);

    // The decoder reads such a file link by link, as a stream, passing over the foreign link:
    // the dialog shows it with its tags read-only, so Update writes nothing and the dialog stays.
    const HWND dialog = open(path);
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDOK)));
    SetWindowTextW(GetDlgItem(page(dialog), IDC_TITLE), L"Changed");
    pump();
    command(dialog, IDOK);
    pump();
    EXPECT_NE(findDialog(path), nullptr) << "the dialog closed";
    EXPECT_TRUE(readFileBytes(path) == bytes);
}

TEST_F(InfoDialogTest, AFileThatCannotBeOpenedShowsNothing) {
    for (const char* name : {"Z:\\no\\such\\file.ogg", "http://127.0.0.1:9/not-playing.ogg"}) {
        EXPECT_EQ(showInfoDialog(name, owner_), 0) << name;
        EXPECT_EQ(findDialog(), nullptr) << name;
    }
    settingModeless.set(0);
    EXPECT_EQ(showInfoDialog(fixturePath("notogg.ogg").c_str(), owner_), 0);
    EXPECT_EQ(findDialog(), nullptr);
}

TEST_F(InfoDialogTest, AModalDialogRefusesASecondOneAndEndsItsLoop) {
    settingModeless.set(0);
    static int second = -2;
    static HWND seen = nullptr;
    SetTimer(nullptr, 0, 20, [](HWND, UINT, UINT_PTR id, DWORD) CALLBACK {
        KillTimer(nullptr, id);
        second = showInfoDialog(fixturePath("mono.ogg").c_str(), nullptr);
        seen = findDialog();
        if (seen) PostMessageW(seen, WM_COMMAND, IDCANCEL, 0);
    });
    EXPECT_EQ(showInfoDialog(fixturePath("stereo44.ogg").c_str(), owner_), 0);
    EXPECT_EQ(second, 1);
    EXPECT_NE(seen, nullptr);
    EXPECT_EQ(findDialog(), nullptr);
    // And the next call works again.
    settingModeless.set(1);
    EXPECT_NE(open(fixturePath("mono.ogg")), nullptr);
}

}  // namespace
