// The plug-in's own UTF-8 codec. It is lossless for every text Unicode can hold: a character
// above U+FFFF travels as a surrogate pair in wide text and as one four-byte sequence in UTF-8.
// Bad input never ends a text early. Bytes that are not well-formed UTF-8 decode to U+FFFD, one
// for each maximal subpart (the longest start of a well-formed sequence, or else a single byte),
// and decoding goes on behind them; a surrogate half without its partner encodes as U+FFFD.
#pragma once

#include <cstdint>

inline constexpr uint32_t kReplacementCharacter = 0xFFFD;

// What one step of decoding found at the start of the bytes.
struct Utf8Sequence {
    uint32_t value;    // the code point; U+FFFD when the bytes are not well-formed
    uint32_t length;   // the bytes it takes, 1-4; 0 only when no byte was available
    bool wellFormed;   // false when the bytes are a maximal subpart that stands for U+FFFD
};

// Decodes the sequence at src from at most `available` bytes: a well-formed sequence of one to
// four bytes, or else the maximal subpart that stands for U+FFFD (a byte that cannot start a
// sequence, a start cut by a byte that cannot follow, or a start cut by the end of the bytes).
// Overlong forms, surrogate code points and values above U+10FFFF are not well-formed.
Utf8Sequence utf8DecodeOne(const unsigned char* src, uint32_t available);

// Encodes a Unicode scalar value (U+0000-U+10FFFF, surrogates excluded) into at most `room`
// bytes; returns the length (1-4), or 0 when the value is not a scalar value or does not fit.
// With a null dst only the length is worked out.
int utf8EncodeOne(unsigned char* dst, uint32_t value, uint32_t room);

// Decodes srcBytes of UTF-8, up to the first 0 byte, into at most dstUnits wide units. A
// character above U+FFFF becomes a surrogate pair, which is never split: when one unit of room is
// left for it, decoding stops there. Writes a terminator behind the units when there is room.
// Returns the number of units stored, which is never more than the number of bytes decoded.
uint32_t utf8ToWide(const char* src, uint32_t srcBytes, char16_t* dst, uint32_t dstUnits);

// Encodes a NUL-terminated wide text into at most dstBytes bytes, never splitting a sequence: a
// surrogate pair becomes one four-byte sequence and a lone surrogate half U+FFFD (EF BF BD).
// Writes a terminator when there is room; returns the bytes stored (terminator not counted).
uint32_t wideToUtf8(const char16_t* src, char* dst, uint32_t dstBytes);
