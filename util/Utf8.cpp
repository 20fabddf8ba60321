#include "util/Utf8.h"

namespace {

// Length of the sequence that starts with `lead`, or 0 for a byte that cannot start one
// (a continuation byte, 0xFE or 0xFF).
int sequenceLength(unsigned char lead) {
    if ((lead & 0x80) == 0x00) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    if ((lead & 0xFC) == 0xF8) return 5;
    if ((lead & 0xFE) == 0xFC) return 6;
    return 0;
}

}  // namespace

int utf8DecodeOne(uint32_t* out, const unsigned char* src, uint32_t available) {
    const unsigned char lead = src[0];
    const int length = sequenceLength(lead);
    if (length == 0 || available < static_cast<uint32_t>(length)) return 0;
    // 0xC0 and 0xC1 can only start an overlong form of a single byte.
    if (length == 2 && (lead & 0x1E) == 0) return 0;

    uint32_t value = length == 1 ? lead : lead & (0xFFu >> (length + 1));
    // Each byte is examined before the next one is read, so a NUL inside a sequence stops the
    // walk there and nothing behind a terminator is ever touched.
    for (int j = 1; j < length; ++j) {
        const unsigned char byte = src[j];
        if ((byte & 0xC0) != 0x80) return 0;
        // When neither the lead byte nor the first continuation byte carries payload, the
        // second continuation byte must supply bits the shorter form could not hold.
        if (j == 2 && value == 0 && ((byte & 0x7F) >> (7 - length)) == 0) return 0;
        value = (value << 6) | (byte & 0x3F);
    }
    if (out) *out = value;
    return length;
}

int utf8EncodeOne(unsigned char* dst, uint32_t value, uint32_t room) {
    int length;
    if (value < 0x80) length = 1;
    else if (value < 0x800) length = 2;
    else if (value < 0x10000) length = 3;
    else if (value < 0x200000) length = 4;
    else if (value < 0x4000000) length = 5;
    else if (value <= 0x7FFFFFFF) length = 6;
    else return 0;

    if (!dst) return length;
    if (static_cast<uint32_t>(length) > room) return 0;

    if (length == 1) {
        dst[0] = static_cast<unsigned char>(value);
        return 1;
    }
    static const unsigned char leadMarker[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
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
        uint32_t value = 0;
        const int length = utf8DecodeOne(&value, bytes + position, srcBytes - position);
        if (length == 0 || value == 0 || value > 0xFFFF) break;
        dst[stored++] = static_cast<char16_t>(value);
        position += static_cast<uint32_t>(length);
    }
    if (stored < dstUnits) dst[stored] = 0;
    return stored;
}

uint32_t wideToUtf8(const char16_t* src, char* dst, uint32_t dstBytes) {
    if (dstBytes == 0) return 0;
    unsigned char* out = reinterpret_cast<unsigned char*>(dst);
    uint32_t stored = 0;
    while (stored < dstBytes && *src != 0) {
        const int length = utf8EncodeOne(out + stored, *src, dstBytes - stored);
        if (length == 0) break;
        stored += static_cast<uint32_t>(length);
        ++src;
    }
    if (stored < dstBytes) out[stored] = 0;
    return stored;
}
