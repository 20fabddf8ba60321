#include "source/Source.h"

#include <windows.h>

#include <cstring>

#include "source/HttpSource.h"
#include "source/LocalSources.h"
#include "source/SkimmedSource.h"
#include "util/WidePath.h"

namespace {

uint32_t readCallback(void* context, void* destination, uint32_t count) {
    return static_cast<Source*>(context)->read(count, destination);
}

int seekCallback(void* context, int64_t offset, int origin) {
    return static_cast<Source*>(context)->seek(offset, origin);
}

// Positions are 32-bit; a stream that cannot seek answers with the largest one, which means
// that the position is not known.
int64_t tellCallback(void* context) {
    const uint32_t position = static_cast<Source*>(context)->tell();
    return position == 0xFFFFFFFFu ? int64_t{-1} : static_cast<int64_t>(position);
}

// The player hands over names in the ANSI code page. A name holding characters that the code
// page cannot show arrives with substitutes in their place and does not open; on the NT family
// the real file is then found by its wide name. Only the errors that such a name gives lead to
// the search: a file that exists but cannot be opened (sharing, access) is not looked for again.
HANDLE openLocalFile(const char* name) {
    const HANDLE file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE || !unicodeEnabled) return file;
    const DWORD error = GetLastError();
    // A folder whose name the code page shows with look-alike letters ("aß" for "αβ") makes the
    // path, not the file, the one that is not found.
    if (error != ERROR_INVALID_NAME && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return file;
    return openFileByAnsiName(name);
}

}  // namespace

Source::Source(const char* sourceName, OpenPurpose purpose)
    : name(sourceName), forPlayback(purpose == OpenPurpose::Playback) {
    io_.context = this;
    io_.read = readCallback;
    io_.seek = seekCallback;
    io_.tell = tellCallback;
}

// The decoder goes first: it may still hold the source as its context.
Source::~Source() {
    decoder.reset();
}

void Source::startPlayback() {
    seekRequested = 0;
    rebufferOnUnderrun = 1;
}

void Source::idle() {
    Sleep(10);
}

bool Source::openDecoder(OpenRefusal& refusal) {
    decoder = ::openDecoder(io_, refusal);
    if (!decoder) return false;
    const uint32_t bytes = fileSize();
    const double total = decoder->totalSeconds(-1);
    if (bytes > 0 && total > 0) {
        const double divisor = total * 125.0;
        if (divisor >= 1.0 && divisor < 4294967296.0) {
            bitrateKbps = static_cast<int32_t>(bytes / static_cast<uint32_t>(divisor));
        }
    }
    onDecoderOpened();
    return true;
}

int Source::currentBitrate() {
    if (bitrateKbps != 0) return bitrateKbps;
    LinkInfo info;
    if (decoder && decoder->linkInfo(-1, info) && info.nominalBitrate > 0) return info.nominalBitrate / 1000;
    return 0;
}

int Source::timeSeek(double seconds) {
    return decoder->timeSeek(seconds);
}

void Source::setStatus(const char* text) {
    if (forPlayback && hooks.showStatus) hooks.showStatus(text);
}

bool Source::shouldStop() const {
    return abortRequested || (forPlayback && hooks.stopRequested && hooks.stopRequested());
}

bool isHttpUrl(const char* name) {
    return name && (_strnicmp(name, "http://", 7) == 0 || _strnicmp(name, "https://", 8) == 0);
}

Source* openSource(const char* name, OpenPurpose purpose, const PlaybackHooks& hooks) {
    if (!name) return nullptr;
    Source* source = nullptr;
    if (isHttpUrl(name)) {
        // Streams are never opened just for information: that would mean network traffic for
        // every playlist entry.
        if (purpose != OpenPurpose::Playback) return nullptr;
        source = openHttpSource(name, hooks);
        if (!source) return nullptr;
    } else {
        WinHandle file(openLocalFile(name));
        if (!file) return nullptr;
        // A title query skims the headers through the handle whatever "fullbuf" says: it reads a
        // few pages, which a copy of the whole file in memory would only add to. A file that is
        // not skimmed opens as for any other purpose.
        if (purpose == OpenPurpose::TitleOnly) {
            if (Source* skimmed = openSkimmedSource(file, name)) return skimmed;
        }
        source = makeLocalSource(std::move(file), name, purpose);
        if (!source) return nullptr;
        source->hooks = hooks;
    }
    OpenRefusal why;
    if (!source->openDecoder(why)) {
        // A stream the decoder cannot read would otherwise seem to end unheard.
        if (!source->shouldStop() && !source->endShown()) source->setStatus(why.reason.c_str());
        delete source;
        return nullptr;
    }
    return source;
}
