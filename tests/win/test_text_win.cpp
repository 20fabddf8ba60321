/*
 * Checks the text buffers' conversions between the ANSI code page and wide text, the wide
 * formatter's cut at 1024 units, and how window text is written and read back. Conversion tests
 * fill a buffer, convert it one way or both ways, and compare contents through wideContent and
 * ansiContent. The window tests use a fixture parameterized on the global unicodeEnabled flag.
 * SetUp sets the flag and TearDown restores it, so each case runs in one mode and leaves the flag
 * as it found it. Windows are hidden and short-lived, and WindowHandle destroys them when a test
 * returns, even after a failed assertion.
 */
#include "util/TextBuffer.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Both helpers build the string from length() rather than from the terminator, so a stored length
// that disagrees with the text fails the comparison.
std::u16string wideContent(const WideTextBuffer& buffer) { return std::u16string(buffer.data(), buffer.length()); }
std::string ansiContent(const TextBuffer& buffer) { return std::string(buffer.data(), buffer.length()); }

// What a text looks like after a trip through the ANSI code page and back.
std::u16string throughCodePage(const char16_t* text) {
    const TextBuffer ansi(WideTextBuffer{text});
    WideTextBuffer back;
    back.assignFromAnsi(ansi.data());
    return wideContent(back);
}

// Owns one window and destroys it on scope exit. Copying is deleted so that no two handles destroy
// the same window.
class WindowHandle {
public:
    explicit WindowHandle(HWND window) : window_(window) {}
    ~WindowHandle() {
        // A failed creation leaves a null handle, which the destructor skips after the test's
        // ASSERT returns early.
        if (window_) DestroyWindow(window_);
    }
    WindowHandle(const WindowHandle&) = delete;
    WindowHandle& operator=(const WindowHandle&) = delete;
    HWND get() const { return window_; }

private:
    HWND window_;
};

// A parent makes the window a child and no parent makes it a popup. Neither style includes
// WS_VISIBLE, so nothing is shown. For a child, the HMENU argument carries its control id, which
// is how a dialog-item lookup by id finds it.
HWND createHidden(const wchar_t* className, HWND parent = nullptr, int id = 0) {
    const DWORD style = parent ? WS_CHILD : WS_POPUP;
    return CreateWindowExW(0, className, L"", style, 0, 0, 200, 40, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
}

TEST(AnsiWideConversion, PlainTextRoundTrips) {
    const char* plain = "Plain text 0123 ~!@#$%^&*()_+{}|:<>?";
    WideTextBuffer wide;
    wide.assignFromAnsi(plain);
    EXPECT_EQ(wideContent(wide), u"Plain text 0123 ~!@#$%^&*()_+{}|:<>?");

    const TextBuffer ansi(wide);
    EXPECT_EQ(ansiContent(ansi), plain);
}

TEST(AnsiWideConversion, AssignReplacesAndAppendAdds) {
    WideTextBuffer wide(u"old content that is longer");
    wide.assignFromAnsi("new");
    wide.appendFromAnsi(" + more");
    EXPECT_EQ(wideContent(wide), u"new + more");

    TextBuffer ansi("previous text");
    ansi.assignAnsiFromWide(u"left");
    ansi.appendAnsiFromWide(u" right");
    EXPECT_EQ(ansiContent(ansi), "left right");

    ansi.assignAnsiFromWide(u"");
    EXPECT_TRUE(ansi.empty());
    wide.assignFromAnsi("");
    EXPECT_TRUE(wide.empty());
}

TEST(AnsiWideConversion, LongTextGrowsTheTarget) {
    const std::string plain(700, 'r');
    WideTextBuffer wide;
    wide.assignFromAnsi(plain.c_str());
    EXPECT_EQ(wide.length(), 700u);
    EXPECT_EQ(wide.data()[700], u'\0');

    TextBuffer ansi;
    ansi.assignAnsiFromWide(wide.data());
    EXPECT_EQ(ansiContent(ansi), plain);
    // For 700 characters this requires room for at least 1403 bytes.
    EXPECT_GE(ansi.capacity(), 2u * 700 + 3);
}

TEST(AnsiWideConversion, WideDupFromAnsiHandsOverAFreshBlock) {
    char16_t* copy = wideDupFromAnsi("C:\\Music\\track 01.ogg");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::u16string(copy), u"C:\\Music\\track 01.ogg");
    std::free(copy);

    char16_t* empty = wideDupFromAnsi("");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], u'\0');
    std::free(empty);
}

