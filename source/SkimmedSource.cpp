#include "source/SkimmedSource.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "oggedit/HeaderSkim.h"

namespace {

bool moveFilePointer(HANDLE file, uint64_t offset) {
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(file, distance, nullptr, FILE_BEGIN) != 0;
}

// The skim's reader over an open file handle.
class HandleReader : public oggedit::RandomReader {
public:
    HandleReader(HANDLE file, uint64_t bytes) : file_(file), bytes_(bytes) {}
    int64_t readAt(uint64_t offset, uint8_t* into, uint32_t count) override {
        if (!moveFilePointer(file_, offset)) return -1;
        DWORD got = 0;
        if (!ReadFile(file_, into, count, &got, nullptr)) return -1;
        return got;
    }
    uint64_t size() override { return bytes_; }

private:
    HANDLE file_;
    uint64_t bytes_;
};

}  // namespace

SkimmedFileSource::SkimmedFileSource(WinHandle&& file, uint64_t fileBytes, std::vector<uint8_t> head,
                                     uint64_t restOffset, const char* name)
    : Source(name, OpenPurpose::TitleOnly),
      handle_(std::move(file)),
      fileBytes_(fileBytes),
      head_(std::move(head)),
      restOffset_(restOffset) {}

int SkimmedFileSource::seek(int64_t offset, int origin) {
    int64_t target;
    switch (origin) {
        case 0: target = offset; break;
        case 1: target = static_cast<int64_t>(position_) + offset; break;
        case 2: target = static_cast<int64_t>(virtualSize()) + offset; break;
        default: return -1;
    }
    if (target < 0 || static_cast<uint64_t>(target) > virtualSize()) return -1;
    position_ = static_cast<uint64_t>(target);
    return 0;
}

uint32_t SkimmedFileSource::read(uint32_t count, void* destination) {
    auto* out = static_cast<uint8_t*>(destination);
    uint32_t done = 0;
    while (done < count && position_ < virtualSize()) {
        if (position_ < head_.size()) {
            const uint64_t left = head_.size() - position_;
            const uint32_t n = left < count - done ? static_cast<uint32_t>(left) : count - done;
            std::memcpy(out + done, head_.data() + position_, n);
            position_ += n;
            done += n;
            continue;
        }
        const uint64_t inFile = position_ - head_.size() + restOffset_;
        if (filePointer_ != inFile) {
            if (!moveFilePointer(handle_.get(), inFile)) break;
            filePointer_ = inFile;
        }
        DWORD got = 0;
        if (!ReadFile(handle_.get(), out + done, count - done, &got, nullptr)) {
            filePointer_ = UINT64_MAX;
            break;
        }
        if (got == 0) break;
        filePointer_ += got;
        position_ += got;
        done += got;
    }
    return done;
}

Source* openSkimmedSource(WinHandle& file, const char* name) {
    LARGE_INTEGER size;
    // The sources speak 32-bit sizes: larger files are read as they are.
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 || size.QuadPart >= 0xFFFFFFFFll) return nullptr;
    const auto bytes = static_cast<uint64_t>(size.QuadPart);
    std::unique_ptr<SkimmedFileSource> source;
    try {
        HandleReader reader(file.get(), bytes);
        oggedit::SkimResult skim = oggedit::skimHeaders(reader);
        // The head may in principle take a few bytes more than the pages it stands for.
        if (skim.skimmed && skim.head.size() + (bytes - skim.restOffset) < 0xFFFFFFFFull) {
            source = std::make_unique<SkimmedFileSource>(std::move(file), bytes, std::move(skim.head), skim.restOffset, name);
            // The skim checked the headers' pages, not what the decoder makes of them: a file it
            // refuses in this form is opened as it is, so that the answer never depends on the
            // skim.
            if (source->openDecoder()) return source.release();
            file = source->releaseFile();
            source.reset();
        }
    } catch (const std::bad_alloc&) {
        // What the skim keeps is bounded; memory that runs out even so leaves the file to the
        // plain source.
        if (source) file = source->releaseFile();
    }
    // Should the pointer not move, the plain source reads from elsewhere and its decoder refuses
    // the file: the query then has no answer, as for any file that cannot be read.
    moveFilePointer(file.get(), 0);
    return nullptr;
}
