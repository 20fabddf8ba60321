/*
 * Builds a rewrite job from the command line, finds the plug-in's rewrite entry and calls it,
 * either once for the rewrite command or again and again from a worker thread during a play.
 * makeRewriteJob gathers the --tag texts and the lines of each tags file into one list of UTF-8
 * comments. callRewrite hands that list to the entry as C strings, times the call and collects the
 * reason the entry writes into a fixed buffer. runRewriteCommand prints the outcome, while
 * RewriteWorker logs it and uses busy_ to tell the caller when the next rewrite may start.
 */
#include "host/Rewrite.h"

#include <cstdio>
#include <utility>

namespace {

// Room for the entry's reason: a sentence, and in one case the name of the kept copy.
constexpr int kMessageRoom = 4096;

// Converts by explicit length rather than up to a NUL, so embedded NULs survive; a conversion that
// fails (length 0) yields an empty string.
std::wstring wideFromUtf8(const std::string& text) {
    if (text.empty()) {
        return std::wstring();
    }
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    }
    return wide;
}

// With MB_ERR_INVALID_CHARS the size query returns 0 on any invalid sequence, so a positive count
// means the whole text is valid UTF-8.
bool isUtf8(const std::string& text) {
    return text.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                               static_cast<int>(text.size()), nullptr, 0) > 0;
}

// Appends to bytes without clearing it; false when the file cannot be opened or a read error ends
// the loop early.
bool readWholeFile(const std::string& utf8Name, std::string& bytes) {
    std::FILE* file = _wfopen(wideFromUtf8(utf8Name).c_str(), L"rb");
    if (file == nullptr) {
        return false;
    }
    char block[65536];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
        bytes.append(block, got);
    }
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

// The comments of a tags file: one per line, in UTF-8, with or without a byte-order mark and
// carriage returns; empty lines are skipped. A value may be as long as a line can be, which is
// what the file is for: the command line cannot carry 100 KB.
bool readTagsFile(const std::string& name, std::vector<std::string>& comments, std::string& error) {
    std::string bytes;
    if (!readWholeFile(name, bytes)) {
        error = "cannot read the tags file " + name;
        return false;
    }
    // The position 0 makes rfind test only the start, so a mark elsewhere in the file is left
    // alone.
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) {
        bytes.erase(0, 3);
    }
    std::size_t start = 0;
    int lineNumber = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos) {
            end = bytes.size();
        }
        std::string line = bytes.substr(start, end - start);
        // Steps past the newline; when the last line has none, start becomes size()+1 and the loop
        // ends.
        start = end + 1;
        // Counted before empty lines are skipped, so the number in an error matches the line in
        // the file.
        ++lineNumber;
        // Splitting on LF leaves the CR of a CRLF line behind; for example "A=b\r" becomes "A=b".
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        // The entry takes C strings: a NUL would cut the comment short without a word.
        if (!isCommentText(line) || line.find('\0') != std::string::npos || !isUtf8(line)) {
            error = name + " line " + std::to_string(lineNumber) + ": not a NAME=VALUE comment in UTF-8";
            return false;
        }
        comments.push_back(std::move(line));
    }
    return true;
}

