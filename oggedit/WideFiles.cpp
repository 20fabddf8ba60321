/*
 * Sends each file call on a UTF-16 name to the wide Windows call when unicodeEnabled is set, or
 * else converts the name to the ANSI code page and calls the ANSI form. Results come back as plain
 * values: the handle, a bool, a FileStamp that says whether the file exists, or a byte count.
 */
#include "oggedit/WideFiles.h"

#include "util/TextBuffer.h"

namespace {

// This relies on wchar_t being 16-bit UTF-16 on Windows, so the same units pass through unchanged.
const wchar_t* wide(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}

// The buffer is returned by value, and callers use its data() within one full expression, so the
// converted text lives until the system call returns.
TextBuffer ansi(const char16_t* text) {
    TextBuffer converted;
    converted.assignAnsiFromWide(text);
    return converted;
}

}  // namespace

HANDLE openFileByWideName(const char16_t* name, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    if (unicodeEnabled) return CreateFileW(wide(name), access, share, nullptr, disposition, flags, nullptr);
    return CreateFileA(ansi(name).data(), access, share, nullptr, disposition, flags, nullptr);
}

bool deleteFileByWideName(const char16_t* name) {
    return unicodeEnabled ? DeleteFileW(wide(name)) != 0 : DeleteFileA(ansi(name).data()) != 0;
}

bool moveFileByWideName(const char16_t* from, const char16_t* to, DWORD flags) {
    if (unicodeEnabled) return MoveFileExW(wide(from), wide(to), flags) != 0;
    return MoveFileExA(ansi(from).data(), ansi(to).data(), flags) != 0;
}

bool copyFileByWideName(const char16_t* from, const char16_t* to) {
    if (unicodeEnabled) return CopyFileW(wide(from), wide(to), FALSE) != 0;
    return CopyFileA(ansi(from).data(), ansi(to).data(), FALSE) != 0;
}

bool isReadOnlyFile(const char16_t* name) {
    const DWORD attributes = unicodeEnabled ? GetFileAttributesW(wide(name)) : GetFileAttributesA(ansi(name).data());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

bool setFileAttributesByWideName(const char16_t* name, DWORD attributes) {
    return unicodeEnabled ? SetFileAttributesW(wide(name), attributes) != 0
                          : SetFileAttributesA(ansi(name).data(), attributes) != 0;
}

bool isFolderByWideName(const char16_t* name) {
    const DWORD attributes = unicodeEnabled ? GetFileAttributesW(wide(name)) : GetFileAttributesA(ansi(name).data());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool makeFolderByWideName(const char16_t* name) {
    const BOOL made = unicodeEnabled ? CreateDirectoryW(wide(name), nullptr) : CreateDirectoryA(ansi(name).data(), nullptr);
    // When creation fails, a folder that is already there still counts as made; a file of that
    // name does not.
    return made || isFolderByWideName(name);
}

FileStamp stampOfFile(const char16_t* name) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    const BOOL got = unicodeEnabled ? GetFileAttributesExW(wide(name), GetFileExInfoStandard, &data)
                                    : GetFileAttributesExA(ansi(name).data(), GetFileExInfoStandard, &data);
    FileStamp stamp;
    // On failure the stamp keeps exists false with size and time 0, so two failed reads compare
    // equal.
    if (!got) return stamp;
    stamp.exists = true;
    // The two 32-bit halves are joined: high 1 and low 5 give 4294967301.
    stamp.size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    stamp.lastWrite = (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
    return stamp;
}

uint64_t freeDiskBytes(const char16_t* path) {
    // The folder of the path: what precedes its last backslash, with the backslash.
    WideTextBuffer folder(path);
    // For "C:\music\a.ogg" the last backslash is at index 8, so cut is 9 and the folder is
    // "C:\music\". A name without a backslash leaves cut at 0, and null then asks about the
    // current directory's volume.
    uint32_t cut = 0;
    for (uint32_t i = 0; i < folder.length(); ++i) {
        if (folder.data()[i] == u'\\') cut = i + 1;
    }
    folder.truncate(cut);
    ULARGE_INTEGER available;
    const BOOL got = unicodeEnabled
                         ? GetDiskFreeSpaceExW(cut ? wide(folder.data()) : nullptr, &available, nullptr, nullptr)
                         : GetDiskFreeSpaceExA(cut ? ansi(folder.data()).data() : nullptr, &available, nullptr, nullptr);
    // A failed query returns UINT64_MAX, so a free-space check never refuses a write on its
    // account.
    return got ? available.QuadPart : UINT64_MAX;
}
