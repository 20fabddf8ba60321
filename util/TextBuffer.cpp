/*
 * Implements both buffer classes over one set of templates that work on a raw block, its capacity
 * and its length, so the 8-bit and 16-bit versions share every rule. Each block comes from malloc
 * and is grown with realloc; capacity 0 marks the static empty array, which is never freed or
 * reallocated. Every change sizes its room with roomFor, grows through growBlock by doubling, and
 * then writes a terminator behind the content. format fills a fixed room with vsnprintf, and
 * release hands the block to the caller.
 */
#include "util/TextBuffer.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "util/Utf8.h"

namespace {

constexpr uint32_t kInitialCapacity = 128;
// Doubling from 128 reaches 2^31 and no further without overflowing 32 bits.
constexpr uint32_t kLargestCapacity = 0x80000000u;
// Formatted texts get this much room; the result is cut to one unit less.
constexpr uint32_t kFormatRoom = 1025;

// A moved-from buffer points here with capacity 0: it still reads as the empty text, and the
// next growth allocates a fresh block instead of reallocating this one.
template <typename Unit>
Unit* sharedEmptyText() {
    static Unit empty[1] = {};
    return empty;
}

template <typename Unit>
Unit* allocateEmpty() {
    // Failure throws instead of returning null, and the terminator at index 0 makes the new block
    // read as the empty text.
    Unit* block = static_cast<Unit*>(std::malloc(kInitialCapacity * sizeof(Unit)));
    if (!block) throw std::bad_alloc();
    block[0] = 0;
    return block;
}

// Room for `length` units plus `extra` more plus a terminator, refusing what 32 bits cannot count.
uint32_t roomFor(uint32_t length, size_t extra) {
    // The sum is taken in 64 bits so it cannot wrap. For example, length 0x7FFFFFFF plus one extra
    // plus the terminator gives 0x80000001, which is above the limit and throws.
    const uint64_t total = uint64_t{length} + uint64_t{extra} + 1;
    if (total > kLargestCapacity) throw std::bad_alloc();
    return static_cast<uint32_t>(total);
}

template <typename Unit>
void growBlock(Unit*& data, uint32_t& capacity, uint32_t wanted) {
    if (capacity >= wanted) return;
    if (wanted > kLargestCapacity) throw std::bad_alloc();
    // A moved-from buffer has capacity 0, so it starts again at 128. For example, capacity 128 and
    // wanted 300 doubles to 256 and then 512.
    uint32_t grown = capacity != 0 ? capacity : kInitialCapacity;
    while (grown < wanted) grown *= 2;
    // On a 32-bit size_t, 2^31 wide units would need 2^32 bytes, which does not fit.
    if (grown > SIZE_MAX / sizeof(Unit)) throw std::bad_alloc();
    const size_t bytes = size_t{grown} * sizeof(Unit);
    // Capacity 0 means data points at the shared static array, so it gets a fresh malloc rather
    // than a realloc.
    Unit* block = static_cast<Unit*>(capacity != 0 ? std::realloc(data, bytes) : std::malloc(bytes));
    if (!block) throw std::bad_alloc();
    if (capacity == 0) block[0] = 0;
    data = block;
    capacity = grown;
}

template <typename Unit>
bool pointsInto(const Unit* text, const Unit* block, uint32_t capacity) {
    // std::less gives a total order even for pointers into unrelated blocks, where the built-in
    // comparison is unspecified.
    std::less_equal<const Unit*> notAfter;
    return notAfter(block, text) && std::less<const Unit*>()(text, block + capacity);
}

template <typename Unit>
size_t textLength(const Unit* text) {
    size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}

template <typename Unit>
void appendUnits(Unit*& data, uint32_t& capacity, uint32_t& length, const Unit* text, size_t count) {
    // Growing moves the block, so a text taken from this very buffer is found again by offset.
    const bool ownText = pointsInto(text, data, capacity);
    const size_t offset = ownText ? static_cast<size_t>(text - data) : 0;
    growBlock(data, capacity, roomFor(length, count));
    if (ownText) text = data + offset;
    // memmove accepts a source that lies in the same block as the destination.
    std::memmove(data + length, text, count * sizeof(Unit));
    length += static_cast<uint32_t>(count);
    data[length] = 0;
}

template <typename Unit>
void assignUnits(Unit*& data, uint32_t& capacity, uint32_t& length, const Unit* text) {
    const size_t count = textLength(text);
    const bool ownText = pointsInto(text, data, capacity);
    const size_t offset = ownText ? static_cast<size_t>(text - data) : 0;
    // The whole text is moved to the front, so a source that is a suffix of this buffer's own text
    // overlaps the destination.
    growBlock(data, capacity, roomFor(0, count));
    if (ownText) text = data + offset;
    std::memmove(data, text, count * sizeof(Unit));
    length = static_cast<uint32_t>(count);
    data[length] = 0;
}

template <typename Unit>
void truncateUnits(Unit* data, uint32_t& length, uint32_t n) {
    // When n is at or beyond the length, nothing changes, and the block is never shrunk.
    if (n < length) {
        length = n;
        data[n] = 0;
    }
}

template <typename Unit>
Unit* copyUnitsNoTerminator(Unit* dst, const Unit* src) {
    const size_t count = textLength(src);
    std::memcpy(dst, src, count * sizeof(Unit));
    return dst + count;
}

}  // namespace

