// Resolution of ANSI file names to the wide names of real files, over a folder tree whose names
// the ANSI code page cannot show (Cyrillic, Greek, CJK, a character outside the basic plane).
#include "util/WidePath.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "source/Source.h"
#include "tests/win/FakeHost.h"

namespace {

using Wide = std::u16string;

const wchar_t* asWide(const Wide& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// The name the player is handed for a wide name: the system's conversion to the ANSI code page
// with its default substitutes.
std::string ansiOf(const Wide& wide) {
    const int bytes = WideCharToMultiByte(CP_ACP, 0, asWide(wide), -1, nullptr, 0, nullptr, nullptr);
    std::string ansi(static_cast<size_t>(bytes > 0 ? bytes : 1), '\0');
    WideCharToMultiByte(CP_ACP, 0, asWide(wide), -1, ansi.data(), bytes, nullptr, nullptr);
    ansi.resize(ansi.size() - 1);
    return ansi;
}

std::string upperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// What a file holds: its own name relative to the tree, so that a read proves which file opened.
std::string contentFor(const Wide& relative) {
    return std::string(reinterpret_cast<const char*>(relative.data()), relative.size() * sizeof(char16_t));
}

std::string readAll(HANDLE file) {
    std::string content(4096, '\0');
    DWORD read = 0;
    if (!ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &read, nullptr)) return {};
    content.resize(read);
    return content;
}

void removeTree(const Wide& directory) {
    WIN32_FIND_DATAW entry;
    const Wide pattern = directory + u"*";
    HANDLE search = FindFirstFileW(asWide(pattern), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const Wide name(reinterpret_cast<const char16_t*>(entry.cFileName));
            if (name == u"." || name == u"..") continue;
            const Wide path = directory + name;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                removeTree(path + u"\\");
            } else {
                DeleteFileW(asWide(path));
            }
        } while (FindNextFileW(search, &entry));
        FindClose(search);
    }
    RemoveDirectoryW(asWide(directory));
}

// Files of the tree, relative to its root, each holding contentFor(its name).
const char16_t* const kFiles[] = {
    u"Музыка\\Песня.ogg",
    u"Μουσική\\Τραγούδι.ogg",
    u"音楽\\歌.ogg",
    u"Mix \U0001F3B5\\Song \U0001F3B6.ogg",
    u"music\\Лес.ogg",
};

// How the name in a case is handed over.
enum class Form {
    Absolute,   // the ANSI form of the full path
    UpperCase,  // the same with its ASCII letters in upper case
    Unc,        // behind «\\?\», which the walk takes as a UNC server and share
    Relative,   // relative to the tree, with the tree as the current directory
};

struct ResolveCase {
    const char* label;
    Wide name;  // relative to the tree, as it is on disk
    Form form;
};

