// Feeds random format texts and field values to the title-format engine.
//
// The input is read as 16-bit units: a byte below 0xF0 is one unit of that value, and a byte
// from 0xF0 up is followed by two bytes that give any unit (low byte first), so that plain text
// stays plain text while every unit remains reachable. A 0 unit ends the format; the units behind
// it are field values, separated by 0 units. The fake field lookup picks a value, or none, by a
// hash of the field name; without values it answers with the name itself for most names.
#include "titlefmt/FormatString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct FuzzFields {
    std::vector<std::u16string> values;
    size_t outstanding = 0;
};

uint32_t hashName(const char16_t* name) {
    uint32_t hash = 2166136261u;
    for (; *name != 0; ++name) {
        hash = (hash ^ *name) * 16777619u;
    }
    return hash;
}

char16_t* copyOf(const std::u16string& text) {
    const size_t bytes = (text.size() + 1) * sizeof(char16_t);
    auto* copy = static_cast<char16_t*>(std::malloc(bytes));
    if (copy != nullptr) {
        std::memcpy(copy, text.c_str(), bytes);
    }
    return copy;
}

char16_t* lookupField(const char16_t* name, void* userData) {
    auto* fields = static_cast<FuzzFields*>(userData);
    const uint32_t hash = hashName(name);
    char16_t* value = nullptr;
    if (fields->values.empty()) {
        if (hash % 4 != 0) {
            value = copyOf(name);
        }
    } else {
        const size_t index = hash % (fields->values.size() + 1);
        if (index < fields->values.size()) {
            value = copyOf(fields->values[index]);
        }
    }
    if (value != nullptr) {
        ++fields->outstanding;
    }
    return value;
}

void releaseField(char16_t* value, void* userData) {
    --static_cast<FuzzFields*>(userData)->outstanding;
    std::free(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string units;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] < 0xF0) {
            units.push_back(data[i]);
        } else if (i + 2 < size) {
            units.push_back(static_cast<char16_t>(data[i + 1] | (data[i + 2] << 8)));
            i += 2;
        }
    }

    const size_t formatEnd = units.find(u'\0');
    const std::u16string format = units.substr(0, formatEnd);
    FuzzFields fields;
    if (formatEnd != std::u16string::npos) {
        size_t start = formatEnd + 1;
        for (;;) {
            const size_t end = units.find(u'\0', start);
            fields.values.push_back(units.substr(start, end - start));
            if (end == std::u16string::npos) {
                break;
            }
            start = end + 1;
        }
    }

    char16_t* result = formatString(format.c_str(), &lookupField, &releaseField, &fields);
    if (result == nullptr || fields.outstanding != 0) {
        std::abort();
    }
    std::free(result);
    return 0;
}
