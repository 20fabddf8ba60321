// The built-in functions of the title-format language and the table the engine looks them up in.
// Every function reads its evaluated arguments and emits its result with emit/emitText; a
// function stops early when emit refuses more output. Numbers are signed 32-bit and wrap around.
#include "titlefmt/Functions.h"

#include "titlefmt/FormatString.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <string_view>
#include <vector>

namespace {

using Text = std::u16string_view;

constexpr char16_t kInvalidIfText[] = u"[INVALID $IF SYNTAX]";
constexpr char16_t kInvalidIfLongerText[] = u"[INVALID $IFLONGER SYNTAX]";
constexpr char16_t kInvalidIfGreaterText[] = u"[INVALID $IFGREATER SYNTAX]";

// $num and $hex zero-fill to at most this many units; a larger width, or a negative one (which
// reads as a huge unsigned width), fills to this width.
constexpr uint32_t kMaxNumberWidth = 15;

bool emitView(FormatContext* context, Text text) {
    return emitText(context, text.data(), static_cast<uint32_t>(text.size()));
}

// Reads a number the way the C runtime's wcstol does in base 10: optional white space, optional
// sign, decimal digits up to the first other unit; 0 without digits; values outside the signed
// 32-bit range become the nearest limit. White space and digits are the ASCII ones, so that a
// number reads the same on every system.
int32_t readNumber(const char16_t* text) {
    while (*text == u' ' || (*text >= u'\t' && *text <= u'\r')) {
        ++text;
    }
    bool negative = false;
    if (*text == u'+' || *text == u'-') {
        negative = *text == u'-';
        ++text;
    }
    constexpr int64_t kBeyondRange = int64_t{1} << 31;
    int64_t magnitude = 0;
    for (; *text >= u'0' && *text <= u'9'; ++text) {
        if (magnitude < kBeyondRange) {
            magnitude = magnitude * 10 + (*text - u'0');
        }
    }
    if (magnitude > kBeyondRange) {
        magnitude = kBeyondRange;
    }
    if (negative) {
        return static_cast<int32_t>(-magnitude);
    }
    return magnitude >= kBeyondRange ? std::numeric_limits<int32_t>::max()
                                     : static_cast<int32_t>(magnitude);
}

// Writes `value` in `base` with at least `width` digits (zero-filled), as printf's %0Wu / %0Wx,
// with the width cut to kMaxNumberWidth.
bool emitUnsigned(FormatContext* context, uint32_t value, uint32_t base, uint32_t width) {
    constexpr char16_t kDigits[] = u"0123456789abcdef";
    constexpr uint32_t kRoom = 32;
    char16_t digits[kRoom];
    uint32_t start = kRoom;
    do {
        digits[--start] = kDigits[value % base];
        value /= base;
    } while (value != 0);
    while (kRoom - start < std::min(width, kMaxNumberWidth)) {
        digits[--start] = u'0';
    }
    return emitText(context, digits + start, kRoom - start);
}

// Writes `value` as printf's %i does.
bool emitInteger(FormatContext* context, int32_t value) {
    if (value < 0) {
        if (!emit(context, u'-')) {
            return false;
        }
        return emitUnsigned(context, 0u - static_cast<uint32_t>(value), 10, 0);
    }
    return emitUnsigned(context, static_cast<uint32_t>(value), 10, 0);
}

// Writes a 1-based position, or «0» when the search failed.
bool emitPosition(FormatContext* context, size_t index, bool found) {
    return emitUnsigned(context, found ? static_cast<uint32_t>(index + 1) : 0, 10, 0);
}

// Whether a unit is a letter or a digit. The C runtime's wide classification answers differently
// from one system and locale to the next, and a title must not change with them. ASCII and
// Latin-1 follow the Unicode letter and digit classes. Above Latin-1, the blocks of punctuation,
// symbols, surrogates and private use are not alphanumeric, and everything else (the letters and
// digits of the world's scripts, with their marks) is.
bool isAlphanumeric(char16_t unit) {
    if (unit < 0x80) {
        return (unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'Z') ||
               (unit >= u'a' && unit <= u'z');
    }
    if (unit < 0x100) {
        return unit == 0xAA || unit == 0xB5 || unit == 0xBA ||
               (unit >= 0xC0 && unit != 0xD7 && unit != 0xF7);
    }
    struct Block {
        char16_t first;
        char16_t last;
    };
    static constexpr Block kNotAlphanumeric[] = {
        {0x2000, 0x2BFF},  // general punctuation up to the miscellaneous symbols and arrows
        {0x2E00, 0x2E7F},  // supplemental punctuation
        {0x3000, 0x303F},  // CJK symbols and punctuation, with the ideographic space
        {0xD800, 0xF8FF},  // surrogate halves and private use
        {0xFE10, 0xFE1F},  // vertical forms
        {0xFE30, 0xFE6F},  // CJK compatibility forms and small form variants
        {0xFEFF, 0xFEFF},  // byte order mark
        {0xFF01, 0xFF0F},  // fullwidth punctuation
        {0xFF1A, 0xFF20},
        {0xFF3B, 0xFF40},
        {0xFF5B, 0xFF65},
        {0xFFE0, 0xFFFF},  // fullwidth signs and specials
    };
    for (const Block& block : kNotAlphanumeric) {
        if (unit >= block.first && unit <= block.last) {
            return false;
        }
    }
    return true;
}

// Word characters of $abbr, $caps and $caps2: the apostrophe, the underscore and alphanumerics.
bool isWordUnit(char16_t unit) {
    return unit == u'\'' || unit == u'_' || isAlphanumeric(unit);
}

// Finds the occurrences of a non-empty pattern in time linear in the lengths of text and pattern
// (Knuth-Morris-Pratt), so that long arguments cannot make a search quadratic.
class PatternSearch {
public:
    explicit PatternSearch(Text pattern) : pattern_(pattern), fallback_(pattern.size(), 0) {
        size_t matched = 0;
        for (size_t i = 1; i < pattern_.size(); ++i) {
            while (matched > 0 && pattern_[i] != pattern_[matched]) {
                matched = fallback_[matched - 1];
            }
            if (pattern_[i] == pattern_[matched]) {
                ++matched;
            }
            fallback_[i] = matched;
        }
    }

