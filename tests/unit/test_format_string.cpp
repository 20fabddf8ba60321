// The title-format engine: fields, sections, quotes, function calls and their arguments, the
// bracket scanner, the in-band error texts and the bounds on nesting and output.
#include "titlefmt/FormatString.h"

#include "format_test_fields.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

const std::u16string kSyntaxError = kSyntaxErrorText;
const std::u16string kUnknownFunction = kUnknownFunctionText;
const std::u16string kNestedTooDeeply = kNestedTooDeeplyText;
const std::u16string kResultTooLong = kResultTooLongText;
const std::u16string kTooComplex = kTooComplexText;

const FieldValues kArtistAndTitle = {{u"artist", u"A"}, {u"title", u"T"}};
const FieldValues kTitleOnly = {{u"title", u"T"}};

std::u16string repeated(const std::u16string& text, size_t times) {
    std::u16string result;
    for (size_t i = 0; i < times; ++i) {
        result += text;
    }
    return result;
}

std::u16string decimal(uint32_t number) {
    const std::string digits = std::to_string(number);
    return std::u16string(digits.begin(), digits.end());
}

// «$name(» + `fillers` arguments «a» + `last` + «)».
std::u16string callWithArguments(const std::u16string& name, size_t fillers,
                                 const std::u16string& last) {
    return u"$" + name + u"(" + repeated(u"a,", fillers) + last + u")";
}

TEST(FormatString, LiteralTextFieldsSectionsAndQuotes) {
    expectFormatCases({
        {u"", {}, u""},
        {u"100%% sure", {}, u"100% sure"},
        {u"$$5", {}, u"$5"},
        {u"it''s", {}, u"it's"},
        {u"a,b\\c", {}, u"a,b\\c"},
        {u"%artist% - %title%", kTitleOnly, u"? - T"},
        {u"%artist% - %title%", kArtistAndTitle, u"A - T"},
        {u"[%artist% - ]%title%", kTitleOnly, u"T"},
        {u"[%artist% - ]%title%", kArtistAndTitle, u"A - T"},
        {u"[abc]", {}, u""},
        {u"[a[%title%]b]", kTitleOnly, u"aTb"},
        {u"[a[%artist%]b]", kTitleOnly, u""},
        {u"'[x]'", {}, u"[x]"},
        {u"'%'", {}, u"%"},
        {u"'a''b'", {}, u"ab"},
        {u"x%empty%y", {{u"empty", u""}}, u"x?y"},
        {u"[x%empty%]", {{u"empty", u""}}, u""},
        {u"%%%title%", kTitleOnly, u"%T"},
    });
}

TEST(FormatString, SyntaxErrorAtTopLevelIsTheWholeResult) {
    for (const std::u16string format :
         {u"%artist", u"abc %artist", u"%", u"abc%", u"$", u"$abc", u"$(x)", u"'", u"abc'x",
          u"x]", u"a(b)", u")", u"[abc", u"[a)]", u"$f(a", u"$f(a]", u"$f('a)", u"$f(a,'b)",
          u"%%%", u"[%title%'x]"}) {
        SCOPED_TRACE(testing::PrintToString(format));
        EXPECT_EQ(formatWith(format, kArtistAndTitle), kSyntaxError);
    }
}

TEST(FormatString, SyntaxErrorInsideSectionOrArgumentStaysThere) {
    expectFormatCases({
        // The section keeps its found count, so it shows the error text only with a value.
        {u"a[%artist% %x]b", kArtistAndTitle, u"a" + kSyntaxError + u"b"},
        {u"a[%artist% %x]b", kTitleOnly, u"ab"},
        // The comma inside the field name splits the arguments.
        {u"$if2(%a,b%,c)", {}, u"[INVALID $IF SYNTAX]"},
        {u"$lower(%a,b%)", {}, u"[syntax error in formatting string]"},
        {u"$len(a(b))x", {}, u"35x"},
    });
}

TEST(FormatString, UnknownFunctionStillEvaluatesItsArguments) {
    expectFormatCases({
        {u"$foo(x)", {}, kUnknownFunction},
        {u"a$foo(x)b", {}, u"a" + kUnknownFunction + u"b"},
        {u"$IF2(%artist%,b)", kArtistAndTitle, u"A"},
        {u"$if2 (%artist%,b)", kArtistAndTitle, kUnknownFunction},
        {u"$foo($puts(v,1))$get(v)", {}, kUnknownFunction + u"1"},
        {u"[$foo(%artist%)]", kArtistAndTitle, kUnknownFunction},
        {u"[$foo(%artist%)]", kTitleOnly, u""},
    });
}

TEST(FormatString, FieldsInsideArgumentsDecideTheSection) {
    expectFormatCases({
        {u"[$if(%artist%,,x)y]", kArtistAndTitle, u"y"},
        {u"[$if(%artist%,,x)y]", kTitleOnly, u""},
        // A section inside an argument inside a section.
        {u"[$if2([%artist%],b)]", kArtistAndTitle, u"A"},
        {u"[$if2([%artist%],b)]", kTitleOnly, u""},
        {u"[x$if2([%artist%-],%title%)y]", kTitleOnly, u"xTy"},
        {u"[x$if2([%artist%-],%title%)y]", kArtistAndTitle, u"xA-y"},
    });
}

