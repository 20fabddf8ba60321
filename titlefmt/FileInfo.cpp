#include "titlefmt/FileInfo.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "plugin/Playback.h"
#include "settings/Settings.h"
#include "source/Source.h"
#include "titlefmt/FormatString.h"

namespace {

constexpr uint32_t kTitleMax = 255;

void copyTitle(char* title, const char* text) {
    const size_t n = std::strlen(text);
    const size_t kept = n > kTitleMax ? kTitleMax : n;
    std::memcpy(title, text, kept);
    title[kept] = '\0';
}

// The total time in seconds, or a negative value when the decoder knows none (a live stream,
// whose length vorbisfile reports as an error code).
double totalSeconds(Source& source) {
    return ov_time_total(&source.decoder, -1);
}

int lengthMsOf(Source& source) {
    const double total = totalSeconds(source);
    if (total < 0) return -1;
    const double ms = total * 1000.0;
    return ms >= 2147483647.0 ? 2147483647 : static_cast<int>(ms);
}

char16_t* wideDup(const WideTextBuffer& text) {
    const size_t bytes = (static_cast<size_t>(text.length()) + 1) * sizeof(char16_t);
    auto* copy = static_cast<char16_t*>(std::malloc(bytes));
    if (copy) std::memcpy(copy, text.data(), bytes);
    return copy;
}

// Every value of one comment of the current link, decoded from UTF-8 and joined by the setting
// "separate"; null when there is none or all are empty.
char16_t* commentValues(Source& source, const char* name) {
    vorbis_comment* comments = ov_comment(&source.decoder, -1);
    if (!comments) return nullptr;
    WideTextBuffer joined;
    WideTextBuffer separator;  // read once, when a second value needs it
    for (int i = 0;; ++i) {
        const char* value = vorbis_comment_query(comments, name, i);
        if (!value) break;
        if (i == 1) separator = settingSeparate.copy();
        if (i > 0) joined.append(separator.data(), separator.length());
        joined.appendFromUtf8(value);
    }
    return joined.empty() ? nullptr : wideDup(joined);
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

char16_t* lookupTitleField(const char16_t* wideName, void* userData) {
    auto& fields = *static_cast<TitleFields*>(userData);
    TextBuffer name;
    name.appendAnsiFromWide(wideName);
    if (_strnicmp(name.data(), "_VORBIS_", 8) == 0) return commentValues(*fields.source, name.data() + 8);

    const struct {
        const char* name;
        const char* value;
    } special[] = {
        {"FILENAME", fields.fileName},  {"PATH", fields.path},          {"FILEPATH", fields.path},
        {"URL", fields.path},           {"STREAMTITLE", fields.streamTitle}, {"BITRATE", fields.bitrateText},
        {"LENGTH", fields.lengthText},  {"DURATION", fields.lengthText},
    };
    for (const auto& field : special) {
        if (_stricmp(name.data(), field.name) == 0) {
            // The length of a live stream is unknown: the field then has no value at all.
            if (field.value == fields.lengthText && !*field.value) return nullptr;
            return wideDupFromAnsi(field.value);
        }
    }
    const bool decimal = _stricmp(name.data(), "SERIALNUMBER") == 0;
    if (decimal || _stricmp(name.data(), "SERIALNUMBER_HEX") == 0) {
        char text[16];
        const auto serial = static_cast<unsigned>(ov_serialnumber(&fields.source->decoder, -1));
        std::snprintf(text, sizeof text, decimal ? "%u" : "%08x", serial);
        return wideDupFromAnsi(text);
    }
    return commentValues(*fields.source, name.data());
}

void releaseTitleField(char16_t* value, void*) {
    std::free(value);
}

void formatLengthText(double seconds, char (&text)[16]) {
    text[0] = '\0';
    if (!(seconds >= 0)) return;
    const auto whole = static_cast<uint32_t>(seconds < 4294967295.0 ? seconds : 4294967295.0);
    std::snprintf(text, sizeof text, "%u:%02u", whole / 60, whole % 60);
}

char16_t* formatTitle(Source& source, const char16_t* format) {
    const TextBuffer fileName = fileNameOfPath(source.name.data());
    char lengthText[16];
    formatLengthText(totalSeconds(source), lengthText);
    char bitrateText[16];
    std::snprintf(bitrateText, sizeof bitrateText, "%d", source.currentBitrate());

    TitleFields fields{source.name.data(), fileName.data(), source.title.data(), bitrateText, lengthText, &source};
    return formatString(format, lookupTitleField, releaseTitleField, &fields);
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

    auto describe = [&](Source& source) {
        if (lengthMs) *lengthMs = lengthMsOf(source);
        if (!wantTitle) return;
        const WideTextBuffer format = settingFormat.copy();
        char16_t* formatted = formatTitle(source, format.data());
        if (!formatted) return;
        TextBuffer ansi;
        ansi.appendAnsiFromWide(formatted);
        std::free(formatted);
        copyTitle(title, ansi.data());
    };

    if (playing) {
        // The lock keeps the playing source from being destroyed or replaced meanwhile.
        PlaybackLockGuard lock;
        if (Source* source = currentSource.load()) {
            describe(*source);
            return;
        }
    }
    if (name.empty()) return;
    const std::unique_ptr<Source> source(openSource(name.data(), OpenPurpose::InfoOnly));
    if (source) describe(*source);
}