// TextBuffer

TextBuffer::TextBuffer() : data_(allocateEmpty<char>()), capacity_(kInitialCapacity), length_(0) {}

// Delegating first sets up the 128-unit block and the terminator that append builds on.
TextBuffer::TextBuffer(const char* text) : TextBuffer() { append(text); }

TextBuffer::~TextBuffer() {
    // Capacity 0 means data_ is the shared static array, which must not be passed to free.
    if (capacity_ != 0) std::free(data_);
}

TextBuffer::TextBuffer(TextBuffer&& other) noexcept
    : data_(other.data_), capacity_(other.capacity_), length_(other.length_) {
    other.data_ = sharedEmptyText<char>();
    other.capacity_ = 0;
    other.length_ = 0;
}

TextBuffer& TextBuffer::operator=(TextBuffer&& other) noexcept {
    if (this != &other) {
        // The self-move check matters because otherwise this line would free the very block about
        // to be adopted.
        if (capacity_ != 0) std::free(data_);
        data_ = other.data_;
        capacity_ = other.capacity_;
        length_ = other.length_;
        other.data_ = sharedEmptyText<char>();
        other.capacity_ = 0;
        other.length_ = 0;
    }
    return *this;
}

void TextBuffer::reserve(uint32_t n) { growBlock(data_, capacity_, n); }

void TextBuffer::append(const char* text) { appendUnits(data_, capacity_, length_, text, std::strlen(text)); }

void TextBuffer::append(const char* text, uint32_t count) { appendUnits(data_, capacity_, length_, text, count); }

void TextBuffer::appendChar(char c) {
    // roomFor(length_, 1) asks for length_ + 2 units, one for the new unit and one for the
    // terminator, so 127 units in a 128 block grow it to 256.
    reserve(roomFor(length_, 1));
    data_[length_++] = c;
    data_[length_] = 0;
}

void TextBuffer::truncate(uint32_t n) { truncateUnits(data_, length_, n); }

void TextBuffer::assign(const char* text) { assignUnits(data_, capacity_, length_, text); }

