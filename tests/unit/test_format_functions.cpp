// The built-in functions of the title-format language, called through formatString as a user's
// format calls them.
#include "titlefmt/Functions.h"

#include "format_test_fields.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

// One found field, artist = "A". An empty FieldValues leaves every field unfound.
const FieldValues kArtist = {{u"artist", u"A"}};

TEST(FormatFunctions, Conditionals) {
    // $if and $if2 test whether their first argument found a field, so the literal x counts as
    // false. $iflonger compares the length against a signed number, so an empty text is longer
    // than −1. $ifgreater compares signed numbers, so −1 is not greater than 0.
    expectFormatCases({
        {u"$if2(%artist%,no artist)", kArtist, u"A"},
        {u"$if2(%artist%,no artist)", {}, u"no artist"},
        {u"$if(%artist%,yes,no)", kArtist, u"yes"},
        {u"$if(%artist%,yes,no)", {}, u"no"},
        {u"$if(x,yes,no)", {}, u"no"},
        {u"$iflonger(abc,2,L,S)", {}, u"L"},
        {u"$iflonger(abc,3,L,S)", {}, u"S"},
        {u"$iflonger(,-1,L,S)", {}, u"L"},
        {u"$ifgreater(10,9,G,N)", {}, u"G"},
        {u"$ifgreater(9,9,G,N)", {}, u"N"},
        {u"$ifgreater(-1,0,G,N)", {}, u"N"},
        // Both branches are evaluated, so both puts happen, in order.
        {u"$if(%artist%,$puts(v,1),$puts(v,2))$get(v)", kArtist, u"2"},
    });
}

TEST(FormatFunctions, WrongArgumentCounts) {
    // A wrong count for $if, $if2, $iflonger or $ifgreater gives an error text, with $if2 sharing
    // the $IF text. The numeric, search, width, variable, $abbr and $replace calls listed give
    // empty output, including too many arguments for $num, $hex and $strstr. The last cases show
    // that other functions ignore extra arguments.
    expectFormatCases({
        {u"$if(%a%,x)", {}, u"[INVALID $IF SYNTAX]"},
        {u"$if(a,b,c,d)", {}, u"[INVALID $IF SYNTAX]"},
        {u"$if2(a)", {}, u"[INVALID $IF SYNTAX]"},
        {u"$if2(a,b,c)", {}, u"[INVALID $IF SYNTAX]"},
        {u"$iflonger(a,1,b)", {}, u"[INVALID $IFLONGER SYNTAX]"},
        {u"$iflonger(a,1,b,c,d)", {}, u"[INVALID $IFLONGER SYNTAX]"},
        {u"$ifgreater(1,2,3)", {}, u"[INVALID $IFGREATER SYNTAX]"},
        {u"$num(1)$num(1,2,3)$dec(1)$hex(1)$hex(1,2,3)", {}, u""},
        {u"$strchr(a)$strlchr(a)$strrchr(a)$strstr(a)$strstr(a,a,a)", {}, u""},
        {u"$pad(a)$cut(a)$padcut(a)$substr(a)$put(a)$puts(a)$get(a)", {}, u""},
        {u"$abbr(a b,1,2)", {}, u""},
        {u"$replace(a,a)", {}, u""},
        // Extra arguments are ignored.
        {u"$substr(abcdef,2,4,9)", {}, u"bcd"},
        {u"$replace(a-b,-,+,x)", {}, u"a+b"},
        {u"$upper(a,b)$len(ab,c)", {}, u"A2"},
    });
}

