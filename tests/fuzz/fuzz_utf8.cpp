// Feeds random bytes to the UTF-8 codec, read once as UTF-8 and once as 16-bit units (low byte
// first), and checks what no input may break: well-formed UTF-8 comes back byte for byte after a
// trip through wide text, any bytes decode to wide text without a lone surrogate half, any wide
// text encodes to well-formed UTF-8 that decodes back to it (lone halves as U+FFFD), and a
// smaller room only ever cuts a result at a character boundary.
#include "util/Utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Whether the bytes are well-formed UTF-8, by the table of well-formed byte sequences in the
// Unicode standard, written out independently of the codec under test.
bool isWellFormed(const std::string& bytes) {
    struct Row {
        unsigned char leadFirst, leadLast;
        unsigned char secondFirst, secondLast;
        int length;
    };
    static const Row kRows[] = {
        {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
        {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
        {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
    };
    size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const Row* row = nullptr;
        for (const Row& candidate : kRows) {
            if (lead >= candidate.leadFirst && lead <= candidate.leadLast) row = &candidate;
        }
        if (row == nullptr || i + row->length > bytes.size()) return false;
        for (int k = 1; k < row->length; ++k) {
            const auto byte = static_cast<unsigned char>(bytes[i + k]);
            const unsigned char first = k == 1 ? row->secondFirst : 0x80;
            const unsigned char last = k == 1 ? row->secondLast : 0xBF;
            if (byte < first || byte > last) return false;
        }
        i += row->length;
    }
    return true;
}

bool isHigh(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

bool hasNoLoneSurrogate(const std::u16string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (isHigh(text[i])) {
            if (i + 1 == text.size() || !isLow(text[i + 1])) return false;
            ++i;
        } else if (isLow(text[i])) {
            return false;
        }
    }
    return true;
}

std::u16string decode(const std::string& bytes, uint32_t room) {
    std::vector<char16_t> units(room + 1, u'#');
    const uint32_t stored = utf8ToWide(bytes.data(), static_cast<uint32_t>(bytes.size()), units.data(), room);
    check(stored <= room && stored <= bytes.size());
    check(stored == room || units[stored] == 0);
    return std::u16string(units.data(), stored);
}

std::string encode(const std::u16string& text, uint32_t room) {
    std::vector<char> bytes(room + 1, '#');
    const uint32_t stored = wideToUtf8(text.c_str(), bytes.data(), room);
    check(stored <= room);
    check(stored == room || room == 0 || bytes[stored] == 0);
    return std::string(bytes.data(), stored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The decoder ends at a 0 byte, and the encoder at a 0 unit.
    const std::string text = input.substr(0, input.find('\0'));

    // Bytes to wide text and back.
    const auto roomFor = [](size_t units) { return static_cast<uint32_t>(units); };
    const std::u16string wide = decode(input, roomFor(input.size() + 1));
    check(hasNoLoneSurrogate(wide));
    const std::string again = encode(wide, roomFor(wide.size() * 3 + 1));
    check(isWellFormed(again));
    check(decode(again, roomFor(again.size() + 1)) == wide);
    if (isWellFormed(text)) {
        check(again == text);
    }

    // A smaller room cuts the same result at a character, never inside a pair or a sequence.
    const uint32_t unitRoom = size > 0 ? data[0] % (wide.size() + 1) : 0;
    const std::u16string cutWide = decode(input, unitRoom);
    check(wide.compare(0, cutWide.size(), cutWide) == 0 && hasNoLoneSurrogate(cutWide));
    check(cutWide.size() + 1 >= unitRoom || cutWide.size() == wide.size());
    const uint32_t byteRoom = size > 1 ? data[1] % (again.size() + 2) : 0;
    const std::string cutBytes = encode(wide, byteRoom);
    check(again.compare(0, cutBytes.size(), cutBytes) == 0 && isWellFormed(cutBytes));
    check(cutBytes.size() + 4 > byteRoom || cutBytes.size() == again.size());

    // The same bytes as 16-bit units, lone halves and all.
    std::u16string units;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) break;
        units.push_back(unit);
    }
    const std::string encoded = encode(units, roomFor(units.size() * 3 + 1));
    check(isWellFormed(encoded));
    std::u16string expected = units;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (isHigh(expected[i]) && i + 1 < expected.size() && isLow(expected[i + 1])) {
            ++i;
        } else if (isHigh(expected[i]) || isLow(expected[i])) {
            expected[i] = 0xFFFD;
        }
    }
    check(decode(encoded, roomFor(encoded.size() + 1)) == expected);
    return 0;
}
