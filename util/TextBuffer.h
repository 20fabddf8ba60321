// Growable, always NUL-terminated texts of 8-bit units (ANSI or UTF-8) and 16-bit units (wide).
// A fresh buffer holds 128 units and doubles whenever it has to grow; it never shrinks, so a
// buffer that is cleared and refilled does not reallocate. Pointers into data() stay valid until
// the next call that can grow the buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
struct HWND__;
#endif

class WideTextBuffer;

class TextBuffer {
public:
    TextBuffer();
    explicit TextBuffer(const char* text);
    explicit TextBuffer(const WideTextBuffer& wide);  // ANSI form of the wide text
    ~TextBuffer();
    TextBuffer(TextBuffer&& other) noexcept;
    TextBuffer& operator=(TextBuffer&& other) noexcept;
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    const char* data() const { return data_; }
    char* data() { return data_; }
    uint32_t length() const { return length_; }
    uint32_t capacity() const { return capacity_; }
    bool empty() const { return length_ == 0; }

    // Makes capacity() at least n bytes.
    void reserve(uint32_t n);
    void append(const char* text);
    void append(const char* text, uint32_t count);
    void appendChar(char c);
    // Shortens the text to n bytes when it is longer; keeps the block.
    void truncate(uint32_t n);
    void clear() { truncate(0); }
    void assign(const char* text);

    // printf-style; the result is cut to 1,024 bytes.
    static TextBuffer format(const char* fmt, ...);

#ifdef _WIN32
    void assignFromWindow(HWND__* window);
    void assignAnsiFromWide(const char16_t* wideText);
    void appendAnsiFromWide(const char16_t* wideText);
    void setWindowText(HWND__* window) const;
#endif

private:
    char* data_;
    uint32_t capacity_;
    uint32_t length_;
};

class WideTextBuffer {
public:
    WideTextBuffer();
    explicit WideTextBuffer(const char16_t* text);
    ~WideTextBuffer();
    WideTextBuffer(WideTextBuffer&& other) noexcept;
    WideTextBuffer& operator=(WideTextBuffer&& other) noexcept;
    WideTextBuffer(const WideTextBuffer&) = delete;
    WideTextBuffer& operator=(const WideTextBuffer&) = delete;

    const char16_t* data() const { return data_; }
    char16_t* data() { return data_; }
    uint32_t length() const { return length_; }
    uint32_t capacity() const { return capacity_; }
    bool empty() const { return length_ == 0; }

    // Makes capacity() at least n units.
    void reserve(uint32_t n);
    void append(const char16_t* text);
    void append(const char16_t* text, uint32_t count);
    void appendChar(char16_t unit);
    void truncate(uint32_t n);
    void clear() { truncate(0); }
    void assign(const char16_t* text);
    // Hands the block with the text over to the caller, who frees it with free(); the buffer is
    // left empty and takes a new block when it next grows.
    char16_t* release();

    // Decodes a NUL-terminated UTF-8 text whole: characters above U+FFFF become surrogate pairs
    // and each malformed part becomes U+FFFD (see util/Utf8.h).
    void assignFromUtf8(const char* text);
    void appendFromUtf8(const char* text);

#ifdef _WIN32
    // swprintf-style with a wide format text; the result is cut to 1,024 units.
    static WideTextBuffer format(const wchar_t* fmt, ...);

    void assignFromWindow(HWND__* window);
    void assignFromAnsi(const char* text);
    void appendFromAnsi(const char* text);
    void setWindowText(HWND__* window) const;
#endif

private:
    char16_t* data_;
    uint32_t capacity_;
    uint32_t length_;
};

// Length of a NUL-terminated wide text.
uint32_t wideLength(const char16_t* text);

// Copies src without its terminator to dst and returns the position just behind the copy.
char* copyTextNoTerminator(char* dst, const char* src);
char16_t* copyTextNoTerminator(char16_t* dst, const char16_t* src);

#ifdef _WIN32
// True on the NT family: wide system calls with wide text. False on the 9x family: ANSI calls
// with text in the ANSI code page. Set once by init before any other thread exists.
extern bool unicodeEnabled;

// Newly allocated (malloc) wide form of an ANSI text; the caller frees it with free().
char16_t* wideDupFromAnsi(const char* text);
void setDlgItemTextWide(HWND__* dialog, int itemId, const char16_t* wideText);
#endif