    // Index of the first occurrence that starts at or after `from`, or Text::npos.
    size_t findIn(Text text, size_t from) const {
        size_t matched = 0;
        for (size_t i = from; i < text.size(); ++i) {
            while (matched > 0 && text[i] != pattern_[matched]) {
                matched = fallback_[matched - 1];
            }
            if (text[i] == pattern_[matched]) {
                ++matched;
            }
            if (matched == pattern_.size()) {
                return i + 1 - matched;
            }
        }
        return Text::npos;
    }

private:
    Text pattern_;
    std::vector<size_t> fallback_;
};

std::tm localTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
#ifdef _WIN32
    localtime_s(&parts, &now);
#else
    localtime_r(&now, &parts);
#endif
    return parts;
}

// One call of a built-in function: the parameters of FormatFunction, with the readers and
// writers the functions share.
struct Call {
    uint32_t count;
    const char16_t* const* arguments;
    const int32_t* foundCounts;
    FormatContext* context;
    FormatVariable** variables;

    Text argument(uint32_t index) const { return Text(arguments[index]); }
    int32_t number(uint32_t index) const { return readNumber(arguments[index]); }
    bool put(char16_t unit) const { return emit(context, unit); }
    bool put(Text text) const { return emitView(context, text); }
};

// Fill text of $pad and $padcut: argument 3 when given and not empty, else one space.
Text fillText(const Call& call) {
    if (call.count >= 3 && !call.argument(2).empty()) {
        return call.argument(2);
    }
    return Text(u" ");
}

// Emits `units` units of fill, taking the fill text from its end backwards so that its first
// unit is always the last one emitted.
void emitFill(const Call& call, int64_t units) {
    const Text fill = fillText(call);
    while (units > 0) {
        --units;
        if (!call.put(fill[static_cast<size_t>(units % static_cast<int64_t>(fill.size()))])) {
            return;
        }
    }
}

void functionIf(const Call& call) {
    if (call.count != 3) {
        call.put(kInvalidIfText);
        return;
    }
    call.put(call.argument(call.foundCounts[0] != 0 ? 1 : 2));
}

void functionIf2(const Call& call) {
    if (call.count != 2) {
        call.put(kInvalidIfText);
        return;
    }
    call.put(call.argument(call.foundCounts[0] != 0 ? 0 : 1));
}

void functionUpper(const Call& call) {
    for (const char16_t unit : call.argument(0)) {
        if (!call.put(toUpperAscii(unit))) {
            return;
        }
    }
}

void functionLower(const Call& call) {
    for (const char16_t unit : call.argument(0)) {
        if (!call.put(toLowerAscii(unit))) {
            return;
        }
    }
}

void functionPad(const Call& call) {
    if (call.count < 2) {
        return;
    }
    const Text text = call.argument(0);
    if (call.put(text)) {
        emitFill(call, int64_t{call.number(1)} - static_cast<int64_t>(text.size()));
    }
}

