/*
 * Gives the decoder a local file in one of two ways: FileSource reads through the open handle and
 * leaves positioning to the system, while MemorySource copies the whole file into memory and
 * serves every read, seek and tell from that block. makeLocalSource picks between them from the
 * "fullbuf" setting.
 */
#include "source/LocalSources.h"

#include <cstdlib>
#include <cstring>

#include "settings/Settings.h"

FileSource::FileSource(WinHandle file, const char* name, OpenPurpose purpose)
    : Source(name, purpose), handle_(std::move(file)) {}

int FileSource::seek(int64_t offset, int origin) {
    // Origins 0, 1 and 2 equal FILE_BEGIN, FILE_CURRENT and FILE_END, so the cast below passes
    // them through unchanged.
    if (origin < 0 || origin > 2) return -1;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    // A position before the start is refused by the system; report that rather than let the
    // decoder carry on from a position it did not ask for.
    return SetFilePointerEx(handle_.get(), distance, nullptr, static_cast<DWORD>(origin)) ? 0 : -1;
}

uint32_t FileSource::read(uint32_t count, void* destination) {
    DWORD got = 0;
    if (!ReadFile(handle_.get(), destination, count, &got, nullptr)) return 0;
    return got;
}

uint32_t FileSource::tell() {
    // A move of zero from the current position returns the low 32 bits of the position; a failure
    // returns 0xFFFFFFFF, which the decoder's tell callback reads as an unknown position.
    return SetFilePointer(handle_.get(), 0, nullptr, FILE_CURRENT);
}

uint32_t FileSource::size() {
    return GetFileSize(handle_.get(), nullptr);
}

MemorySource::MemorySource(unsigned char* image, uint32_t imageSize, const char* name, OpenPurpose purpose)
    : Source(name, purpose), image_(image), imageSize_(imageSize) {}

MemorySource::~MemorySource() {
    std::free(image_);
}

int MemorySource::seek(int64_t offset, int origin) {
    int64_t target;
    switch (origin) {
        case 0: target = offset; break;
        case 1: target = static_cast<int64_t>(position_) + offset; break;
        case 2: target = static_cast<int64_t>(imageSize_) + offset; break;
        default: return 0;
    }
    // A target outside the image leaves the position at the end, so the reads that follow return
    // 0. With 100 bytes, seek(-5, 0) sets the position to 100.
    if (target < 0 || target > static_cast<int64_t>(imageSize_)) {
        position_ = imageSize_;
        return -1;
    }
    position_ = static_cast<uint32_t>(target);
    return 0;
}

uint32_t MemorySource::read(uint32_t count, void* destination) {
    // Seek keeps position_ at or below imageSize_, so this subtraction cannot wrap.
    const uint32_t left = imageSize_ - position_;
    const uint32_t n = count < left ? count : left;
    if (n) std::memcpy(destination, image_ + position_, n);
    position_ += n;
    return n;
}

Source* makeLocalSource(WinHandle file, const char* name, OpenPurpose purpose) {
    if (settingFullBuffer.value() != 0) {
        LARGE_INTEGER size;
        // The size must fit in 32 bits, because both the image size and the source's positions are
        // 32-bit.
        if (GetFileSizeEx(file.get(), &size) && size.QuadPart < 0xFFFFFFFFll) {
            const auto bytes = static_cast<uint32_t>(size.QuadPart);
            // An empty file still gets a one-byte block, because malloc(0) may return null and
            // would look like running out of memory.
            auto* image = static_cast<unsigned char*>(std::malloc(bytes ? bytes : 1));
            if (image) {
                DWORD got = 0;
                if (!ReadFile(file.get(), image, bytes, &got, nullptr) || got != bytes) {
                    std::free(image);
                    return nullptr;
                }
                return new MemorySource(image, bytes, name, purpose);
            }
        }
        // Too large for one block or out of memory: read through the handle instead.
    }
    return new FileSource(std::move(file), name, purpose);
}