class WidePathTree : public testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH + 1] = {};
        ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
        root_ = reinterpret_cast<const char16_t*>(temp);
        root_ += u"corvalen-widepath-" + asUnits(std::to_wstring(GetCurrentProcessId())) + u"\\";
        removeTree(root_);
        ASSERT_TRUE(CreateDirectoryW(asWide(root_), nullptr));
        for (const char16_t* file : kFiles) createFile(file);

        // Two folders whose names have the same ANSI form. The one the enumeration lists first
        // holds a folder, not a file, of the ANSI form of the wanted file's name; only the other
        // holds the file, so the walk has to come back and try the second folder.
        makeDirectory(u"twins");
        makeDirectory(u"twins\\Дом");
        makeDirectory(u"twins\\Сад");
        const std::vector<Wide> order = listed(u"twins\\");
        ASSERT_EQ(order.size(), 2u);
        ASSERT_EQ(ansiOf(order[0]), ansiOf(order[1]));
        makeDirectory(u"twins\\" + order[0] + u"\\Ёж.ogg");
        twinFile_ = u"twins\\" + order[1] + u"\\Ёж.ogg";
        createFile(twinFile_);
    }

    void TearDown() override {
        if (!savedDirectory_.empty()) SetCurrentDirectoryW(asWide(savedDirectory_));
        if (!root_.empty()) removeTree(root_);
    }

    static Wide asUnits(const std::wstring& text) { return Wide(text.begin(), text.end()); }

    void makeDirectory(const Wide& relative) {
        ASSERT_TRUE(CreateDirectoryW(asWide(root_ + relative), nullptr)) << GetLastError();
    }

    void createFile(const Wide& relative) {
        const size_t separator = relative.rfind(u'\\');
        if (separator != Wide::npos) CreateDirectoryW(asWide(root_ + relative.substr(0, separator)), nullptr);
        HANDLE file = CreateFileW(asWide(root_ + relative), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        const std::string content = contentFor(relative);
        DWORD written = 0;
        WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
        CloseHandle(file);
        ASSERT_EQ(written, content.size());
    }

    // Entries of a folder of the tree in the order the enumeration gives them.
    std::vector<Wide> listed(const Wide& relative) {
        std::vector<Wide> names;
        WIN32_FIND_DATAW entry;
        HANDLE search = FindFirstFileW(asWide(root_ + relative + u"*"), &entry);
        if (search == INVALID_HANDLE_VALUE) return names;
        do {
            const Wide name(reinterpret_cast<const char16_t*>(entry.cFileName));
            if (name != u"." && name != u"..") names.push_back(name);
        } while (FindNextFileW(search, &entry));
        FindClose(search);
        return names;
    }

    void enterTree() {
        wchar_t current[MAX_PATH + 1] = {};
        GetCurrentDirectoryW(MAX_PATH, current);
        savedDirectory_ = reinterpret_cast<const char16_t*>(current);
        ASSERT_TRUE(SetCurrentDirectoryW(asWide(root_)));
    }

    // The ANSI name handed over and the wide path the walk must produce for it.
    std::pair<std::string, Wide> givenAndExpected(const ResolveCase& c) {
        switch (c.form) {
        case Form::Absolute:
            return {ansiOf(root_ + c.name), root_ + c.name};
        case Form::UpperCase:
            return {upperAscii(ansiOf(root_ + c.name)), root_ + c.name};
        case Form::Unc:
            return {ansiOf(u"\\\\?\\" + root_ + c.name), u"\\\\?\\" + root_ + c.name};
        case Form::Relative:
            return {ansiOf(c.name), c.name};
        }
        return {};
    }

    Wide root_;
    Wide twinFile_;
    Wide savedDirectory_;
};

TEST_F(WidePathTree, AnsiNamesResolveToTheRealFiles) {
    const std::vector<ResolveCase> cases = {
        {"Cyrillic", u"Музыка\\Песня.ogg", Form::Absolute},
        {"Greek", u"Μουσική\\Τραγούδι.ogg", Form::Absolute},
        {"CJK", u"音楽\\歌.ogg", Form::Absolute},
        {"outside the basic plane", u"Mix \U0001F3B5\\Song \U0001F3B6.ogg", Form::Absolute},
        {"letter case ignored", u"Mix \U0001F3B5\\Song \U0001F3B6.ogg", Form::UpperCase},
        {"UNC root", u"Музыка\\Песня.ogg", Form::Unc},
        {"backtracking over folders of one ANSI form", twinFile_, Form::Absolute},
        {"relative name", u"music\\Лес.ogg", Form::Relative},
    };
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.form == Form::Relative) enterTree();
        const auto [given, expected] = givenAndExpected(c);
        // The ANSI name itself must not open, or the case proves nothing.
        HANDLE direct = CreateFileA(given.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(direct, INVALID_HANDLE_VALUE) << given;
        if (direct != INVALID_HANDLE_VALUE) CloseHandle(direct);

        WideTextBuffer resolved;
        EXPECT_TRUE(resolveWidePath(given.c_str(), resolved)) << given;
        EXPECT_EQ(Wide(resolved.data(), resolved.length()), expected);

        HANDLE file = openFileByAnsiName(given.c_str());
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << given;
        EXPECT_EQ(readAll(file), contentFor(c.name));
        CloseHandle(file);
    }
}

TEST_F(WidePathTree, ResolutionAppendsToWhatTheBufferHolds) {
    WideTextBuffer resolved(u"name: ");
    ASSERT_TRUE(resolveWidePath(ansiOf(root_ + kFiles[0]).c_str(), resolved));
    EXPECT_EQ(Wide(resolved.data(), resolved.length()), u"name: " + root_ + kFiles[0]);
}

