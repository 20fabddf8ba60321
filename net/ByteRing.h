// A fixed-size ring of bytes: the send and the receive buffer of a connection, and the
// de-chunked body of an HTTP response. Bytes go in behind the ones held and come out oldest
// first. The block is allocated once, at construction; nothing grows afterwards.
#pragma once

#include <cstdint>

class ByteRing {
public:
    // A ring of `size` bytes. When the block cannot be allocated the ring has size 0 and every
    // operation finds it full and empty at once.
    explicit ByteRing(uint32_t size);
    ~ByteRing();
    ByteRing(const ByteRing&) = delete;
    ByteRing& operator=(const ByteRing&) = delete;

    uint32_t size() const { return size_; }
    uint32_t count() const { return count_; }
    uint32_t space() const { return size_ - count_; }

    // Copies `length` bytes in behind the held ones, wrapping at the end of the block. When they
    // do not all fit nothing is copied and the result is false.
    bool put(const void* bytes, uint32_t length);

    // The free bytes that follow the newest held byte without wrapping, for a receive call to
    // fill directly; `length` gets their number (0 when the ring is full). commit(n) then makes
    // the first n of them held bytes.
    uint8_t* writeRun(uint32_t& length);
    void commit(uint32_t n);

    // The held bytes that start at the oldest one without wrapping, for a send call to take
    // directly; `length` gets their number. drop(n) then forgets the first n held bytes.
    const uint8_t* readRun(uint32_t& length) const;
    void drop(uint32_t n);

    // Copies up to `length` of the oldest held bytes to destination (nothing when it is null)
    // and returns how many that is; peek leaves them held, take removes them.
    uint32_t peek(void* destination, uint32_t length) const;
    uint32_t take(void* destination, uint32_t length);

    // The held byte at `offset` from the oldest as 0..255, or -1 when there is none there.
    int peekByte(int64_t offset) const;

    // The offset from the oldest held byte of the first CR or LF among the first `limit` held
    // bytes, or -1 when there is none among them.
    int64_t findLineEnd(uint32_t limit) const;

    // Line ends among the held bytes, walking from the oldest and pairing them as readLine
    // does: a CR or LF counts, and the other of the two right behind it belongs to the same
    // end. So CR LF and LF CR count once, CR CR and LF LF twice, CR LF CR LF twice: the count
    // is the number of lines readLine can take.
    uint32_t lineCount() const;

    // Takes one line, oldest bytes first, at most min(maximum, count()) bytes. Bytes other than
    // CR and LF are stored; at CR or LF the other of the two is taken too when it is the next
    // held byte, a terminating zero is stored and the result is 0. When `maximum` bytes were
    // stored without a line end the result is 1; they stay taken and are not terminated, so the
    // caller passes one less than its buffer's size. The result is 1 as well when the held bytes
    // run out before a line end (callers ask only when lineCount() is above 0).
    int readLine(char* destination, uint32_t maximum);

    // Forgets every held byte and zeroes the block.
    void clear();

private:
    // The block offset of the held byte `offset` places after the oldest (offset <= size).
    uint32_t wrap(uint32_t offset) const;

    uint8_t* data_;
    uint32_t size_;
    uint32_t read_ = 0;   // offset of the oldest held byte
    uint32_t count_ = 0;  // bytes held
};