void functionCut(const Call& call) {
    if (call.count < 2) {
        return;
    }
    int64_t remaining = call.number(1);
    for (const char16_t* unit = call.arguments[0]; *unit != 0 && remaining != 0;
         ++unit, --remaining) {
        if (!call.put(*unit)) {
            return;
        }
    }
}

void functionPadCut(const Call& call) {
    if (call.count < 2) {
        return;
    }
    int64_t remaining = call.number(1);
    for (const char16_t* unit = call.arguments[0]; *unit != 0 && remaining > 0;
         ++unit, --remaining) {
        if (!call.put(*unit)) {
            return;
        }
    }
    emitFill(call, remaining);
}

// Whether $abbr keeps the whole word that starts at `word`, where brackets are separators.
bool keepsWholeWord(const char16_t* word) {
    if (word[0] == u'[' || word[0] == u']') {
        return true;
    }
    bool roman = true;
    bool digits = true;
    for (const char16_t* unit = word; isWordUnit(*unit); ++unit) {
        roman = roman && Text(u"IVXLCDM").find(*unit) != Text::npos;
        digits = digits && *unit >= u'0' && *unit <= u'9';
    }
    if (roman || digits) {
        return true;
    }
    return toLowerAscii(word[0]) == u'r' && toLowerAscii(word[1]) == u'p' &&
           toLowerAscii(word[2]) == u'g' && !isWordUnit(word[3]);
}

void functionAbbr(const Call& call) {
    if (call.count > 2) {
        return;
    }
    const Text text = call.argument(0);
    if (call.count == 2 && static_cast<int64_t>(text.size()) < call.number(1)) {
        call.put(text);
        return;
    }
    // Brackets belong to words here, so that «[Remix]» stays one word.
    bool inWord = false;
    bool wholeWord = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (!isWordUnit(unit) && unit != u'[' && unit != u']') {
            inWord = false;
            continue;
        }
        if (!inWord) {
            inWord = true;
            wholeWord = keepsWholeWord(text.data() + i);
        } else if (!wholeWord) {
            continue;
        }
        if (!call.put(unit)) {
            return;
        }
    }
}

enum class RestOfWord { lowered, unchanged };

// $caps and $caps2: the first unit of every word goes upper case, the others as `rest` says.
void capitalise(const Call& call, RestOfWord rest) {
    bool afterSeparator = true;
    for (const char16_t unit : call.argument(0)) {
        char16_t result = unit;
        if (isWordUnit(unit)) {
            if (afterSeparator) {
                result = toUpperAscii(unit);
            } else if (rest == RestOfWord::lowered) {
                result = toLowerAscii(unit);
            }
            afterSeparator = false;
        } else {
            afterSeparator = true;
        }
        if (!call.put(result)) {
            return;
        }
    }
}

void functionCaps(const Call& call) {
    capitalise(call, RestOfWord::lowered);
}

void functionCaps2(const Call& call) {
    capitalise(call, RestOfWord::unchanged);
}

void functionLongest(const Call& call) {
    uint32_t best = 0;
    for (uint32_t i = 1; i < call.count; ++i) {
        if (call.argument(i).size() > call.argument(best).size()) {
            best = i;
        }
    }
    call.put(call.argument(best));
}

void functionShortest(const Call& call) {
    uint32_t best = 0;
    for (uint32_t i = 1; i < call.count; ++i) {
        if (call.argument(i).size() < call.argument(best).size()) {
            best = i;
        }
    }
    call.put(call.argument(best));
}

void functionIfLonger(const Call& call) {
    if (call.count != 4) {
        call.put(kInvalidIfLongerText);
        return;
    }
    const bool longer = static_cast<int64_t>(call.argument(0).size()) > int64_t{call.number(1)};
    call.put(call.argument(longer ? 2 : 3));
}

void functionIfGreater(const Call& call) {
    if (call.count != 4) {
        call.put(kInvalidIfGreaterText);
        return;
    }
    call.put(call.argument(call.number(0) > call.number(1) ? 2 : 3));
}

// $num and $hex: number 1 as an unsigned 32-bit number, zero-filled to the width number 2.
void emitZeroFilled(const Call& call, uint32_t base) {
    if (call.count == 2) {
        emitUnsigned(call.context, static_cast<uint32_t>(call.number(0)), base,
                     static_cast<uint32_t>(call.number(1)));
    }
}

void functionNum(const Call& call) {
    emitZeroFilled(call, 10);
}

void functionHex(const Call& call) {
    emitZeroFilled(call, 16);
}

