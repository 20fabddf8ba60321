#include "util/SafeFileName.h"

#include <utility>

namespace {

bool forbiddenInName(char16_t unit) {
    switch (unit) {
    case u'\\':
    case u'/':
    case u':':
    case u'*':
    case u'?':
    case u'"':
    case u'<':
    case u'>':
    case u'|':
        return true;
    default:
        return unit < 0x20;
    }
}

bool isHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

char16_t upper(char16_t unit) {
    return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - (u'a' - u'A')) : unit;
}

// Drops dots and spaces at the end.
void trimEnd(WideTextBuffer& name) {
    uint32_t length = name.length();
    while (length > 0 && (name.data()[length - 1] == u'.' || name.data()[length - 1] == u' ')) --length;
    name.truncate(length);
}

// Cuts to at most maxUnits units without splitting a surrogate pair.
void cut(WideTextBuffer& name, uint32_t maxUnits) {
    if (name.length() <= maxUnits) return;
    uint32_t length = maxUnits;
    if (length > 0 && isHighSurrogate(name.data()[length - 1])) --length;
    name.truncate(length);
}

// The system opens a device for these names, whatever extension follows; a digit may also be
// a superscript one, which the system folds to the digit.
bool isDeviceName(const WideTextBuffer& name) {
    uint32_t stem = 0;
    while (stem < name.length() && name.data()[stem] != u'.') ++stem;
    while (stem > 0 && name.data()[stem - 1] == u' ') --stem;
    const char16_t* text = name.data();
    auto is = [&](const char* word) {
        uint32_t i = 0;
        for (; word[i]; ++i) {
            if (i >= stem || upper(text[i]) != static_cast<char16_t>(word[i])) return false;
        }
        return i == stem;
    };
    if (is("CON") || is("PRN") || is("AUX") || is("NUL") || is("CONIN$") || is("CONOUT$")) return true;
    if (stem != 4) return false;
    const bool port = (upper(text[0]) == u'C' && upper(text[1]) == u'O' && upper(text[2]) == u'M') ||
                      (upper(text[0]) == u'L' && upper(text[1]) == u'P' && upper(text[2]) == u'T');
    const char16_t digit = text[3];
    return port && ((digit >= u'1' && digit <= u'9') || digit == 0x00B9 || digit == 0x00B2 || digit == 0x00B3);
}

}  // namespace

WideTextBuffer safeFileNamePart(const char16_t* text, uint32_t maxUnits, const char16_t* fallback) {
    if (maxUnits < 1) maxUnits = 1;
    WideTextBuffer name;
    if (text) {
        // Spaces at the start are dropped as the text is taken.
        while (*text == u' ') ++text;
        for (; *text; ++text) name.appendChar(forbiddenInName(*text) ? u'_' : *text);
    }
    cut(name, maxUnits);
    trimEnd(name);
    if (name.empty()) {
        name.assign(fallback);
        cut(name, maxUnits);
    }
    if (isDeviceName(name)) {
        WideTextBuffer prefixed(u"_");
        prefixed.append(name.data());
        name = std::move(prefixed);
        cut(name, maxUnits);
        trimEnd(name);
    }
    return name;
}
