#include "util/Utf8.h"

namespace {

constexpr uint32_t kHighSurrogateFirst = 0xD800;
constexpr uint32_t kLowSurrogateFirst = 0xDC00;
constexpr uint32_t kSurrogateLast = 0xDFFF;
constexpr uint32_t kLargestCodePoint = 0x10FFFF;
constexpr uint32_t kFirstSupplementary = 0x10000;

bool isHighSurrogate(uint32_t unit) { return unit >= kHighSurrogateFirst && unit < kLowSurrogateFirst; }
bool isLowSurrogate(uint32_t unit) { return unit >= kLowSurrogateFirst && unit <= kSurrogateLast; }

Utf8Sequence malformed(uint32_t length) { return {kReplacementCharacter, length, false}; }

}  // namespace

Utf8Sequence utf8DecodeOne(const unsigned char* src, uint32_t available) {
    if (available == 0) return malformed(0);
    const unsigned char lead = src[0];
    if (lead < 0x80) return {lead, 1, true};

    // The lead byte gives the length and the payload bits it carries. The range of the second
    // byte is narrowed after E0, ED, F0 and F4, which is what keeps out overlong forms,
    // surrogate code points and values above U+10FFFF; every later byte is 80-BF.
    uint32_t length;
    uint32_t value;
    unsigned char lowest = 0x80;
    unsigned char highest = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        if (lead == 0xE0) lowest = 0xA0;
        if (lead == 0xED) highest = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        if (lead == 0xF0) lowest = 0x90;
        if (lead == 0xF4) highest = 0x8F;
    } else {
        // A continuation byte, C0 or C1 (which could only start an overlong form), or F5-FF.
        return malformed(1);
    }

    // Each byte is examined before the next one is read. A 0 byte is never a continuation, so
    // the walk stops at a terminator and nothing behind it is ever touched.
    for (uint32_t i = 1; i < length; ++i) {
        if (i == available) return malformed(i);
        const unsigned char byte = src[i];
        if (byte < lowest || byte > highest) return malformed(i);
        lowest = 0x80;
        highest = 0xBF;
        value = (value << 6) | (byte & 0x3Fu);
    }
    return {value, length, true};
}

int utf8EncodeOne(unsigned char* dst, uint32_t value, uint32_t room) {
    if (value > kLargestCodePoint || (value >= kHighSurrogateFirst && value <= kSurrogateLast)) return 0;
    const int length = value < 0x80 ? 1 : value < 0x800 ? 2 : value < kFirstSupplementary ? 3 : 4;
    if (!dst) return length;
    if (static_cast<uint32_t>(length) > room) return 0;

    if (length == 1) {
        dst[0] = static_cast<unsigned char>(value);
        return 1;
    }
    static const unsigned char leadMarker[5] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};
    for (int i = length - 1; i > 0; --i) {
        dst[i] = static_cast<unsigned char>(0x80 | (value & 0x3F));
        value >>= 6;
    }
    dst[0] = static_cast<unsigned char>(leadMarker[length] | value);
    return length;
}

uint32_t utf8ToWide(const char* src, uint32_t srcBytes, char16_t* dst, uint32_t dstUnits) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(src);
    uint32_t stored = 0;
    uint32_t position = 0;
    while (position < srcBytes) {
        if (stored == dstUnits) return stored;
        // Comments are mostly ASCII, which needs no decoding.
        const unsigned char byte = bytes[position];
        if (byte < 0x80) {
            if (byte == 0) break;
            dst[stored++] = byte;
            ++position;
            continue;
        }
        const Utf8Sequence sequence = utf8DecodeOne(bytes + position, srcBytes - position);
        if (sequence.value == 0) break;
        if (sequence.value >= kFirstSupplementary) {
            // Half a pair would be a character of its own; the text ends before the pair instead.
            if (dstUnits - stored < 2) break;
            const uint32_t offset = sequence.value - kFirstSupplementary;
            dst[stored++] = static_cast<char16_t>(kHighSurrogateFirst + (offset >> 10));
            dst[stored++] = static_cast<char16_t>(kLowSurrogateFirst + (offset & 0x3FF));
        } else {
            dst[stored++] = static_cast<char16_t>(sequence.value);
        }
        position += sequence.length;
    }
    if (stored < dstUnits) dst[stored] = 0;
    return stored;
}

uint32_t wideToUtf8(const char16_t* src, char* dst, uint32_t dstBytes) {
    if (dstBytes == 0) return 0;
    unsigned char* out = reinterpret_cast<unsigned char*>(dst);
    uint32_t stored = 0;
    while (*src != 0) {
        uint32_t value = *src;
        uint32_t units = 1;
        if (isHighSurrogate(value) && isLowSurrogate(src[1])) {
            value = kFirstSupplementary + ((value - kHighSurrogateFirst) << 10) + (src[1] - kLowSurrogateFirst);
            units = 2;
        } else if (isHighSurrogate(value) || isLowSurrogate(value)) {
            value = kReplacementCharacter;
        }
        const int length = utf8EncodeOne(out + stored, value, dstBytes - stored);
        if (length == 0) break;
        stored += static_cast<uint32_t>(length);
        src += units;
    }
    if (stored < dstBytes) out[stored] = 0;
    return stored;
}