void functionStrChr(const Call& call) {
    if (call.count != 2) {
        return;
    }
    // With an empty argument 2 the wanted unit is the terminator, found just behind the text.
    const char16_t wanted = call.arguments[1][0];
    const char16_t* unit = call.arguments[0];
    while (*unit != 0 && *unit != wanted) {
        ++unit;
    }
    emitPosition(call.context, static_cast<size_t>(unit - call.arguments[0]), *unit == wanted);
}

void functionStrRChr(const Call& call) {
    if (call.count != 2) {
        return;
    }
    const Text wanted = call.argument(1);
    const size_t index = wanted.empty() ? Text::npos : call.argument(0).rfind(wanted[0]);
    emitPosition(call.context, index, index != Text::npos);
}

void functionStrStr(const Call& call) {
    if (call.count != 2) {
        return;
    }
    const Text pattern = call.argument(1);
    const size_t index =
        pattern.empty() ? 0 : PatternSearch(pattern).findIn(call.argument(0), 0);
    emitPosition(call.context, index, index != Text::npos);
}

void functionSubstr(const Call& call) {
    if (call.count < 2) {
        return;
    }
    int64_t from = call.number(1);
    const int64_t to = call.count >= 3 ? call.number(2) : from;
    if (from < 1) {
        from = 1;
    }
    const Text text = call.argument(0);
    const int64_t last = to < static_cast<int64_t>(text.size()) ? to : static_cast<int64_t>(text.size());
    if (from <= last) {
        call.put(text.substr(static_cast<size_t>(from - 1), static_cast<size_t>(last - from + 1)));
    }
}

void functionLen(const Call& call) {
    emitUnsigned(call.context, static_cast<uint32_t>(call.argument(0).size()), 10, 0);
}

void functionAdd(const Call& call) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < call.count; ++i) {
        sum += static_cast<uint32_t>(call.number(i));
    }
    emitInteger(call.context, static_cast<int32_t>(sum));
}

void functionSub(const Call& call) {
    uint32_t difference = static_cast<uint32_t>(call.number(0));
    for (uint32_t i = 1; i < call.count; ++i) {
        difference -= static_cast<uint32_t>(call.number(i));
    }
    emitInteger(call.context, static_cast<int32_t>(difference));
}

void functionMul(const Call& call) {
    uint32_t product = 1;
    for (uint32_t i = 0; i < call.count; ++i) {
        product *= static_cast<uint32_t>(call.number(i));
    }
    emitInteger(call.context, static_cast<int32_t>(product));
}

void functionDiv(const Call& call) {
    int32_t quotient = call.number(0);
    for (uint32_t i = 1; i < call.count; ++i) {
        const int32_t divisor = call.number(i);
        if (divisor == -1) {
            // Negated in unsigned arithmetic, the smallest number wraps onto itself, as every
            // other overflow of the language wraps.
            quotient = static_cast<int32_t>(0u - static_cast<uint32_t>(quotient));
        } else if (divisor != 0) {
            quotient /= divisor;
        }
    }
    emitInteger(call.context, quotient);
}

void functionMod(const Call& call) {
    int32_t remainder = call.number(0);
    for (uint32_t i = 1; i < call.count; ++i) {
        const int32_t divisor = call.number(i);
        if (divisor == -1) {
            remainder = 0;
        } else if (divisor != 0) {
            remainder %= divisor;
        }
    }
    emitInteger(call.context, remainder);
}

void functionFileName(const Call& call) {
    const Text path = call.argument(0);
    const size_t slash = path.find_last_of(u"\\/");
    const Text name = slash == Text::npos ? path : path.substr(slash + 1);
    call.put(name.substr(0, name.find(u'.')));
}

void functionMin(const Call& call) {
    int32_t smallest = call.number(0);
    for (uint32_t i = 1; i < call.count; ++i) {
        smallest = std::min(smallest, call.number(i));
    }
    emitInteger(call.context, smallest);
}

void functionMax(const Call& call) {
    int32_t largest = call.number(0);
    for (uint32_t i = 1; i < call.count; ++i) {
        largest = std::max(largest, call.number(i));
    }
    emitInteger(call.context, largest);
}

void functionGet(const Call& call) {
    if (const char16_t* value = findVariable(call.variables, call.arguments[0])) {
        emitText(call.context, value);
    }
}

void functionPut(const Call& call) {
    if (call.count >= 2 && setVariable(call.context, call.arguments[0], call.arguments[1])) {
        call.put(call.argument(1));
    }
}

void functionPuts(const Call& call) {
    if (call.count >= 2) {
        setVariable(call.context, call.arguments[0], call.arguments[1]);
    }
}

void functionNull(const Call&) {}

void functionSystimeYear(const Call& call) {
    emitUnsigned(call.context, static_cast<uint32_t>(localTimeNow().tm_year + 1900), 10, 0);
}

