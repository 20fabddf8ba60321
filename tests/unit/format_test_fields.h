// Field values for the title-format tests: a small table behind the engine's lookup callback that
// hands out newly allocated copies and checks that each of them comes back exactly once.
#pragma once

#include "titlefmt/FormatString.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

class FormatTestFields {
public:
    FormatTestFields() = default;
    explicit FormatTestFields(std::map<std::u16string, std::u16string> values)
        : values_(std::move(values)) {}
    FormatTestFields(const FormatTestFields&) = delete;
    FormatTestFields& operator=(const FormatTestFields&) = delete;
    ~FormatTestFields() { EXPECT_TRUE(outstanding_.empty()) << "a field value was not released"; }

    // Formats `format` with these fields; the result is freed here.
    std::u16string format(const std::u16string& format) {
        char16_t* result = formatString(format.c_str(), &lookup, &release, this);
        EXPECT_NE(result, nullptr);
        std::u16string text = result != nullptr ? std::u16string(result) : std::u16string();
        std::free(result);
        EXPECT_TRUE(outstanding_.empty()) << "a field value was not released";
        return text;
    }

    // Every name the engine asked for, in order.
    const std::vector<std::u16string>& askedFor() const { return askedFor_; }

private:
    static char16_t* lookup(const char16_t* name, void* userData) {
        auto* self = static_cast<FormatTestFields*>(userData);
        self->askedFor_.emplace_back(name);
        const auto found = self->values_.find(name);
        if (found == self->values_.end()) {
            return nullptr;
        }
        const size_t bytes = (found->second.size() + 1) * sizeof(char16_t);
        auto* copy = static_cast<char16_t*>(std::malloc(bytes));
        std::memcpy(copy, found->second.c_str(), bytes);
        self->outstanding_.insert(copy);
        return copy;
    }

    static void release(char16_t* value, void* userData) {
        auto* self = static_cast<FormatTestFields*>(userData);
        EXPECT_EQ(self->outstanding_.erase(value), 1u) << "released a value twice or a stranger";
        std::free(value);
    }

    std::map<std::u16string, std::u16string> values_;
    std::set<char16_t*> outstanding_;
    std::vector<std::u16string> askedFor_;
};

using FieldValues = std::map<std::u16string, std::u16string>;

// Formats `format` with the given fields.
inline std::u16string formatWith(const std::u16string& format, FieldValues values = {}) {
    FormatTestFields fields(std::move(values));
    return fields.format(format);
}

// A case of a table-driven test: a format, the fields it sees and the result it must give.
struct FormatCase {
    std::u16string format;
    FieldValues fields;
    std::u16string expected;
};

inline void expectFormatCases(const std::vector<FormatCase>& cases) {
    for (const FormatCase& formatCase : cases) {
        SCOPED_TRACE(testing::PrintToString(formatCase.format));
        EXPECT_EQ(formatWith(formatCase.format, formatCase.fields), formatCase.expected);
    }
}