TEST_F(WidePathTree, NamesThatDoNotResolveFail) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no backslash", ansiOf(u"Песня.ogg")},
        {"empty name", ""},
        {"ends with a backslash", ansiOf(root_ + u"Музыка\\")},
        {"UNC name without share", "\\\\server"},
        {"UNC name without the share's end", "\\\\server\\share"},
        {"no such file", ansiOf(root_ + u"Музыка\\Нет.ogg")},
        {"no such folder", ansiOf(root_ + u"Нет\\Песня.ogg")},
        {"folder named as the file", ansiOf(root_ + u"Музыка")},
        {"file named as a folder", ansiOf(root_ + u"Музыка\\Песня.ogg\\Песня.ogg")},
        {"two backslashes in a row", ansiOf(root_ + u"Музыка\\\\Песня.ogg")},
        {"forward slash is no separator", ansiOf(root_ + u"Музыка/Песня.ogg")},
    };
    for (const auto& [label, given] : cases) {
        SCOPED_TRACE(label);
        WideTextBuffer resolved;
        EXPECT_FALSE(resolveWidePath(given.c_str(), resolved)) << given;
        EXPECT_EQ(openFileByAnsiName(given.c_str()), INVALID_HANDLE_VALUE) << given;
    }
    WideTextBuffer resolved;
    EXPECT_FALSE(resolveWidePath(nullptr, resolved));
    EXPECT_EQ(openFileByAnsiName(nullptr), INVALID_HANDLE_VALUE);
}

TEST_F(WidePathTree, EveryEnumerationIsClosed) {
    // Successes, failures at every depth and the backtracking walk. An enumeration left open on
    // any path keeps its folder open, and then no one can open that folder for exclusive use.
    const std::vector<Wide> names = {
        root_ + kFiles[0], root_ + kFiles[3], root_ + twinFile_, root_ + u"Музыка\\Нет.ogg",
        root_ + u"Нет\\Песня.ogg", root_ + u"Музыка\\Песня.ogg\\x", root_ + u"twins\\Дом\\Нет.ogg",
    };
    for (const Wide& name : names) {
        WideTextBuffer resolved;
        resolveWidePath(ansiOf(name).c_str(), resolved);
    }
    // The folders above the tree are left out: other programs may hold them open.
    for (const char16_t* folder : {u"", u"Музыка", u"Mix \U0001F3B5", u"twins", u"twins\\Дом", u"twins\\Сад"}) {
        const Wide path = root_ + folder;
        HANDLE exclusive = CreateFileW(asWide(path), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        EXPECT_NE(exclusive, INVALID_HANDLE_VALUE) << ansiOf(path) << " error " << GetLastError();
        if (exclusive != INVALID_HANDLE_VALUE) CloseHandle(exclusive);
    }
}

TEST_F(WidePathTree, TheSourceOpenerResolvesOnlyOnTheNtFamily) {
    // A folder of Greek letters, and one whose letters the code page shows as look-alikes ("αβ"
    // as "aß"): there the path, not the file, is what the ANSI name misses.
    const std::string fixture = fakehost::fixturePath("stereo44.ogg");
    const bool saved = unicodeEnabled;
    for (const Wide& copy : {root_ + u"Μουσική\\Ωδή.ogg", root_ + u"αβ\\song.ogg"}) {
        CreateDirectoryW(asWide(copy.substr(0, copy.rfind(u'\\'))), nullptr);
        ASSERT_TRUE(CopyFileW(asWide(Wide(fixture.begin(), fixture.end())), asWide(copy), TRUE)) << GetLastError();
        const std::string given = ansiOf(copy);
        for (const bool nt : {true, false}) {
            SCOPED_TRACE(std::string(nt ? "NT family: " : "9x family: ") + given);
            unicodeEnabled = nt;
            std::unique_ptr<Source> source(openSource(given.c_str(), OpenPurpose::InfoOnly));
            EXPECT_EQ(source != nullptr, nt);
            if (source) {
                EXPECT_NEAR(source->decoder->totalSeconds(-1), 10.0, 0.05);
                // The source keeps the name it was given, as the player knows the item.
                EXPECT_STREQ(source->name.data(), given.c_str());
            }
        }
    }
    unicodeEnabled = saved;
}

}  // namespace