void functionSystimeMonth(const Call& call) {
    emitUnsigned(call.context, static_cast<uint32_t>(localTimeNow().tm_mon + 1), 10, 2);
}

void functionSystimeDay(const Call& call) {
    emitUnsigned(call.context, static_cast<uint32_t>(localTimeNow().tm_mday), 10, 2);
}

void functionSystimeHour(const Call& call) {
    emitUnsigned(call.context, static_cast<uint32_t>(localTimeNow().tm_hour), 10, 2);
}

void functionSystimeMinute(const Call& call) {
    emitUnsigned(call.context, static_cast<uint32_t>(localTimeNow().tm_min), 10, 2);
}

void functionSystimeSecond(const Call& call) {
    emitUnsigned(call.context, static_cast<uint32_t>(localTimeNow().tm_sec), 10, 2);
}

void functionReplace(const Call& call) {
    if (call.count < 3) {
        return;
    }
    const Text text = call.argument(0);
    const Text search = call.argument(1);
    const Text replacement = call.argument(2);
    // An empty search text would match everywhere without advancing; the text stays as it is.
    if (search.empty()) {
        call.put(text);
        return;
    }
    const PatternSearch matcher(search);
    size_t done = 0;
    for (size_t match = matcher.findIn(text, 0); match != Text::npos;
         match = matcher.findIn(text, done)) {
        if (!call.put(text.substr(done, match - done)) || !call.put(replacement)) {
            return;
        }
        done = match + search.size();
    }
    call.put(text.substr(done));
}

// Turns a function that takes a Call into one with the parameters of FormatFunction.
template <void (*function)(const Call&)>
void callWith(uint32_t count, const char16_t* const* arguments, const int32_t* foundCounts,
              FormatContext* context, FormatVariable** variables) {
    function(Call{count, arguments, foundCounts, context, variables});
}

struct FunctionEntry {
    FormatFunction function;
    Text name;
};

constexpr FunctionEntry kFunctions[] = {
    {callWith<functionIf>, u"if"},
    {callWith<functionIf2>, u"if2"},
    {callWith<functionUpper>, u"upper"},
    {callWith<functionLower>, u"lower"},
    {callWith<functionPad>, u"pad"},
    {callWith<functionCut>, u"cut"},
    {callWith<functionPadCut>, u"padcut"},
    {callWith<functionAbbr>, u"abbr"},
    {callWith<functionCaps>, u"caps"},
    {callWith<functionCaps2>, u"caps2"},
    {callWith<functionLongest>, u"longest"},
    {callWith<functionShortest>, u"shortest"},
    {callWith<functionIfLonger>, u"iflonger"},
    {callWith<functionIfGreater>, u"ifgreater"},
    {callWith<functionNum>, u"num"},
    {callWith<functionNum>, u"dec"},
    {callWith<functionHex>, u"hex"},
    {callWith<functionStrChr>, u"strchr"},
    {callWith<functionStrChr>, u"strlchr"},
    {callWith<functionStrRChr>, u"strrchr"},
    {callWith<functionStrStr>, u"strstr"},
    {callWith<functionSubstr>, u"substr"},
    {callWith<functionLen>, u"len"},
    {callWith<functionAdd>, u"add"},
    {callWith<functionSub>, u"sub"},
    {callWith<functionMul>, u"mul"},
    {callWith<functionDiv>, u"div"},
    {callWith<functionMod>, u"mod"},
    {callWith<functionFileName>, u"filename"},
    {callWith<functionMin>, u"min"},
    {callWith<functionMax>, u"max"},
    {callWith<functionGet>, u"get"},
    {callWith<functionPut>, u"put"},
    {callWith<functionPuts>, u"puts"},
    {callWith<functionNull>, u"null"},
    {callWith<functionSystimeYear>, u"systime_year"},
    {callWith<functionSystimeMonth>, u"systime_month"},
    {callWith<functionSystimeDay>, u"systime_day"},
    {callWith<functionSystimeHour>, u"systime_hour"},
    {callWith<functionSystimeMinute>, u"systime_minute"},
    {callWith<functionSystimeSecond>, u"systime_second"},
    {callWith<functionReplace>, u"replace"},
};

}  // namespace

FormatFunction findFormatFunction(const char16_t* name, size_t length) {
    for (const FunctionEntry& entry : kFunctions) {
        if (entry.name.size() != length) {
            continue;
        }
        size_t i = 0;
        while (i < length && toLowerAscii(name[i]) == entry.name[i]) {
            ++i;
        }
        if (i == length) {
            return entry.function;
        }
    }
    return nullptr;
}