TEST(FormatString, ScannerSkipsQuotesAndCountsBracketsApart) {
    expectFormatCases({
        {u"$if2(%none%,'(,)')", {}, u"(,)"},
        {u"[%title%'[']", kTitleOnly, u"T["},
        {u"[%title%']']", kTitleOnly, u"T]"},
        {u"$if2(%title%,'x)", kTitleOnly, kSyntaxError},
        // «[(])» balances for the scanner, so the call has two arguments; evaluating the first
        // is a syntax error of its own (35 units).
        {u"$len([(]),x)", {}, u"35"},
    });
}

TEST(FormatString, FieldNameIsPassedExactlyAsWritten) {
    FormatTestFields fields(FieldValues{{u"$upper(a)", u"V"}});
    EXPECT_EQ(fields.format(u"%$upper(a)%|%Artist Name %|%x,y%"), u"V|?|?");
    EXPECT_EQ(fields.askedFor(),
              (std::vector<std::u16string>{u"$upper(a)", u"Artist Name ", u"x,y"}));
}

TEST(FormatString, EveryFieldIsLookedUpOnceInOrder) {
    FormatTestFields fields(FieldValues{kArtistAndTitle});
    EXPECT_EQ(fields.format(u"[%artist%]$if(%title%,%artist%,%x%)$foo(%y%)"),
              u"A" + std::u16string(u"A") + kUnknownFunction);
    EXPECT_EQ(fields.askedFor(),
              (std::vector<std::u16string>{u"artist", u"title", u"artist", u"x", u"y"}));
}

// Values that the caller keeps: nothing is handed back without a release callback.
char16_t* lookupKeptValue(const char16_t* name, void* userData) {
    return std::u16string(name) == u"title" ? static_cast<char16_t*>(userData) : nullptr;
}

TEST(FormatString, WorksWithoutReleaseCallbackOrLookup) {
    char16_t kept[] = u"Kept";
    char16_t* result = formatString(u"%title% %x%", &lookupKeptValue, nullptr, kept);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(std::u16string(result), u"Kept ?");
    EXPECT_EQ(std::u16string(kept), u"Kept");
    std::free(result);

    result = formatString(u"[%title%]%title%", nullptr, nullptr, nullptr);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(std::u16string(result), u"?");
    std::free(result);
}

TEST(FormatString, FormatTextIsNotModified) {
    const std::u16string format = u"[%artist% - ]$if2(%title%,$pad(x,3))%bad";
    const std::u16string copy = format;
    formatWith(format, kArtistAndTitle);
    EXPECT_EQ(format, copy);
}

TEST(FormatString, EmptyArgumentListIsOneEmptyArgument) {
    expectFormatCases({
        {u"$len()", {}, u"0"},
        {u"$if2()", {}, u"[INVALID $IF SYNTAX]"},
        {u"$if2(,)", {}, u""},
        {u"$longest(,x,)", {}, u"x"},
    });
}

TEST(FormatString, AtMost64ArgumentsAreEvaluated) {
    EXPECT_EQ(formatWith(callWithArguments(u"longest", 63, u"bb")), u"bb");
    EXPECT_EQ(formatWith(callWithArguments(u"longest", 64, u"bb")), u"a");
    EXPECT_EQ(formatWith(callWithArguments(u"null", 63, u"$puts(v,set)") + u"$get(v)"), u"set");
    EXPECT_EQ(formatWith(callWithArguments(u"null", 64, u"$puts(v,set)") + u"$get(v)"), u"");
    // 70 arguments: the six beyond the 64th are not evaluated.
    const std::u16string seventy =
        u"$null(" + repeated(u"a,", 64) + repeated(u"$puts(v,set),", 5) + u"$puts(v,set))";
    EXPECT_EQ(formatWith(seventy + u"$get(v)"), u"");
    // The ignored part of the list is still scanned for the end of the call.
    EXPECT_EQ(formatWith(callWithArguments(u"null", 70, u"'))'") + u"x"), u"x");
}

TEST(FormatString, NestingUpToTheLimitWorks) {
    const size_t depth = kMaxFormatNesting;
    EXPECT_EQ(formatWith(repeated(u"[", depth) + u"%title%" + repeated(u"]", depth), kTitleOnly),
              u"T");
    EXPECT_EQ(formatWith(repeated(u"$upper(", depth) + u"a" + repeated(u")", depth)), u"A");
    EXPECT_EQ(formatWith(repeated(u"$if2([", depth / 2) + u"%title%" + repeated(u"],x)", depth / 2),
                         kTitleOnly),
              u"T");
}

