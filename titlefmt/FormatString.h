// The title-format engine. A format text mixes literal text with field references ("%artist%"),
// function calls ("$if2(%performer%,%artist%)"), optional sections ("[%artist% - ]") that vanish
// when no field inside them had a value, and quoted raw text ('[x]'). formatString evaluates a
// format in one pass over its text, without building a tree, and returns the result as a new
// wide text. Errors in the format never fail the call: they show up as texts in the result.
#pragma once

#include <cstdint>

struct FormatContext;
struct FormatVariable;

// Returns the value of the field `name` (the text between the two percent signs exactly as
// written), or null when the field has none. The engine copies a non-null value at once and then
// hands it to the release callback, when one is given; it never keeps the pointer.
using FormatLookupField = char16_t* (*)(const char16_t* name, void* userData);
using FormatReleaseField = void (*)(char16_t* value, void* userData);

// Evaluates `format` (which is not modified) and returns a newly allocated, NUL-terminated result
// that the caller frees with free(). Returns null only when memory runs out.
char16_t* formatString(const char16_t* format, FormatLookupField lookupField,
                       FormatReleaseField releaseField, void* userData);

// The texts that stand for errors in a result.
inline constexpr char16_t kSyntaxErrorText[] = u"[SYNTAX ERROR IN FORMATTING STRING]";
inline constexpr char16_t kUnknownFunctionText[] = u"[UNKNOWN FUNCTION]";
inline constexpr char16_t kNestedTooDeeplyText[] = u"[FORMATTING STRING NESTED TOO DEEPLY]";
inline constexpr char16_t kResultTooLongText[] = u"[FORMATTING STRING RESULT TOO LONG]";
inline constexpr char16_t kTooComplexText[] = u"[FORMATTING STRING TOO COMPLEX]";

// A function call takes at most this many arguments; the rest of a longer list is not evaluated.
inline constexpr uint32_t kMaxFormatArguments = 64;

// Sections and function arguments may nest this deep. Every level costs stack, so a format that
// goes deeper makes the whole result kNestedTooDeeplyText instead of exhausting the stack.
inline constexpr uint32_t kMaxFormatNesting = 64;

// The longest text a formatting call builds: its result, and each section, argument and
// variable value on the way, each measured by its own length. Functions such as $pad and
// $replace, and variables fed back into themselves, could otherwise build texts of any size; a
// call that would build a longer text gives kResultTooLongText as its whole result.
inline constexpr uint32_t kMaxFormatTextUnits = 1u << 22;

// The units a formatting call may write in all, every copy of a text from a section or an
// argument into the level around it included. This bounds the time a call takes, whatever the
// format, and still lets a text of the longest length be written 8 times (a field copied up
// through 7 levels of functions), a field of a million units 32 times. A call that would write
// more gives kTooComplexText as its whole result.
inline constexpr uint32_t kMaxFormatWrittenUnits = 1u << 25;

// The units the blocks of all texts of a formatting call may hold at one time (the finished
// arguments of every open call, the sections and variables). This bounds its memory, 64 MB,
// however many copies of a long field a format asks for at once. A call that would hold more
// gives kTooComplexText as its whole result.
inline constexpr uint32_t kMaxFormatHeldUnits = 1u << 25;

// Output and variables, for the built-in functions.

// Appends units to the context's output. Returns false, storing nothing, once the formatting call
// has reached one of the bounds above or has failed for another reason; the caller should then
// stop producing output.
bool emit(FormatContext* context, char16_t unit);
bool emitText(FormatContext* context, const char16_t* text, uint32_t length);
bool emitText(FormatContext* context, const char16_t* text);

// Gives the variable `name` (compared without regard to ASCII case) of the context's call the
// value `value`, adding the variable when it does not exist yet. Both texts are copied, and count
// toward the bounds above like output; returns false when a bound refuses them.
bool setVariable(FormatContext* context, const char16_t* name, const char16_t* value);

// The value of the variable `name`, or null when there is none. The pointer stays valid until the
// next setVariable on the same list.
const char16_t* findVariable(FormatVariable** variables, const char16_t* name);