TextBuffer TextBuffer::format(const char* fmt, ...) {
    TextBuffer result;
    result.reserve(kFormatRoom);
    std::memset(result.data_, 0, result.capacity_);
    va_list args;
    va_start(args, fmt);
    // vsnprintf returns the length the full result would need, not the count it wrote.
    const int written = std::vsnprintf(result.data_, kFormatRoom, fmt, args);
    va_end(args);
    // A negative result reports an output or encoding error, and it yields the empty text.
    if (written < 0) {
        result.data_[0] = 0;
        result.length_ = 0;
    } else if (static_cast<uint32_t>(written) >= kFormatRoom) {
        // The runtime wrote as much as fits; what did not fit is dropped.
        result.length_ = kFormatRoom - 1;
        result.data_[result.length_] = 0;
    } else {
        // When the result fits, it returns, for example, 12 for a 12-byte text, and the terminator
        // is already in place.
        result.length_ = static_cast<uint32_t>(written);
    }
    return result;
}

// WideTextBuffer

WideTextBuffer::WideTextBuffer() : data_(allocateEmpty<char16_t>()), capacity_(kInitialCapacity), length_(0) {}

WideTextBuffer::WideTextBuffer(const char16_t* text) : WideTextBuffer() { append(text); }

WideTextBuffer::~WideTextBuffer() {
    if (capacity_ != 0) std::free(data_);
}

WideTextBuffer::WideTextBuffer(WideTextBuffer&& other) noexcept
    : data_(other.data_), capacity_(other.capacity_), length_(other.length_) {
    other.data_ = sharedEmptyText<char16_t>();
    other.capacity_ = 0;
    other.length_ = 0;
}

WideTextBuffer& WideTextBuffer::operator=(WideTextBuffer&& other) noexcept {
    if (this != &other) {
        if (capacity_ != 0) std::free(data_);
        data_ = other.data_;
        capacity_ = other.capacity_;
        length_ = other.length_;
        other.data_ = sharedEmptyText<char16_t>();
        other.capacity_ = 0;
        other.length_ = 0;
    }
    return *this;
}

void WideTextBuffer::reserve(uint32_t n) { growBlock(data_, capacity_, n); }

void WideTextBuffer::append(const char16_t* text) { appendUnits(data_, capacity_, length_, text, textLength(text)); }

void WideTextBuffer::append(const char16_t* text, uint32_t count) {
    appendUnits(data_, capacity_, length_, text, count);
}

void WideTextBuffer::appendChar(char16_t unit) {
    reserve(roomFor(length_, 1));
    data_[length_++] = unit;
    data_[length_] = 0;
}

void WideTextBuffer::truncate(uint32_t n) { truncateUnits(data_, length_, n); }

void WideTextBuffer::assign(const char16_t* text) { assignUnits(data_, capacity_, length_, text); }

char16_t* WideTextBuffer::release() {
    // A buffer with capacity 0 owns no block, so a fresh empty one is allocated; this lets the
    // caller always pass the result to free.
    char16_t* block = capacity_ != 0 ? data_ : allocateEmpty<char16_t>();
    data_ = sharedEmptyText<char16_t>();
    capacity_ = 0;
    length_ = 0;
    return block;
}

void WideTextBuffer::assignFromUtf8(const char* text) {
    // clear keeps the block, so decoding into a cleared buffer reuses its room.
    clear();
    appendFromUtf8(text);
}

void WideTextBuffer::appendFromUtf8(const char* text) {
    // No byte yields more than one unit, so room for one unit per byte lets the decoder write
    // straight behind the content; it ends at the terminating NUL.
    const size_t bytes = std::strlen(text);
    reserve(roomFor(length_, bytes));
    // The decoder is given all the room behind the content, which is at least bytes + 1. For
    // example, length 10 and 5 bytes reserve 16 units, so 6 remain for it.
    length_ += utf8ToWide(text, static_cast<uint32_t>(bytes), data_ + length_, capacity_ - length_);
}

// Free functions

uint32_t wideLength(const char16_t* text) { return static_cast<uint32_t>(textLength(text)); }

char* copyTextNoTerminator(char* dst, const char* src) { return copyUnitsNoTerminator(dst, src); }

char16_t* copyTextNoTerminator(char16_t* dst, const char16_t* src) { return copyUnitsNoTerminator(dst, src); }