TEST(FormatFunctions, CaseChangesTouchOnlyAsciiLetters) {
    // $upper and $lower change only A–Z and a–z. $caps lowers each word and raises its first
    // letter, while $caps2 only raises the first letter. Apostrophes and underscores stay inside a
    // word, and a hyphen starts a new one.
    expectFormatCases({
        {u"$upper(café)", {}, u"CAFé"},
        {u"$lower(ÀBC)", {}, u"Àbc"},
        // In a format a single quote starts raw text, so texts with apostrophes come from fields.
        {u"$caps(%t%)", {{u"t", u"blah BLAH o'neil"}}, u"Blah Blah O'neil"},
        {u"$caps(o''neil)", {}, u"O'neil"},
        {u"$caps2(blah BLAH)", {}, u"Blah BLAH"},
        {u"$caps(snake_CASE x-ray)", {}, u"Snake_case X-Ray"},
        // Accented letters are word characters; dashes and ideographic spaces are not.
        {u"$caps(élan VITAL)", {}, u"élan Vital"},
        {u"$caps(a—b　c)", {}, u"A—B　C"},
        {u"$caps2(x ÉTÉ)", {}, u"X ÉTÉ"},
    });
}

TEST(FormatFunctions, Width) {
    // $pad fills with spaces up to the width and never cuts. A pad text fills in reverse: "12"
    // filling two places gives "21", and "xyz" filling three gives "zyx". An empty pad text falls
    // back to spaces. $cut with a negative width keeps everything, while $padcut with one gives
    // nothing.
    expectFormatCases({
        {u"$pad(ab,5)", {}, u"ab   "},
        {u"$pad(abcdef,3)", {}, u"abcdef"},
        {u"$pad(a,3,12)", {}, u"a21"},
        {u"$pad(,3,xyz)", {}, u"zyx"},
        {u"$pad(a,4,)", {}, u"a   "},
        {u"$cut(abcdef,3)", {}, u"abc"},
        {u"$cut(abc,-1)", {}, u"abc"},
        {u"$cut(abc,0)", {}, u""},
        {u"$padcut(abcdef,3)", {}, u"abc"},
        {u"$padcut(ab,4,.)", {}, u"ab.."},
        {u"$padcut(ab,-4,.)", {}, u""},
    });
}

TEST(FormatFunctions, Abbreviation) {
    // $abbr keeps the first character of most words. Words of digits, such as 100 and 2, and words
    // such as VI, RPG, rpg and MCMLXXXIV are kept whole, and a hyphen splits words. A bracketed
    // part that comes from a field stays, with its spaces dropped. With a second argument, a
    // shorter text is returned unchanged: "abc" with 4 stays "abc", while "abcd" becomes "a".
    expectFormatCases({
        {u"$abbr(Final Fantasy VI)", {}, u"FFVI"},
        {u"$abbr(Final Fantasy X-2)", {}, u"FFX2"},
        {u"$abbr(Super Mario RPG)", {}, u"SMRPG"},
        {u"$abbr(%t%)", {{u"t", u"Top 100 [Remix]"}}, u"T100[Remix]"},
        // Written into the format, «[Remix]» is a section without a field, which vanishes.
        {u"$abbr(Top 100 [Remix])", {}, u"T100"},
        {u"$abbr(%t%)", {{u"t", u"a [b c] VI]x"}}, u"a[bcVI]x"},
        {u"$abbr(abcd,4)", {}, u"a"},
        {u"$abbr(abc,4)", {}, u"abc"},
        {u"$abbr(Rpgmaker rpg)", {}, u"Rrpg"},
        {u"$abbr(Vi MCMLXXXIV)", {}, u"VMCMLXXXIV"},
        {u"$abbr('  .-')", {}, u""},
    });
}

TEST(FormatFunctions, Selection) {
    // On a tie the first candidate wins, and an empty argument is the shortest.
    expectFormatCases({
        {u"$longest(ab,cd,e)", {}, u"ab"},
        {u"$longest(a,bcd,ef)", {}, u"bcd"},
        {u"$longest(,)", {}, u""},
        {u"$shortest(ab,c,d)", {}, u"c"},
        {u"$shortest(ab,,cd)", {}, u""},
    });
}

