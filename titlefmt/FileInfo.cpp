#include "titlefmt/FileInfo.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "picture/PictureBlock.h"
#include "plugin/Playback.h"
#include "settings/Settings.h"
#include "source/Source.h"
#include "titlefmt/FormatString.h"

namespace {

constexpr uint32_t kTitleMax = 255;

char toUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

void copyTitle(char* title, const char* text) {
    const size_t n = std::strlen(text);
    const size_t kept = n > kTitleMax ? kTitleMax : n;
    std::memcpy(title, text, kept);
    title[kept] = '\0';
}

// The total time in seconds, or a negative value when the decoder knows none (a live stream,
// whose length vorbisfile reports as an error code).
double totalSeconds(Source& source) {
    return source.decoder->totalSeconds(-1);
}

int lengthMsOf(Source& source) {
    const double total = totalSeconds(source);
    if (total < 0) return -1;
    const double ms = total * 1000.0;
    return ms >= 2147483647.0 ? 2147483647 : static_cast<int>(ms);
}

// Whether `comment` is "name=value" for this name, with ASCII letters of the name in either case:
// the rule libvorbis's own query applies to the bytes before the "=".
bool isCommentNamed(const char* comment, const char* name, size_t nameLength) {
    for (size_t i = 0; i < nameLength; ++i) {
        if (toUpperAscii(comment[i]) != toUpperAscii(name[i])) return false;
    }
    return comment[nameLength] == '=';
}

// Every value of one comment of the current link, joined by the setting "separate". The pictures
// (METADATA_BLOCK_PICTURE, COVERART) give nothing in any file: a title query may open a file
// with large pictures without them (source/SkimmedSource.h), and a title must not depend on how
// large a file's pictures are. A picture's base64 text has no place in a title anyway.
char16_t* commentValues(const TitleFields& fields, const char* name) {
    const picture::CommentKind kind = picture::kindOfName(name);
    if (kind == picture::CommentKind::BlockPicture || kind == picture::CommentKind::LegacyCoverArt) return nullptr;
    CommentList current;
    const CommentList* comments = fields.linkComments;
    if (!comments && fields.source) {
        current = fields.source->decoder->comments(-1);
        comments = &current;
    }
    if (!comments) return nullptr;
    const WideTextBuffer separator = settingSeparate.copy();
    return joinCommentValues(*comments, name, separator.data());
}

}  // namespace

char16_t* joinCommentValues(const CommentList& comments, const char* name, const char16_t* separator) {
    // Two passes over the comments, however many values there are: asking libvorbis for the i-th
    // value instead walks the comments from the start for every value, and a file with tens of
    // thousands of values would hold the player for seconds. The first pass sizes the text (no
    // byte of UTF-8 yields more than one unit), so that its block is allocated once, and the
    // second decodes the values into it.
    const size_t nameLength = std::strlen(name);
    const uint32_t separatorLength = wideLength(separator);
    uint64_t room = 1;
    bool first = true;
    for (int i = 0; i < comments.comments; ++i) {
        const char* comment = comments.user_comments[i];
        if (!comment || !isCommentNamed(comment, name, nameLength)) continue;
        room += std::strlen(comment + nameLength + 1) + (first ? 0 : separatorLength);
        first = false;
    }
    if (first) return nullptr;
    if (room > UINT32_MAX) throw std::bad_alloc();

    WideTextBuffer joined;
    joined.reserve(static_cast<uint32_t>(room));
    first = true;
    for (int i = 0; i < comments.comments; ++i) {
        const char* comment = comments.user_comments[i];
        if (!comment || !isCommentNamed(comment, name, nameLength)) continue;
        if (!first) joined.append(separator, separatorLength);
        first = false;
        joined.appendFromUtf8(comment + nameLength + 1);
    }
    return joined.empty() ? nullptr : joined.release();
}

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
    if (_strnicmp(name.data(), "_VORBIS_", 8) == 0) return commentValues(fields, name.data() + 8);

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
    if (_stricmp(name.data(), "CODEC") == 0) {
        if (!fields.linkComments && !fields.source) return nullptr;
        return wideDupFromAnsi(codecName(fields.linkComments ? fields.linkCodec : fields.source->decoder->codec()));
    }
    const bool decimal = _stricmp(name.data(), "SERIALNUMBER") == 0;
    if (decimal || _stricmp(name.data(), "SERIALNUMBER_HEX") == 0) {
        if (!fields.linkComments && !fields.source) return nullptr;
        char text[16];
        LinkInfo info;
        if (!fields.linkComments) fields.source->decoder->linkInfo(-1, info);
        const auto serial = static_cast<unsigned>(fields.linkComments ? fields.linkSerial : info.serial);
        std::snprintf(text, sizeof text, decimal ? "%u" : "%08x", serial);
        return wideDupFromAnsi(text);
    }
    return commentValues(fields, name.data());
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

char16_t* formatLinkTitle(const Source* source, const char16_t* format, const CommentList* comments,
                          uint32_t serial, int bitrateKbps, Codec codec) {
    const char* path = source ? source->name.data() : "";
    const TextBuffer fileName = fileNameOfPath(path);
    char bitrateText[16];
    std::snprintf(bitrateText, sizeof bitrateText, "%d", bitrateKbps);
    // With the link's comments given, no field reads the source's decoder; an empty record
    // stands in for comments when the link's could not be read.
    static const CommentList kNoComments{};
    TitleFields fields{path, fileName.data(), source ? source->title.data() : "", bitrateText, "", nullptr};
    fields.linkComments = comments ? comments : &kNoComments;
    fields.linkSerial = serial;
    fields.linkCodec = codec;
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
    const std::unique_ptr<Source> source(openSource(name.data(), OpenPurpose::TitleOnly));
    if (source) describe(*source);
}
