// Sources for local files: read through the open file handle, or from a copy of the whole file
// in memory when the setting "fullbuf" is on.
#pragma once

#include "source/Source.h"
#include "util/WinHandle.h"

class FileSource : public Source {
public:
    FileSource(WinHandle file, const char* name, OpenPurpose purpose);
    int seek(int64_t offset, int origin) override;
    uint32_t read(uint32_t count, void* destination) override;
    uint32_t tell() override;
    bool isStream() override { return false; }
    uint32_t size() override;

private:
    WinHandle handle_;
};

class MemorySource : public Source {
public:
    // Takes a copy of size bytes; the source owns it from then on.
    MemorySource(unsigned char* image, uint32_t imageSize, const char* name, OpenPurpose purpose);
    ~MemorySource() override;
    int seek(int64_t offset, int origin) override;
    uint32_t read(uint32_t count, void* destination) override;
    uint32_t tell() override { return position_; }
    bool isStream() override { return false; }
    uint32_t size() override { return imageSize_; }

private:
    unsigned char* image_;
    uint32_t imageSize_;
    uint32_t position_ = 0;
};

// A FileSource, or with "fullbuf" a MemorySource holding the whole file (which then closes the
// handle). Falls back to a FileSource when the file cannot be held in memory. Null when the
// file cannot be read.
Source* makeLocalSource(WinHandle file, const char* name, OpenPurpose purpose);
