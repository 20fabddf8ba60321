// File calls on wide names that work on both families of the system: the wide calls where the
// system is Unicode-enabled, else the ANSI calls on the names' ANSI forms.
#pragma once

#include <windows.h>

#include <cstdint>

// CreateFile with no security attributes and no template.
HANDLE openFileByWideName(const char16_t* name, DWORD access, DWORD share, DWORD disposition, DWORD flags);
bool deleteFileByWideName(const char16_t* name);
// MoveFileEx with the given MOVEFILE_ flags; the last error tells why it failed.
bool moveFileByWideName(const char16_t* from, const char16_t* to, DWORD flags);
// CopyFile with overwriting allowed.
bool copyFileByWideName(const char16_t* from, const char16_t* to);

bool isReadOnlyFile(const char16_t* name);
// SetFileAttributes.
bool setFileAttributesByWideName(const char16_t* name, DWORD attributes);
// Whether the name is that of an existing folder.
bool isFolderByWideName(const char16_t* name);
// CreateDirectory; a folder that is already there counts as made.
bool makeFolderByWideName(const char16_t* name);

// What identifies one state of a file for a writer that must not overwrite someone else's
// change: its size and last write time.
struct FileStamp {
    bool exists = false;
    uint64_t size = 0;
    uint64_t lastWrite = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp stampOfFile(const char16_t* name);

// Free bytes available to the caller on the volume of `path` (a file or folder name); the
// largest value when the system cannot tell (a failed write is caught by the writer anyway).
uint64_t freeDiskBytes(const char16_t* path);