TEST(FormatFunctions, Numbers) {
    // $num and $dec skip leading spaces, read an optional sign and digits, and stop at the first
    // other character; no digits means 0. A value outside int32 is clamped, then printed as
    // unsigned 32-bit: −1 prints 4294967295, and −2147483649 clamps to −2147483648, printed as
    // 2147483648. Arithmetic wraps in 32 bits, so 65536 × 65536 gives 0. $div skips a zero divisor
    // and truncates toward zero, and $mod by zero leaves the value.
    expectFormatCases({
        {u"$num(7,3)", {}, u"007"},
        {u"$dec(7,3)", {}, u"007"},
        {u"$num(1234,2)", {}, u"1234"},
        {u"$hex(255,4)", {}, u"00ff"},
        {u"$num(-1,0)", {}, u"4294967295"},
        {u"$hex(-1,0)", {}, u"ffffffff"},
        {u"$num( 12abc,3)", {}, u"012"},
        {u"$num(+5,2)$num(abc,2)", {}, u"0500"},
        {u"$num(2147483648,0)", {}, u"2147483647"},
        {u"$num(-2147483649,0)", {}, u"2147483648"},
        // Widths beyond 15, negative ones included, fill to 15.
        {u"$num(7,15)", {}, u"000000000000007"},
        {u"$num(7,16)", {}, u"000000000000007"},
        {u"$hex(7,1000000)", {}, u"000000000000007"},
        {u"$num(7,-1)", {}, u"000000000000007"},
        {u"$add(1,2,3)", {}, u"6"},
        {u"$add(2147483647,1)", {}, u"-2147483648"},
        {u"$sub(10,3,2)", {}, u"5"},
        {u"$sub(5)", {}, u"5"},
        {u"$mul()", {}, u"0"},
        {u"$mul(65536,65536)", {}, u"0"},
        {u"$mul(-3,4)", {}, u"-12"},
        {u"$div(7,0,2)", {}, u"3"},
        {u"$div(-7,2)", {}, u"-3"},
        {u"$mod(-7,3)", {}, u"-1"},
        {u"$mod(7,0)", {}, u"7"},
        // The smallest number by -1 wraps for $div and leaves no remainder for $mod.
        {u"$div(-2147483648,-1)", {}, u"-2147483648"},
        {u"$mod(-2147483648,-1)", {}, u"0"},
        {u"$div(-2147483648,-1,2)", {}, u"-1073741824"},
        {u"$min(3,-2,5)$max(3,-2,5)", {}, u"-25"},
        {u"$max(x)", {}, u"0"},
        {u"$len(abc)", {}, u"3"},
    });
}

TEST(FormatFunctions, Searching) {
    // Positions count from 1, and 0 means not found. $strchr and $strlchr find the first match and
    // $strrchr the last; they use only the first unit of the search text, so "cx" finds c. An
    // empty search gives length + 1 for $strchr, 0 for $strrchr and 1 for $strstr. Finding "aaab"
    // at 7 shows a failed partial match does not skip ahead.
    expectFormatCases({
        {u"$strchr(abcabc,c)", {}, u"3"},
        {u"$strlchr(abcabc,c)", {}, u"3"},
        {u"$strrchr(abcabc,c)", {}, u"6"},
        {u"$strstr(abcabc,ca)", {}, u"3"},
        {u"$strchr(abc,x)", {}, u"0"},
        {u"$strchr(abc,)", {}, u"4"},
        {u"$strchr(abc,cx)", {}, u"3"},
        {u"$strrchr(abc,)", {}, u"0"},
        {u"$strstr(abc,)", {}, u"1"},
        {u"$strstr(abc,abcd)", {}, u"0"},
        {u"$strstr(aabaabaaab,aaab)", {}, u"7"},
    });
}

