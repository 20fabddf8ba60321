#include "oggedit/OggFileRewriter.h"

#include <windows.h>

#include <cstring>
#include <memory>
#include <new>

#include "oggedit/OggRewrite.h"
#include "oggedit/WideFiles.h"
#include "util/WinHandle.h"

namespace {

constexpr uint32_t kWriteBlock = 1u << 20;

class FileReader : public oggedit::ByteReader {
public:
    explicit FileReader(HANDLE file) : file_(file) {}
    int64_t read(uint8_t* into, uint32_t room) override {
        DWORD got = 0;
        if (!ReadFile(file_, into, room, &got, nullptr)) return -1;
        return got;
    }

private:
    HANDLE file_;
};

// Gathers the pages in one block and writes it whole; every write is checked, so that a full
// disk or a failing device shows as a failed copy.
class FileWriter : public oggedit::ByteWriter {
public:
    FileWriter(HANDLE file, uint64_t expectedSize) : file_(file) {
        capacity_ = expectedSize < kWriteBlock ? static_cast<uint32_t>(expectedSize) + 4096 : kWriteBlock;
        while (capacity_ > 0 && !block_) {
            block_.reset(new (std::nothrow) uint8_t[capacity_]);
            if (!block_) capacity_ /= 2;
        }
    }

    bool write(const uint8_t* bytes, uint32_t count) override {
        if (failed_) return false;
        if (fill_ + static_cast<uint64_t>(count) <= capacity_) {
            std::memcpy(block_.get() + fill_, bytes, count);
            fill_ += count;
            return true;
        }
        return drain() && writeAll(bytes, count);
    }

    // Writes what is gathered and makes the file durable.
    bool finish() { return drain() && FlushFileBuffers(file_) != 0; }

private:
    bool drain() {
        const bool ok = fill_ == 0 || writeAll(block_.get(), fill_);
        fill_ = 0;
        return ok;
    }

    bool writeAll(const uint8_t* bytes, uint32_t count) {
        DWORD written = 0;
        if (!WriteFile(file_, bytes, count, &written, nullptr) || written != count) failed_ = true;
        return !failed_;
    }

    HANDLE file_;
    std::unique_ptr<uint8_t[]> block_;
    uint32_t capacity_ = 0;
    uint32_t fill_ = 0;
    bool failed_ = false;
};

ReplaceResult failure(const char* text) {
    ReplaceResult result;
    result.message.assign(text);
    return result;
}

// The temporary name beside the file, or in the user's temp folder when the file's volume has
// no room for a second copy; empty when neither has.
WideTextBuffer temporaryName(const char16_t* fileName, uint64_t size) {
    WideTextBuffer name(fileName);
    name.append(u".tmp");
    if (freeDiskBytes(fileName) >= size) return name;
    name.clear();
    wchar_t folder[MAX_PATH + 1];
    DWORD length = 0;
    if (unicodeEnabled) {
        length = GetTempPathW(MAX_PATH + 1, folder);
        if (length == 0 || length > MAX_PATH) return name;
        name.assign(reinterpret_cast<const char16_t*>(folder));
    } else {
        char ansiFolder[MAX_PATH + 1];
        length = GetTempPathA(MAX_PATH + 1, ansiFolder);
        if (length == 0 || length > MAX_PATH) return name;
        name.assignFromAnsi(ansiFolder);
    }
    if (name.length() > 0 && name.data()[name.length() - 1] != u'\\') name.append(u"\\");
    if (freeDiskBytes(name.data()) < size) {
        name.clear();
        return name;
    }
    const WideTextBuffer leaf =
        WideTextBuffer::format(L"ogg%u_%u.tmp", static_cast<unsigned>(GetTickCount()), static_cast<unsigned>(GetCurrentProcessId()));
    name.append(leaf.data());
    return name;
}

// What the rewriter found wrong, with the link it belongs to.
ReplaceResult reportFailure(const oggedit::Report& report) {
    ReplaceResult result;
    if (report.link > 0 && report.problem != oggedit::Problem::WriteFailed &&
        report.problem != oggedit::Problem::ReadFailed) {
        result.message = TextBuffer::format("%s (link %u)", oggedit::describe(report.problem), report.link);
    } else {
        result.message.assign(oggedit::describe(report.problem));
    }
    return result;
}

}  // namespace

void (*rewriterBeforeSwap)(const char16_t* fileName) = nullptr;

ReplaceResult rewriteOggFile(const char16_t* fileName, const vorbis_comment* records, int recordCount) {
    WinHandle input(openFileByWideName(fileName, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));
    if (!input) return failure("the file cannot be opened (it is missing or in use)");
    LARGE_INTEGER size;
    FILETIME created;
    if (!GetFileSizeEx(input.get(), &size) || !GetFileTime(input.get(), &created, nullptr, nullptr)) {
        return failure("the file cannot be read");
    }
    const FileStamp before = stampOfFile(fileName);

    const WideTextBuffer temp = temporaryName(fileName, static_cast<uint64_t>(size.QuadPart));
    if (temp.empty()) return failure("there is not enough free disk space for the new file");
    oggedit::Report written;
    {
        WinHandle output(openFileByWideName(temp.data(), GENERIC_WRITE, 0, CREATE_ALWAYS, 0));
        if (!output) return failure("the new file cannot be created");
        // The rewritten file keeps the old one's creation time; its write time is new.
        SetFileTime(output.get(), &created, nullptr, nullptr);
        FileReader reader(input.get());
        FileWriter writer(output.get(), static_cast<uint64_t>(size.QuadPart));
        written = oggedit::rewrite(reader, writer, records, records ? recordCount : 0);
        if (written.ok() && !writer.finish()) written.problem = oggedit::Problem::WriteFailed;
        if (!CloseHandle(output.release()) && written.ok()) written.problem = oggedit::Problem::WriteFailed;
    }
    input.reset();
    if (!written.ok()) {
        deleteFileByWideName(temp.data());
        return reportFailure(written);
    }

    // The copy is read back as a reader of the file would read it: it must hold the same links
    // with the same packets, ending at the same granule positions.
    {
        WinHandle check(openFileByWideName(temp.data(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));
        FileReader reader(check.get());
        const oggedit::Report readBack = check ? oggedit::inspect(reader) : oggedit::Report();
        if (!readBack.ok() || readBack.links != written.links) {
            check.reset();
            deleteFileByWideName(temp.data());
            return failure("the new file did not pass its check; the file was left as it was");
        }
    }

    if (rewriterBeforeSwap) rewriterBeforeSwap(fileName);
    // Someone else's change made meanwhile (the file deleted, replaced or written) wins.
    if (!(stampOfFile(fileName) == before)) {
        deleteFileByWideName(temp.data());
        return failure("the file was changed by someone else while it was rewritten; it was left as it is");
    }
    if (isPlayingFile(fileName)) return replacePlayingFile(temp.data(), fileName);
    return moveReplacementIntoPlace(temp.data(), fileName);
}
