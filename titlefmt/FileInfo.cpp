#include "titlefmt/FileInfo.h"

#include <windows.h>

#include <cstring>

#include "plugin/Playback.h"
#include "source/Source.h"

namespace {

constexpr uint32_t kTitleMax = 255;

void copyTitle(char* title, const char* text) {
    const size_t n = std::strlen(text);
    const size_t kept = n > kTitleMax ? kTitleMax : n;
    std::memcpy(title, text, kept);
    title[kept] = '\0';
}

// Length in ms, or -1 when the decoder knows no total time (a live stream).
int lengthOf(Source& source) {
    const double total = ov_time_total(&source.decoder, -1);
    if (total <= 0) return -1;
    const double ms = total * 1000.0;
    return ms >= 2147483647.0 ? 2147483647 : static_cast<int>(ms);
}

}  // namespace

TextBuffer fileNameOfPath(const char* path) {
    const char* start = path;
    const char* extension = nullptr;
    for (const char* p = path; *p; ++p) {
        if (*p == '\\' || *p == '/' || *p == ':') {
            start = p + 1;
            extension = nullptr;
        } else if (*p == '.') {
            extension = p;
        }
    }
    TextBuffer name;
    name.append(start, static_cast<uint32_t>(extension ? extension - start : std::strlen(start)));
    return name;
}

void getFileInfo(const char* file, char* title, int* lengthMs) {
    bool wantTitle = title != nullptr;
    if (title) title[0] = '\0';
    if (lengthMs) *lengthMs = -1;

    TextBuffer name;
    bool playing;
    {
        PlaybackLockGuard lock;
        if (!file || !*file) {
            playing = true;
            name.assign(currentFileName.data());
        } else {
            playing = _stricmp(file, currentFileName.data()) == 0;
            name.assign(file);
        }
    }
    if (wantTitle && playing) {
        const TextBuffer status = copyStatusText();
        if (!status.empty()) {
            copyTitle(title, status.data());
            wantTitle = false;
        }
    }
    if (!wantTitle && !lengthMs) return;

    if (playing) {
        PlaybackLockGuard lock;
        if (Source* source = currentSource.load()) {
            if (lengthMs) *lengthMs = lengthOf(*source);
            if (wantTitle) copyTitle(title, fileNameOfPath(source->name.data()).data());
            return;
        }
    }
    Source* source = openSource(name.data(), OpenPurpose::InfoOnly);
    if (!source) return;
    if (lengthMs) *lengthMs = lengthOf(*source);
    if (wantTitle) copyTitle(title, fileNameOfPath(source->name.data()).data());
    delete source;
}
