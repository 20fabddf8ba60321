// A local Vorbis or Opus file as the player's title query reads it when its comments hold large
// pictures: the headers of its first link from memory, skimmed without the pictures
// (oggedit/HeaderSkim.h), then the file from its first audio page on. The decoder sees one file of
// those bytes: offsets below the head's size are the head's, and the others are the file's,
// shifted by what the skim left out. Its page sequence numbers do not follow on after the head, which either decoder
// (vorbisfile, opusfile) passes over when it only opens the file, so such a source serves the
// title query alone and is never decoded.
#pragma once

#include <cstdint>
#include <vector>

#include "source/Source.h"
#include "util/WinHandle.h"

class SkimmedFileSource : public Source {
public:
    // Takes the handle only once nothing else can fail, so that a failure leaves it the caller's.
    SkimmedFileSource(WinHandle&& file, uint64_t fileBytes, std::vector<uint8_t> head, uint64_t restOffset,
                      const char* name);
    int seek(int64_t offset, int origin) override;
    uint32_t read(uint32_t count, void* destination) override;
    uint32_t tell() override { return static_cast<uint32_t>(position_); }
    bool isStream() override { return false; }
    // The bytes the decoder sees.
    uint32_t size() override { return static_cast<uint32_t>(virtualSize()); }
    // The file's own size, so that the average bitrate is the file's.
    uint32_t fileSize() override { return static_cast<uint32_t>(fileBytes_); }
    // The file handle back, for a plain source.
    WinHandle releaseFile() { return std::move(handle_); }

private:
    uint64_t virtualSize() const { return head_.size() + (fileBytes_ - restOffset_); }

    WinHandle handle_;
    uint64_t fileBytes_;
    std::vector<uint8_t> head_;
    uint64_t restOffset_;
    uint64_t position_ = 0;
    // Where the handle's file pointer stands, when known: reads that follow one another need no
    // seek of their own.
    uint64_t filePointer_ = UINT64_MAX;
};

// For a title query of a local file: the skimmed source with its decoder open, when the file's
// comment header is large enough to be worth skimming and the skim and the decoder take it. Null
// otherwise, with `file` still the caller's and its file pointer at the start, to be opened as a
// plain source.
Source* openSkimmedSource(WinHandle& file, const char* name);
