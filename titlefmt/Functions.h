// The built-in functions of the title-format language ($if, $pad, $replace, ...). The engine
// evaluates every argument of a call before it calls the function, so a function only reads
// finished texts and emits its result into the calling context.
#pragma once

#include <cstddef>
#include <cstdint>

struct FormatContext;
struct FormatVariable;

// `count` is 1 to 64 (an empty argument list is one empty argument). foundCounts[i] is how many
// field references inside argument i produced a value.
using FormatFunction = void (*)(uint32_t count, const char16_t* const* arguments,
                                const int32_t* foundCounts, FormatContext* context,
                                FormatVariable** variables);

// Finds a built-in function by its name, compared without regard to ASCII case; null when the
// name is not one of them.
FormatFunction findFormatFunction(const char16_t* name, size_t length);

// Case changes of the format language touch only the ASCII letters; every other unit passes
// unchanged, whatever the system's locale.
constexpr char16_t toUpperAscii(char16_t unit) {
    return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - (u'a' - u'A')) : unit;
}

constexpr char16_t toLowerAscii(char16_t unit) {
    return (unit >= u'A' && unit <= u'Z') ? static_cast<char16_t>(unit + (u'a' - u'A')) : unit;
}