long long fileBytes(const std::wstring& name) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) {
        return -1;
    }
    return static_cast<long long>((static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

}  // namespace

bool makeRewriteJob(const Options& options, RewriteJob& job, std::string& error, int& exitCode) {
    // The UTF-8 reading of FILE is preferred; the ANSI reading is used only when the UTF-8 one is
    // empty.
    job.file = wideFromUtf8(options.fileUtf8.empty() ? options.file : options.fileUtf8);
    job.fix = options.fix;
    job.comments.clear();
    // Sources are taken in order, so the comments of a tags file land between the --tag texts
    // given before and after it.
    for (const CommentSource& source : options.comments) {
        if (!source.fromFile) {
            job.comments.push_back(source.text);
        } else if (!readTagsFile(source.text, job.comments, error)) {
            exitCode = exitcode::kUsage;
            return false;
        }
    }
    // A tags file of empty lines alone would wipe the comments as surely as no list at all.
    if (!job.fix && job.comments.empty()) {
        error = "the tags files hold no comment";
        exitCode = exitcode::kUsage;
        return false;
    }
    return true;
}

RewriteEntry findRewriteEntry(HMODULE module, std::string& error) {
    const auto entry =
        reinterpret_cast<RewriteEntry>(reinterpret_cast<void*>(GetProcAddress(module, "corvalenRewriteFile")));
    if (entry == nullptr) {
        error = "the plug-in does not export corvalenRewriteFile";
    }
    return entry;
}

// The pointers borrow the buffers of job.comments, which cannot change during the call because job
// is const.
RewriteOutcome callRewrite(RewriteEntry entry, const RewriteJob& job) {
    std::vector<const char*> texts;
    for (const std::string& comment : job.comments) {
        texts.push_back(comment.c_str());
    }
    // Zero-filled, so an entry that writes nothing leaves an empty message.
    std::vector<char> message(kMessageRoom, '\0');
    LARGE_INTEGER frequency;
    LARGE_INTEGER start;
    LARGE_INTEGER end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    // For the fix the entry gets no list and a count of 0; otherwise it gets the pointers and
    // their count.
    const int result = entry(job.file.c_str(), job.fix ? nullptr : texts.data(),
                             job.fix ? 0 : static_cast<int>(texts.size()), message.data(), kMessageRoom);
    QueryPerformanceCounter(&end);

    RewriteOutcome outcome;
    // Only a return of exactly 1 is success; 0, negatives and any other value are failures.
    outcome.ok = result == 1;
    // Ticks to milliseconds; for example, a frequency of 10,000,000 and a difference of 25,000
    // ticks give 2.5 ms.
    outcome.ms = 1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
    // Forces a terminator into the last byte in case the entry filled the whole room without one.
    message.back() = '\0';
    outcome.message = message.data();
    if (!outcome.ok && outcome.message.empty()) {
        outcome.message = "the plug-in gave no reason (result " + std::to_string(result) + ")";
    }
    return outcome;
}

RunResult runRewriteCommand(RewriteEntry entry, const RewriteJob& job) {
    // Taken before the call because the rewrite may change the file; -1 when the attributes cannot
    // be read.
    const long long bytes = fileBytes(job.file);
    const RewriteOutcome outcome = callRewrite(entry, job);
    if (outcome.ok) {
        std::printf("rewrite: ok\n");
    } else {
        std::printf("rewrite: failed: %s\n", outcome.message.c_str());
    }
    std::printf("rewrite_ms: %.3f\nfile_bytes: %lld\n", outcome.ms, bytes);
    std::fflush(stdout);
    if (!outcome.ok) {
        return {exitcode::kRewriteFailed, "rewrite failed: " + outcome.message};
    }
    return {};
}

RewriteWorker::RewriteWorker(RewriteEntry entry, RewriteJob job, EventLog& log)
    : entry_(entry), job_(std::move(job)), log_(log) {}

RewriteWorker::~RewriteWorker() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void RewriteWorker::start() {
    // The previous thread has logged its outcome and is on its way out.
    if (thread_.joinable()) {
        thread_.join();
    }
    // Set before the thread exists, so busy() is already true when start returns and the caller
    // never sees a stale false.
    busy_ = true;
    // The thread uses this object, so the object must outlive it; the destructor and the next
    // start join it.
    thread_ = std::thread(&RewriteWorker::run, this);
}

void RewriteWorker::run() {
    try {
        const RewriteOutcome outcome = callRewrite(entry_, job_);
        log_.write(outcome.ok ? std::string("rewrite ok") : "rewrite failed " + outcome.message);
    } catch (...) {
        log_.error("exception", "rewrite");
    }
    // Cleared only after the log entry is written, so a caller that sees false finds the outcome
    // already logged.
    busy_ = false;
}