TEST(WideFormat, UsesWideArgumentsForPercentS) {
    const WideTextBuffer caption = WideTextBuffer::format(L"Ogg Vorbis info - %s (%d)", L"song.ogg", 3);
    EXPECT_EQ(wideContent(caption), u"Ogg Vorbis info - song.ogg (3)");
}

// The text "<", 3000 w's and ">" comes back as "<" followed by 1023 w's, which is 1024 units, with
// the closing ">" cut off.
TEST(WideFormat, LongResultIsCutAt1024Units) {
    const std::wstring piece(3000, L'w');
    const WideTextBuffer text = WideTextBuffer::format(L"<%s>", piece.c_str());
    EXPECT_EQ(text.length(), 1024u);
    EXPECT_EQ(wideContent(text), u"<" + std::u16string(1023, u'w'));
    EXPECT_EQ(text.data()[1024], u'\0');

    // A result of exactly 1024 units is kept whole, so the cut falls after the 1024th unit and no
    // earlier.
    const std::wstring exact(1024, L'e');
    const WideTextBuffer full = WideTextBuffer::format(L"%s", exact.c_str());
    EXPECT_EQ(wideContent(full), std::u16string(1024, u'e'));
}

// Runs each window test once with the wide calls and once with the ANSI calls.
class WindowText : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        saved_ = unicodeEnabled;
        unicodeEnabled = GetParam();
    }
    void TearDown() override { unicodeEnabled = saved_; }

private:
    bool saved_ = false;
};

TEST_P(WindowText, WideTextRoundTripsThroughAStaticWindow) {
    WindowHandle window(createHidden(L"STATIC"));
    ASSERT_NE(window.get(), nullptr) << "creating a window needs an X display under Wine";

    // Text written by one buffer kind is read back by both kinds, and each read replaces the
    // "stale" content it held.
    WideTextBuffer(u"Stream title 42").setWindowText(window.get());
    WideTextBuffer read(u"stale");
    read.assignFromWindow(window.get());
    EXPECT_EQ(wideContent(read), u"Stream title 42");

    TextBuffer ansi("stale");
    ansi.assignFromWindow(window.get());
    EXPECT_EQ(ansiContent(ansi), "Stream title 42");
}

TEST_P(WindowText, LongTextOfAnEditWindowIsReadWhole) {
    WindowHandle window(createHidden(L"EDIT"));
    ASSERT_NE(window.get(), nullptr) << "creating a window needs an X display under Wine";

    const std::string text(300, 'e');
    TextBuffer(text.c_str()).setWindowText(window.get());
    WideTextBuffer wide;
    wide.assignFromWindow(window.get());
    EXPECT_EQ(wideContent(wide), std::u16string(300, u'e'));
    // For 300 characters the read needs room for at least 302 units.
    EXPECT_GE(wide.capacity(), 302u);

    // Reading an empty window must clear the stale text, not keep it.
    wide.assign(u"");
    wide.setWindowText(window.get());
    TextBuffer ansi("not yet read");
    ansi.assignFromWindow(window.get());
    EXPECT_TRUE(ansi.empty());
}

TEST_P(WindowText, TextBeyondAsciiFollowsTheMode) {
    WindowHandle window(createHidden(L"EDIT"));
    ASSERT_NE(window.get(), nullptr) << "creating a window needs an X display under Wine";

    const char16_t* text = u"caf\u00E9 \u4E2D\u6587 \u0416";
    WideTextBuffer(text).setWindowText(window.get());
    WideTextBuffer read;
    read.assignFromWindow(window.get());
    // Without the wide calls the text can only hold what the ANSI code page can show.
    const std::u16string expected = GetParam() ? std::u16string(text) : throughCodePage(text);
    EXPECT_EQ(wideContent(read), expected);
}

TEST_P(WindowText, DialogItemTextReachesTheChild) {
    WindowHandle parent(createHidden(L"STATIC"));
    ASSERT_NE(parent.get(), nullptr) << "creating a window needs an X display under Wine";
    // The child is not wrapped in a WindowHandle, because destroying the parent also destroys its
    // children.
    const HWND child = createHidden(L"STATIC", parent.get(), 1012);
    ASSERT_NE(child, nullptr);

    setDlgItemTextWide(parent.get(), 1012, u"file name.ogg");
    wchar_t shown[64] = {};
    // The check reads with GetWindowTextW directly, so it does not depend on the buffer code under
    // test.
    GetWindowTextW(child, shown, 64);
    EXPECT_EQ(std::wstring(shown), L"file name.ogg");
}

// Names the two instances "Wide" and "Ansi" after the parameter.
INSTANTIATE_TEST_SUITE_P(Modes, WindowText, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Wide" : "Ansi"; });

}  // namespace
