#include "util/WidePath.h"

#include <cstring>
#include <vector>

namespace {

// Room for the ANSI form of one entry name: an entry name has at most 260 wide units, which take
// at most 520 bytes in a double-byte code page. The byte behind that room stays zero, so the
// text is terminated whatever the conversion stored.
constexpr int kAnsiNameRoom = 520;

const wchar_t* asWide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
const char16_t* asUnits(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }

// A move-only owner of a directory enumeration that ends it when it goes.
class FindHandle {
public:
    FindHandle() = default;
    explicit FindHandle(HANDLE h) : h_(h) {}
    ~FindHandle() { reset(); }
    FindHandle(FindHandle&& other) noexcept : h_(other.h_) { other.h_ = INVALID_HANDLE_VALUE; }
    FindHandle& operator=(FindHandle&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = other.h_;
            other.h_ = INVALID_HANDLE_VALUE;
        }
        return *this;
    }
    FindHandle(const FindHandle&) = delete;
    FindHandle& operator=(const FindHandle&) = delete;

    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE; }
    void reset() {
        if (h_ != INVALID_HANDLE_VALUE) FindClose(h_);
        h_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

enum class EntryKind { Directory, File };

// One directory level of the walk. Its enumeration stays open while deeper levels are tried, so
// that the level can go on with its next entry of the same ANSI form when they fail.
struct Level {
    const char* component;  // terminated inside the private copy of the name
    EntryKind kind;
    uint32_t pathMark;  // length of the wide path before this level's entry name
    FindHandle search;
};

// Where the separator behind position `from` is, or null. A byte that follows a lead byte of a
// double-byte code page is part of that character even when it has the value of a backslash.
char* findSeparator(char* from) {
    for (char* p = from; *p; ++p) {
        if (*p == '\\') return p;
        if (IsDBCSLeadByte(static_cast<BYTE>(*p)) && p[1]) ++p;
    }
    return nullptr;
}

// Length of the root that is taken over unresolved: «\\server\share\» for a UNC name, else
// everything up to and including the first backslash. 0 when the name has no such root.
size_t rootLength(char* path) {
    if (path[0] == '\\' && path[1] == '\\') {
        char* serverEnd = findSeparator(path + 2);
        if (!serverEnd) return 0;
        char* shareEnd = findSeparator(serverEnd + 1);
        if (!shareEnd) return 0;
        return static_cast<size_t>(shareEnd + 1 - path);
    }
    char* first = findSeparator(path);
    return first ? static_cast<size_t>(first + 1 - path) : 0;
}

bool isWantedKind(const WIN32_FIND_DATAW& entry, EntryKind kind) {
    const bool directory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return directory == (kind == EntryKind::Directory);
}

// Whether the entry's name, converted to ANSI as the system converts it for the player, equals
// the component apart from letter case.
bool ansiFormMatches(const WIN32_FIND_DATAW& entry, const char* component) {
    char ansi[kAnsiNameRoom + 1] = {};
    const int written = WideCharToMultiByte(CP_ACP, 0, entry.cFileName, -1, ansi, kAnsiNameRoom, nullptr, nullptr);
    // A name that does not convert has no ANSI form that could have been handed over.
    if (written == 0) return false;
    return _stricmp(ansi, component) == 0;
}

// Goes on with the level's enumeration to its next entry of the wanted kind that matches the
// component and appends that entry's name to the path, which ends with the resolved directory;
// the resolved path starts at pathStart (the buffer may hold other text before it). False when
// the directory cannot be listed or has no such entry left.
bool appendNextMatch(Level& level, WideTextBuffer& path, uint32_t pathStart) {
    WIN32_FIND_DATAW entry;
    if (!level.search) {
        path.appendChar(u'*');
        level.search = FindHandle(FindFirstFileW(asWide(path.data() + pathStart), &entry));
        path.truncate(path.length() - 1);
        if (!level.search) return false;
    } else if (!FindNextFileW(level.search.get(), &entry)) {
        return false;
    }
    for (;;) {
        if (isWantedKind(entry, level.kind) && ansiFormMatches(entry, level.component)) {
            path.append(asUnits(entry.cFileName));
            return true;
        }
        if (!FindNextFileW(level.search.get(), &entry)) return false;
    }
}

}  // namespace

bool resolveWidePath(const char* ansiPath, WideTextBuffer& wideOut) {
    if (!ansiPath) return false;
    TextBuffer name(ansiPath);
    char* const text = name.data();

    const size_t root = rootLength(text);
    if (root == 0) return false;
    const uint32_t pathStart = wideOut.length();
    const char atRoot = text[root];
    text[root] = '\0';
    wideOut.appendFromAnsi(text);
    text[root] = atRoot;

    // Cut the rest into components in place; the copy is ours. An empty component (a name that
    // ends with a backslash, or two backslashes in a row) can match no entry.
    std::vector<const char*> components;
    char* start = text + root;
    for (;;) {
        char* separator = findSeparator(start);
        if (separator) *separator = '\0';
        if (*start == '\0') return false;
        components.push_back(start);
        if (!separator) break;
        start = separator + 1;
    }

    // Depth first: the deepest open level is at the back. A level that has no entry left is
    // closed, and the level above it tries its next entry of the same ANSI form.
    std::vector<Level> levels;
    levels.reserve(components.size());
    auto descend = [&] {
        const size_t depth = levels.size();
        const EntryKind kind = depth + 1 == components.size() ? EntryKind::File : EntryKind::Directory;
        levels.push_back(Level{components[depth], kind, wideOut.length(), FindHandle()});
    };
    descend();
    while (!levels.empty()) {
        Level& level = levels.back();
        wideOut.truncate(level.pathMark);
        if (!appendNextMatch(level, wideOut, pathStart)) {
            levels.pop_back();
            continue;
        }
        if (level.kind == EntryKind::File) return true;
        wideOut.appendChar(u'\\');
        descend();
    }
    return false;
}

HANDLE openFileByAnsiName(const char* ansiPath) {
    WideTextBuffer wide;
    if (!resolveWidePath(ansiPath, wide)) return INVALID_HANDLE_VALUE;
    return CreateFileW(asWide(wide.data()), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
}