TEST(FormatFunctions, TextPieces) {
    // $substr takes 1-based inclusive bounds; with one bound it returns that single unit. A start
    // below 1 is raised to 1, an end past the text is cut, and a start after the end gives
    // nothing. $filename drops everything up to the last backslash or slash, then the last dot and
    // what follows it. $replace works left to right without overlap, so "aaa" with aa→b gives
    // "ba".
    expectFormatCases({
        {u"$substr(abcdef,2,4)", {}, u"bcd"},
        {u"$substr(abcdef,3)", {}, u"c"},
        {u"$substr(abc,0)", {}, u""},
        {u"$substr(abc,2,9)", {}, u"bc"},
        {u"$substr(abc,7)", {}, u""},
        {u"$substr(abc,-5,1)", {}, u"a"},
        {u"$substr(abc,3,2)", {}, u""},
        {u"$filename(C:\\music\\a.b.ogg)", {}, u"a"},
        {u"$filename(song.ogg)", {}, u"song"},
        {u"$filename(C:\\dir.x\\file)", {}, u"file"},
        {u"$filename(http://host/radio/live.ogg)", {}, u"live"},
        {u"$filename(http://host/radio/)", {}, u""},
        {u"$replace(a-b-c,-,+)", {}, u"a+b+c"},
        {u"$replace(aaa,aa,b)", {}, u"ba"},
        {u"$replace(aabaabaaab,aab,X)", {}, u"XXaX"},
        {u"$replace(abab,ab,)", {}, u""},
        {u"$replace(,a,b)", {}, u""},
        // An empty search text leaves the text as it is.
        {u"$replace(abc,,x)", {}, u"abc"},
    });
}

TEST(FormatFunctions, Variables) {
    // Names ignore case, so $get(X) reads x and $puts(X,2) overwrites x. $put stores and outputs,
    // $puts only stores, and an unset variable reads as empty. $null evaluates its arguments for
    // their effects but outputs nothing.
    expectFormatCases({
        {u"$put(x,5)$get(X)", {}, u"55"},
        {u"$puts(x,5)$get(x)", {}, u"5"},
        {u"$get(x)", {}, u""},
        {u"$puts(x,1)$puts(X,2)$get(x)", {}, u"2"},
        {u"$puts(a,1)$puts(b,2)$get(a)$get(b)", {}, u"12"},
        {u"$null(a,$puts(x,1))$get(x)", {}, u"1"},
        // Variables live for one formatting call only.
        {u"$get(x)", {}, u""},
    });
}

TEST(FormatFunctions, FunctionNamesIgnoreAsciiCase) {
    // findFormatFunction takes a name and its length in units and matches A–Z against a–z only.
    // Aliases share one entry, so num and dec, and strchr and strlchr, return the same pointer. A
    // trailing space, or a non-ASCII letter in place of i, finds nothing.
    EXPECT_NE(findFormatFunction(u"SysTime_Year", 12), nullptr);
    EXPECT_EQ(findFormatFunction(u"if2", 3), findFormatFunction(u"IF2", 3));
    EXPECT_EQ(findFormatFunction(u"num", 3), findFormatFunction(u"dec", 3));
    EXPECT_EQ(findFormatFunction(u"strchr", 6), findFormatFunction(u"strlchr", 7));
    EXPECT_EQ(findFormatFunction(u"if ", 3), nullptr);
    EXPECT_EQ(findFormatFunction(u"ıf", 2), nullptr);
}

// True only for a non-empty text made entirely of ASCII digits.
bool allDigits(const std::u16string& text) {
    for (const char16_t unit : text) {
        if (unit < u'0' || unit > u'9') {
            return false;
        }
    }
    return !text.empty();
}

TEST(FormatFunctions, LocalTime) {
    // $systime_year ignores its arguments and gives four digits.
    const std::u16string year = formatWith(u"$systime_year(ignored,args)");
    ASSERT_EQ(year.size(), 4u);
    EXPECT_TRUE(allDigits(year));
    EXPECT_GE(std::stoi(std::string(year.begin(), year.end())), 2024);

    const std::u16string parts = formatWith(
        u"$systime_month()|$systime_day()|$systime_hour()|$systime_minute()|$systime_second()");
    // The other five parts are two digits each, joined by |, so 5 × 2 + 4 = 14 units and part i
    // starts at unit 3i. The limit of 60 for the second allows a leap second.
    ASSERT_EQ(parts.size(), 14u);
    const int limits[] = {12, 31, 23, 59, 60};
    for (size_t i = 0; i < 5; ++i) {
        const std::u16string field = parts.substr(i * 3, 2);
        ASSERT_TRUE(allDigits(field));
        EXPECT_LE(std::stoi(std::string(field.begin(), field.end())), limits[i]);
    }
}

}  // namespace
