// The rewriter's entry for tools: the one function the DLL exports besides the player's record.
// A tool (the stand-in player's rewrite command) loads the plug-in as the player does, calls
// init, and rewrites a file through the same code and the same playback state as the player's
// own commands, so that a file that plays is replaced through the decode thread.
#include <windows.h>

#include <cstring>
#include <vector>

#include "oggedit/OggFileRewriter.h"

namespace {

void putMessage(char* message, int room, const char* text) {
    if (!message || room <= 0) return;
    const size_t length = std::strlen(text);
    const size_t kept = length < static_cast<size_t>(room) - 1 ? length : static_cast<size_t>(room) - 1;
    std::memcpy(message, text, kept);
    message[kept] = '\0';
}

}  // namespace

// fileName: the file's wide path. comments: `count` UTF-8 texts "NAME=value" that become the
// comments of the file's first link (later links keep theirs), or null to fix the seeking
// information instead. Returns 1 when the new file is in place, else 0; message (room bytes,
// always terminated when room > 0) gets the reason in UTF-8, or "" on success.
extern "C" int corvalenRewriteFile(const wchar_t* fileName, const char* const* comments, int count, char* message,
                                   int room) {
    putMessage(message, room, "");
    if (!fileName || (comments && count < 0)) {
        putMessage(message, room, "bad arguments");
        return 0;
    }
    try {
        std::vector<char*> texts;
        for (int i = 0; comments && i < count; ++i) texts.push_back(const_cast<char*>(comments[i] ? comments[i] : ""));
        vorbis_comment record{};
        record.user_comments = texts.data();
        record.comments = static_cast<int>(texts.size());
        const ReplaceResult result =
            rewriteOggFile(reinterpret_cast<const char16_t*>(fileName), comments ? &record : nullptr, comments ? 1 : 0);
        if (!result.ok) {
            if (result.keptCopy.empty()) {
                putMessage(message, room, result.message.data());
            } else {
                // The only copy of the contents: its name goes with the reason.
                char kept[1024];
                const int n = WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const wchar_t*>(result.keptCopy.data()), -1,
                                                  kept, sizeof kept, nullptr, nullptr);
                const TextBuffer text = TextBuffer::format("%s: %s", result.message.data(), n > 0 ? kept : "?");
                putMessage(message, room, text.data());
            }
        }
        return result.ok ? 1 : 0;
    } catch (...) {
        putMessage(message, room, "out of memory");
        return 0;
    }
}