TEST(FormatString, NestingBeyondTheLimitIsTheWholeResult) {
    const size_t depth = kMaxFormatNesting + 1;
    EXPECT_EQ(formatWith(u"x" + repeated(u"[", depth) + u"%title%" + repeated(u"]", depth),
                         kTitleOnly),
              kNestedTooDeeply);
    EXPECT_EQ(formatWith(repeated(u"$upper(", depth) + u"a" + repeated(u")", depth) + u"y"),
              kNestedTooDeeply);
    EXPECT_EQ(formatWith(repeated(u"[$if2(", 100000) + repeated(u"a,b)]", 100000)),
              kNestedTooDeeply);
}

TEST(FormatString, DeepUnbalancedNestingIsASyntaxError) {
    EXPECT_EQ(formatWith(repeated(u"[", 200000)), kSyntaxError);
    EXPECT_EQ(formatWith(repeated(u"$a(", 200000)), kSyntaxError);
    EXPECT_EQ(formatWith(repeated(u"(", 200000)), kSyntaxError);
}

TEST(FormatString, OutputBeyondTheBoundIsTheWholeResult) {
    EXPECT_EQ(formatWith(u"$len($pad(x,100000))"), u"100000");
    EXPECT_EQ(formatWith(u"a$pad(x,2147483647)"), kResultTooLong);
    EXPECT_EQ(formatWith(u"$padcut(,2147483647,xy)"), kResultTooLong);
    // A variable fed back into itself doubles with every step.
    const std::u16string doubling =
        u"$puts(v,0123456789)" + repeated(u"$puts(v,$get(v)$get(v))", 30) + u"$len($get(v))";
    EXPECT_EQ(formatWith(doubling), kResultTooLong);
    const std::u16string growing = u"$puts(v,aa)" +
                                   repeated(u"$puts(v,$replace($get(v),a,$get(v)))", 8) + u"x";
    EXPECT_EQ(formatWith(growing), kResultTooLong);
}

// A field far longer than any title, and one of the longest length a text may have. The bounds
// apply to what the evaluation really builds, not to how often a text is copied between levels.
const std::u16string kLongArtist(1400000, u'a');
const std::u16string kLongestText(kMaxFormatTextUnits, u'x');

TEST(FormatString, ShortResultOverAHugeFieldSucceeds) {
    const FieldValues fields = {{u"artist", kLongArtist}, {u"title", u"T"}};
    expectFormatCases({
        {u"$cut(%artist%,10)", fields, u"aaaaaaaaaa"},
        {u"[$if2(%performer%,%artist%) - ]$if2(%title%,%filename%)", fields, kLongArtist + u" - T"},
        {u"[$len($upper($lower($caps($if2(%performer%,[%artist%])))))]", fields, u"1400000"},
        {u"$len($longest(%artist%,x,%artist%))", fields, u"1400000"},
        {u"$puts(v,%artist%)$len($get(v))|$substr($get(v),1399999,1400000)", fields, u"1400000|aa"},
    });
}

TEST(FormatString, TextOfTheLongestLengthSucceedsAndOneUnitMoreFails) {
    const FieldValues longest = {{u"artist", kLongestText}};
    EXPECT_EQ(formatWith(u"%artist%", longest), kLongestText);
    EXPECT_EQ(formatWith(u"[$if2(%performer%,%artist%)]", longest), kLongestText);
    EXPECT_EQ(formatWith(u"$pad(x," + decimal(kMaxFormatTextUnits) + u")").size(), kMaxFormatTextUnits);

    EXPECT_EQ(formatWith(u"%artist%x", longest), kResultTooLong);
    EXPECT_EQ(formatWith(u"$pad(x," + decimal(kMaxFormatTextUnits + 1) + u")"), kResultTooLong);
    // Three copies of the 1.4-million-unit field side by side are really too long.
    EXPECT_EQ(formatWith(u"%artist%-%artist%-%artist%", {{u"artist", kLongArtist}}), kResultTooLong);
    // So is an argument, even when the function would cut it short.
    EXPECT_EQ(formatWith(u"$cut(%artist%x,1)", longest), kResultTooLong);
}

TEST(FormatString, CopiesOfAHugeFieldAreBoundedInWorkAndMemory) {
    const FieldValues longest = {{u"artist", kLongestText}};
    // Every level copies the field into the level around it: 6 levels write 7 copies, within the
    // bound, and 64 levels would write 65.
    const auto nest = [](size_t depth) {
        return repeated(u"$if2(", depth) + u"%artist%" + repeated(u",x)", depth);
    };
    EXPECT_EQ(formatWith(nest(6), longest), kLongestText);
    EXPECT_EQ(formatWith(nest(kMaxFormatNesting), longest), kTooComplex);
    // The arguments of a call are all held until it is made: 64 copies at once would need 1 GB.
    EXPECT_EQ(formatWith(u"$longest(" + repeated(u"%artist%,", 63) + u"%artist%)", longest), kTooComplex);
    // A variable read again and again writes its value every time.
    EXPECT_EQ(formatWith(u"$puts(v,%artist%)" + repeated(u"$len($get(v))", 100), longest), kTooComplex);
}

}  // namespace
