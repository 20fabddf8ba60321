// The ring keeps the offset of its oldest byte and the number held; the newest end is derived
// from those two, so the only states are the ones the two numbers can describe.
#include "net/ByteRing.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t kCr = 13;
constexpr uint8_t kLf = 10;

// Either byte alone is a line end; pairing CR with a following LF, or LF with CR, is left to
// lineCount and readLine.
bool isLineEnd(uint8_t byte) { return byte == kCr || byte == kLf; }

}  // namespace

// size_ is set only when calloc returns a block, so a zero size or a failed allocation leaves size
// 0 and data_ null.
ByteRing::ByteRing(uint32_t size) : data_(nullptr), size_(0) {
    if (size != 0) {
        data_ = static_cast<uint8_t*>(std::calloc(size, 1));
        if (data_ != nullptr) size_ = size;
    }
}

ByteRing::~ByteRing() { std::free(data_); }

uint32_t ByteRing::wrap(uint32_t offset) const {
    // Both operands are below 2^32 and the sum below twice the size, so one subtraction wraps it
    // without the sum overflowing 32 bits.
    const uint64_t position = uint64_t{read_} + offset;
    // Example: size 8, read_ 6, offset 3 gives position 9, which is at least 8, so the block
    // offset is 1.
    return static_cast<uint32_t>(position >= size_ ? position - size_ : position);
}

bool ByteRing::put(const void* bytes, uint32_t length) {
    if (length > space()) return false;
    if (length == 0) return true;
    const auto* source = static_cast<const uint8_t*>(bytes);
    const uint32_t start = wrap(count_);
    // Size 8, read_ 5, count_ 2 gives start 7: of 3 bytes one lands at 7 and two at 0 and 1;
    // without wrapping the second memcpy copies 0 bytes.
    const uint32_t first = length < size_ - start ? length : size_ - start;
    std::memcpy(data_ + start, source, first);
    std::memcpy(data_, source + first, length - first);
    count_ += length;
    return true;
}

uint8_t* ByteRing::writeRun(uint32_t& length) {
    if (size_ == 0) {
        length = 0;
        return data_;
    }
    const uint32_t start = wrap(count_);
    const uint32_t toEnd = size_ - start;
    // Size 8, read_ 2, count_ 3 gives start 5, toEnd 3 and space 5, so a run of 3; the free bytes
    // at 0 and 1 come from the next writeRun after commit.
    length = toEnd < space() ? toEnd : space();
    return data_ + start;
}

void ByteRing::commit(uint32_t n) {
    uint32_t run = 0;
    writeRun(run);
    // n is clamped to the current run, so an oversized n never counts bytes past the block end.
    count_ += n < run ? n : run;
}

const uint8_t* ByteRing::readRun(uint32_t& length) const {
    const uint32_t toEnd = size_ - read_;
    length = count_ < toEnd ? count_ : toEnd;
    return data_ == nullptr ? nullptr : data_ + read_;
}

void ByteRing::drop(uint32_t n) {
    if (n > count_) n = count_;
    if (n == 0) return;
    // The newest end is derived from read_ and count_, so moving one forward by n and shrinking
    // the other by n leaves it in place.
    read_ = wrap(n);
    count_ -= n;
}

uint32_t ByteRing::peek(void* destination, uint32_t length) const {
    const uint32_t n = length < count_ ? length : count_;
    if (destination != nullptr && n != 0) {
        auto* target = static_cast<uint8_t*>(destination);
        const uint32_t toEnd = size_ - read_;
        const uint32_t first = n < toEnd ? n : toEnd;
        std::memcpy(target, data_ + read_, first);
        std::memcpy(target + first, data_, n - first);
    }
    return n;
}

uint32_t ByteRing::take(void* destination, uint32_t length) {
    // With a null destination peek still returns the count, so take then just discards up to
    // length bytes.
    const uint32_t n = peek(destination, length);
    drop(n);
    return n;
}

int ByteRing::peekByte(int64_t offset) const {
    if (offset < 0 || offset >= count_) return -1;
    return data_[wrap(static_cast<uint32_t>(offset))];
}

int64_t ByteRing::findLineEnd(uint32_t limit) const {
    const uint32_t n = limit < count_ ? limit : count_;
    for (uint32_t i = 0; i < n; ++i) {
        if (isLineEnd(data_[wrap(i)])) return i;
    }
    return -1;
}

uint32_t ByteRing::lineCount() const {
    uint32_t lines = 0;
    for (uint32_t i = 0; i < count_; ++i) {
        const uint8_t byte = data_[wrap(i)];
        if (!isLineEnd(byte)) continue;
        ++lines;
        if (i + 1 < count_) {
            const uint8_t next = data_[wrap(i + 1)];
            // A differing partner right behind belongs to the same end and is skipped; CR CR or LF
            // LF count twice.
            if (isLineEnd(next) && next != byte) ++i;
        }
    }
    return lines;
}

int ByteRing::readLine(char* destination, uint32_t maximum) {
    uint32_t stored = 0;
    const uint32_t n = maximum < count_ ? maximum : count_;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t byte = data_[read_];
        drop(1);
        if (isLineEnd(byte)) {
            const int next = peekByte(0);
            // The partner is dropped only when already held; one arriving after this call is later
            // read as an empty line of its own.
            if (next >= 0 && isLineEnd(static_cast<uint8_t>(next)) && next != byte) drop(1);
            destination[stored] = 0;
            return 0;
        }
        destination[stored++] = static_cast<char>(byte);
    }
    return 1;
}

void ByteRing::clear() {
    read_ = 0;
    count_ = 0;
    if (data_ != nullptr) std::memset(data_, 0, size_);
}
