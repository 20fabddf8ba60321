/*
 * Checks that safeFileNamePart turns a title into one file name. The nine characters names cannot
 * hold and control characters become "_", leading spaces and trailing dots and spaces are dropped,
 * and reserved device names get a leading "_". A result that is empty or only dots becomes the
 * fallback. A table of titles drives one test, and the others cover a null title and cutting to a
 * unit limit without splitting a surrogate pair.
 */
#include "util/SafeFileName.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Calls safeFileNamePart with "stream" as the fallback and 200 units as the default limit, and
// copies exactly length() units so the comparison sees the whole result.
std::u16string safe(const char16_t* text, uint32_t maxUnits = 200) {
    const WideTextBuffer name = safeFileNamePart(text, maxUnits, u"stream");
    return std::u16string(name.data(), name.length());
}

// what labels the case in a failure message; title is the input and expected is the whole name it
// must give.
struct NameCase {
    const char* what;
    const char16_t* title;
    const char16_t* expected;
};

// Titles a server could send, and the file name each becomes.
const NameCase kCases[] = {
    {"plain", u"Morning Show", u"Morning Show"},
    {"the nine characters names cannot hold", u"a\\b/c:d*e?f\"g<h>i|j", u"a_b_c_d_e_f_g_h_i_j"},
    {"a path that climbs out", u"..\\..\\Windows\\evil", u".._.._Windows_evil"},
    {"a drive", u"C:\\autoexec", u"C__autoexec"},
    {"a UNC path", u"\\\\server\\share\\x", u"__server_share_x"},
    {"only dots", u"....", u"stream"},
    {"dot dot", u"..", u"stream"},
    {"dots and spaces at the end", u"Live. . .  ", u"Live"},
    {"spaces at the start", u"   Live", u"Live"},
    {"control characters", u"a\tb\nc\x01" u"d\x1f" u"e", u"a_b_c_d_e"},
    {"empty", u"", u"stream"},
    {"only spaces", u"     ", u"stream"},
    {"device name", u"CON", u"_CON"},
    {"device name in lower case", u"nul", u"_nul"},
    {"device name with an extension", u"aux.radio", u"_aux.radio"},
    {"device name with spaces before the extension", u"prn  .x", u"_prn  .x"},
    {"numbered ports", u"COM1", u"_COM1"},
    {"numbered ports, last", u"lpt9", u"_lpt9"},
    {"superscript port digit", u"COM\u00b9", u"_COM\u00b9"},
    {"console names", u"CONIN$", u"_CONIN$"},
    {"not a device: a longer word", u"CONCERT", u"CONCERT"},
    {"not a device: port 0", u"COM0", u"COM0"},
    {"not a device: port 10", u"COM10", u"COM10"},
    {"emoji kept whole", u"Radio \U0001F3B5 One", u"Radio \U0001F3B5 One"},
    {"letters of other scripts", u"\u0420\u0430\u0434\u0438\u043e \u97f3\u697d", u"\u0420\u0430\u0434\u0438\u043e \u97f3\u697d"},
};

TEST(SafeFileName, HostileTitlesBecomeOneNameInsideTheFolder) {
    for (const NameCase& c : kCases) {
        EXPECT_EQ(safe(c.title), std::u16string(c.expected)) << c.what;
    }
}

TEST(SafeFileName, NullIsTheFallback) {
    EXPECT_EQ(safe(nullptr), u"stream");
}

TEST(SafeFileName, LongTitlesAreCutWithoutSplittingACharacter) {
    const std::u16string title(300, u'x');
    EXPECT_EQ(safe(title.c_str(), 50), std::u16string(50, u'x'));

    // A surrogate pair that would straddle the limit is left out whole.
    const std::u16string emoji = std::u16string(49, u'a') + u"\U0001F3B5" + u"b";
    // 49 'a's plus the two-unit pair would need 51 units, more than the 50 allowed, so the pair is
    // dropped whole; with a limit of 51 it fits.
    EXPECT_EQ(safe(emoji.c_str(), 50), std::u16string(49, u'a'));
    EXPECT_EQ(safe(emoji.c_str(), 51), std::u16string(49, u'a') + u"\U0001F3B5");

    // What the cut leaves at the end is cleaned again.
    const std::u16string dotted = std::u16string(10, u'y') + u". . . tail";
    // The first 14 units are ten 'y's followed by ". . ", and stripping those trailing dots and
    // spaces leaves only the ten 'y's.
    EXPECT_EQ(safe(dotted.c_str(), 14), std::u16string(10, u'y'));

    // A device name with its "_" still fits.
    EXPECT_EQ(safe(u"CON", 3), u"_CO");
}

}  // namespace
