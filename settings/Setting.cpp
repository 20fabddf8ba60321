#include "settings/Setting.h"

#include <cstring>
#include <utility>

namespace {

// Function-local so that it exists before the first static setting registers itself.
Setting*& listHead() {
    static Setting* head = nullptr;
    return head;
}

}  // namespace

Setting::Setting(const char* name) : name_(name), next_(listHead()) {
    listHead() = this;
}

Setting* Setting::head() {
    return listHead();
}

Setting* Setting::find(const char* name) {
    for (Setting* s = head(); s; s = s->next()) {
        if (std::strcmp(s->name().data(), name) == 0) return s;
    }
    return nullptr;
}

IntSetting::IntSetting(const char* name, int32_t defaultValue, int32_t minValue, int32_t maxValue)
    : Setting(name), defaultValue_(defaultValue), minValue_(minValue), maxValue_(maxValue), value_(defaultValue) {}

TextSetting::TextSetting(const char* name, const char* defaultValue) : Setting(name) {
    for (const char* p = defaultValue; *p; ++p) {
        defaultValue_.appendChar(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    }
    value_.assign(defaultValue_.data());
}

WideTextBuffer TextSetting::copy() const {
    WideTextBuffer text;
    std::lock_guard<std::mutex> guard(lock_);
    text.append(value_.data(), value_.length());
    return text;
}

void TextSetting::set(const char16_t* text) {
    // The new text is built before the lock is taken and the old one freed after it is let go,
    // so that readers wait only for the exchange.
    WideTextBuffer fresh(text);
    std::lock_guard<std::mutex> guard(lock_);
    std::swap(value_, fresh);
}
