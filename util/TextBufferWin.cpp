#include "util/TextBuffer.h"

#include <windows.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

bool unicodeEnabled = false;

namespace {

// Formatted wide texts get this much room; the result is cut to one unit less.
constexpr uint32_t kFormatRoom = 1025;

const wchar_t* asWide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
wchar_t* asWide(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }

// The conversion calls count in int; a text too long for them cannot be converted at all.
uint32_t checkedForConversion(size_t length, size_t factor) {
    if (length > (INT_MAX - 3) / factor) throw std::bad_alloc();
    return static_cast<uint32_t>(length);
}

}  // namespace

// TextBuffer

TextBuffer::TextBuffer(const WideTextBuffer& wide) : TextBuffer() { appendAnsiFromWide(wide.data()); }

void TextBuffer::assignFromWindow(HWND window) {
    clear();
    const int reported = GetWindowTextLengthA(window);
    const uint32_t count = reported > 0 ? static_cast<uint32_t>(reported) : 0;
    reserve(count + 2);
    std::memset(data_, 0, capacity_);
    GetWindowTextA(window, data_, static_cast<int>(count + 1));
    length_ = static_cast<uint32_t>(std::strlen(data_));
}

void TextBuffer::assignAnsiFromWide(const char16_t* wideText) {
    const uint32_t units = checkedForConversion(wideLength(wideText), 2);
    // Two bytes per unit, so that double-byte code pages fit.
    const uint32_t room = 2 * units + 2;
    reserve(room + 1);
    std::memset(data_, 0, capacity_);
    const int written = WideCharToMultiByte(CP_ACP, 0, asWide(wideText), -1, data_, static_cast<int>(room),
                                            nullptr, nullptr);
    // A failed call may have stored part of the text; the target must then be empty.
    if (written == 0) data_[0] = 0;
    length_ = static_cast<uint32_t>(std::strlen(data_));
}

void TextBuffer::appendAnsiFromWide(const char16_t* wideText) {
    TextBuffer converted;
    converted.assignAnsiFromWide(wideText);
    append(converted.data(), converted.length());
}

void TextBuffer::setWindowText(HWND window) const { SetWindowTextA(window, data_); }

// WideTextBuffer

WideTextBuffer WideTextBuffer::format(const wchar_t* fmt, ...) {
    WideTextBuffer result;
    result.reserve(kFormatRoom);
    std::memset(result.data_, 0, size_t{result.capacity_} * sizeof(char16_t));
    va_list args;
    va_start(args, fmt);
    // At most kFormatRoom - 1 units are written. When the text is longer the call stores that
    // many without a terminator and reports failure; the zeroed unit behind them ends the text.
    const int written = _vsnwprintf(asWide(result.data_), kFormatRoom - 1, fmt, args);
    va_end(args);
    result.length_ = written >= 0 ? static_cast<uint32_t>(written) : wideLength(result.data_);
    return result;
}

void WideTextBuffer::assignFromWindow(HWND window) {
    if (!unicodeEnabled) {
        TextBuffer ansi;
        ansi.assignFromWindow(window);
        assignFromAnsi(ansi.data());
        return;
    }
    clear();
    const int reported = GetWindowTextLengthW(window);
    const uint32_t count = reported > 0 ? static_cast<uint32_t>(reported) : 0;
    reserve(count + 2);
    std::memset(data_, 0, size_t{capacity_} * sizeof(char16_t));
    GetWindowTextW(window, asWide(data_), static_cast<int>(count + 1));
    length_ = wideLength(data_);
}

void WideTextBuffer::assignFromAnsi(const char* text) {
    const uint32_t bytes = checkedForConversion(std::strlen(text), 1);
    reserve(bytes + 2);
    std::memset(data_, 0, size_t{capacity_} * sizeof(char16_t));
    const int written = MultiByteToWideChar(CP_ACP, 0, text, -1, asWide(data_), static_cast<int>(bytes + 1));
    if (written == 0) data_[0] = 0;
    length_ = wideLength(data_);
}

void WideTextBuffer::appendFromAnsi(const char* text) {
    WideTextBuffer converted;
    converted.assignFromAnsi(text);
    append(converted.data(), converted.length());
}

void WideTextBuffer::setWindowText(HWND window) const {
    if (unicodeEnabled) {
        SetWindowTextW(window, asWide(data_));
    } else {
        const TextBuffer ansi(*this);
        SetWindowTextA(window, ansi.data());
    }
}

// Free functions

char16_t* wideDupFromAnsi(const char* text) {
    const uint32_t bytes = checkedForConversion(std::strlen(text), 1);
    // An ANSI code page never yields more units than it has bytes.
    char16_t* copy = static_cast<char16_t*>(std::malloc((size_t{bytes} + 1) * sizeof(char16_t)));
    if (!copy) throw std::bad_alloc();
    const int written = MultiByteToWideChar(CP_ACP, 0, text, -1, asWide(copy), static_cast<int>(bytes + 1));
    if (written == 0) copy[0] = 0;
    return copy;
}

void setDlgItemTextWide(HWND dialog, int itemId, const char16_t* wideText) {
    if (unicodeEnabled) {
        SetDlgItemTextW(dialog, itemId, asWide(wideText));
    } else {
        TextBuffer ansi;
        ansi.appendAnsiFromWide(wideText);
        SetDlgItemTextA(dialog, itemId, ansi.data());
    }
}
