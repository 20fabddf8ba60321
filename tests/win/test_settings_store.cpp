// The settings as the registry keeps them: what loadSettings takes from the plug-in's key (and
// when it throws the key away), what saveSettings writes back, and text settings through both the
// wide and the ANSI registry calls. Every test runs on the real registry of the Wine prefix; the
// key is saved before each test and put back as it was afterwards.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "plugin/PluginRecord.h"
#include "plugin/Playback.h"
#include "settings/Settings.h"
#include "tests/win/FakeHost.h"

namespace {

// The plug-in's key under HKEY_CURRENT_USER. Every helper below works on the real registry at this
// path, which is why the fixture saves the key before each test and puts it back afterwards.
const wchar_t kKeyPath[] = L"SOFTWARE\\Tarvox\\Quorvik";
// The version that saveSettings writes and that loadSettings accepts. The ForeignVersion cases
// show that a key whose version is missing, different or not a DWORD is deleted whole on load.
constexpr DWORD kVersion = 66052;

// A value exactly as RegEnumValueW returns it: its type and its raw bytes. This lets restoreKey
// write back even unterminated text or types the plug-in never uses.
struct RegistryValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

using KeyContents = std::map<std::wstring, RegistryValue>;

// Every value of the plug-in's key, or nothing when the key does not exist.
std::optional<KeyContents> readKey() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    KeyContents contents;
    // The loop stops at the first index whose query fails. That includes ERROR_NO_MORE_ITEMS after
    // the last value, and also a name longer than 255 units.
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        DWORD nameUnits = 256;
        DWORD type = 0;
        DWORD bytes = 0;
        // First query for each index: no data buffer, only the value's type and size in bytes.
        if (RegEnumValueW(key, index, name, &nameUnits, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) break;
        RegistryValue value;
        value.type = type;
        value.data.resize(bytes);
        // The first call replaced nameUnits with the name's length, so it must be reset to the
        // buffer size before the second call.
        nameUnits = 256;
        RegEnumValueW(key, index, name, &nameUnits, nullptr, &type, value.data.data(), &bytes);
        // After the call, nameUnits holds the name length without its terminator, so the map key
        // has no trailing zero.
        contents[std::wstring(name, nameUnits)] = value;
    }
    RegCloseKey(key);
    return contents;
}

void deleteKey() {
    // The result is ignored, so deleting a key that does not exist is harmless.
    RegDeleteKeyW(HKEY_CURRENT_USER, kKeyPath);
}

// Creates the key when it is missing, so a test can write into a key that SetUp just deleted. A
// failing ASSERT here leaves only this helper, not the calling test.
void writeRaw(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), bytes), ERROR_SUCCESS);
    RegCloseKey(key);
}

void writeDword(const wchar_t* name, DWORD value) {
    writeRaw(name, REG_DWORD, &value, sizeof value);
}

void writeText(const wchar_t* name, const std::wstring& text) {
    // The size includes the terminating zero unit. The test for unterminated text calls writeRaw
    // itself with size() * sizeof(wchar_t) instead.
    writeRaw(name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

void writeVersion() {
    writeDword(L"version", kVersion);
}

// Deletes the key first so that values a test added do not survive. When no key existed before the
// test, none exists afterwards.
void restoreKey(const std::optional<KeyContents>& contents) {
    deleteKey();
    if (!contents) return;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    for (const auto& [name, value] : *contents) {
        RegSetValueExW(key, name.c_str(), 0, value.type, value.data.data(), static_cast<DWORD>(value.data.size()));
    }
    RegCloseKey(key);
}

// Rereads the whole key on every call. It returns nothing both when the key is gone and when the
// value is missing.
std::optional<RegistryValue> storedValue(const wchar_t* name) {
    const std::optional<KeyContents> contents = readKey();
    if (!contents) return std::nullopt;
    const auto found = contents->find(name);
    if (found == contents->end()) return std::nullopt;
    return found->second;
}

std::optional<int32_t> storedDword(const wchar_t* name) {
    const std::optional<RegistryValue> value = storedValue(name);
    // Only a REG_DWORD of exactly 4 bytes counts. Any other type or size gives nothing, so a test
    // cannot mistake a foreign value for a number.
    if (!value || value->type != REG_DWORD || value->data.size() != 4) return std::nullopt;
    int32_t number;
    // The bits are copied into a signed integer, so a stored -35 (written as DWORD 0xFFFFFFDD)
    // compares as -35.
    std::memcpy(&number, value->data.data(), 4);
    return number;
}

// A stored REG_SZ as wide text, up to its first zero unit.
std::optional<std::wstring> storedText(const wchar_t* name) {
    const std::optional<RegistryValue> value = storedValue(name);
    if (!value || value->type != REG_SZ) return std::nullopt;
    // Dividing the byte count by two drops an odd trailing byte. For example, " / " stored with
    // its terminator is 8 bytes, so 4 units.
    std::wstring text(value->data.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), value->data.data(), text.size() * sizeof(wchar_t));
    // Rebuilding from c_str() cuts at the first zero unit, which removes the stored terminator and
    // anything after it.
    return std::wstring(text.c_str());
}

std::wstring wideOf(const WideTextBuffer& text) {
    // On Windows, wchar_t and the buffer's 16-bit units have the same size, so the cast reads the
    // text unit for unit.
    return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.length());
}

void setText(TextSetting& setting, const std::wstring& text) {
    setting.set(reinterpret_cast<const char16_t*>(text.c_str()));
}

// The text as it comes back from a trip through the ANSI code page.
std::wstring throughAnsiCodePage(const std::wstring& text) {
    if (text.empty()) return text;
    // A length of -1 counts the terminator in both conversions. The final c_str() construction
    // then strips it from the result.
    const int bytes = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string ansi(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, ansi.data(), bytes, nullptr, nullptr);
    const int units = MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, wide.data(), units);
    return std::wstring(wide.c_str());
}

// With WC_NO_BEST_FIT_CHARS, any character without an exact mapping sets usedDefault instead of
// silently becoming a look-alike. Only the size query runs, since only that flag is needed.
bool ansiCodePageHolds(const std::wstring& text) {
    BOOL usedDefault = FALSE;
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), -1, nullptr, 0, nullptr, &usedDefault);
    return !usedDefault;
}

// Walks the settings list from Setting::head. Int and text settings are compared with their
// defaults, and font settings report for themselves. A setting of any other kind is not checked.
bool allAtDefaults() {
    for (Setting* s = Setting::head(); s; s = s->next()) {
        if (auto* i = dynamic_cast<IntSetting*>(s)) {
            if (i->value() != i->defaultValue()) return false;
        } else if (auto* t = dynamic_cast<TextSetting*>(s)) {
            if (wideOf(t->copy()) != wideOf(t->defaultValue())) return false;
        } else if (auto* f = dynamic_cast<FontSetting*>(s)) {
            if (!f->isDefault()) return false;
        }
    }
    return true;
}

LOGFONTA stockGuiFont() {
    LOGFONTA font;
    // Zeroed first, so the result is fully defined even if GetObjectA fills less of it.
    std::memset(&font, 0, sizeof font);
    GetObjectA(GetStockObject(DEFAULT_GUI_FONT), sizeof font, &font);
    return font;
}

// Differs from the stock font in height, weight, italic and face, so the font setting is not at
// its default.
LOGFONTA anotherFont() {
    LOGFONTA font = stockGuiFont();
    font.lfHeight = -19;
    font.lfWeight = FW_BOLD;
    font.lfItalic = 1;
    std::strcpy(font.lfFaceName, "Courier New");
    return font;
}

// Each test starts with no key, every setting at its default and the wide registry calls on.
// TearDown restores the key and the flag, then resets the settings for the tests that follow.
class SettingsStore : public ::testing::Test {
protected:
    void SetUp() override {
        // The key must be read before deleteKey, or TearDown would have nothing to put back.
        saved_ = readKey();
        savedUnicode_ = unicodeEnabled;
        unicodeEnabled = true;
        deleteKey();
        fakehost::resetAllSettings();
    }

    void TearDown() override {
        restoreKey(saved_);
        unicodeEnabled = savedUnicode_;
        fakehost::resetAllSettings();
    }

private:
    std::optional<KeyContents> saved_;
    bool savedUnicode_ = true;
};

TEST_F(SettingsStore, FirstRunLeavesNoKeyAndEveryDefault) {
    ASSERT_FALSE(readKey().has_value());
    // Loading without a key must not create one.
    loadSettings();
    EXPECT_FALSE(readKey().has_value());
    EXPECT_TRUE(allAtDefaults());
}

TEST_F(SettingsStore, SaveWithEverythingAtItsDefaultWritesOnlyTheVersion) {
    saveSettings();
    const std::optional<KeyContents> contents = readKey();
    ASSERT_TRUE(contents.has_value());
    // Exactly one value: nothing but the version is written while every setting is at its default.
    ASSERT_EQ(contents->size(), 1u);
    EXPECT_EQ(storedDword(L"version"), static_cast<int32_t>(kVersion));

    // The next start finds only the version and keeps every default.
    loadSettings();
    EXPECT_TRUE(allAtDefaults());
    // A load that accepts the version leaves the key in place.
    EXPECT_TRUE(readKey().has_value());
}

TEST_F(SettingsStore, SaveWritesExactlyTheSettingsThatDifferFromTheirDefaults) {
    settingPriority.set(2);
    settingBps.set(2);
    settingPreamp.set(-35);
    settingMc6Downmix.set(4);
    settingInfoboxX.set(-12);
    setText(settingSeparate, L" / ");
    saveSettings();

    const std::optional<KeyContents> contents = readKey();
    ASSERT_TRUE(contents.has_value());
    std::vector<std::wstring> names;
    for (const auto& entry : *contents) names.push_back(entry.first);
    // The names come from a std::map ordered by wide-string comparison, hence the alphabetical
    // order with "version" last.
    EXPECT_EQ(names, (std::vector<std::wstring>{L"bps", L"infobox_x", L"mc6_dm", L"preamp", L"priority", L"separate",
                                                L"version"}));
    EXPECT_EQ(storedDword(L"priority"), 2);
    EXPECT_EQ(storedDword(L"bps"), 2);
    EXPECT_EQ(storedDword(L"preamp"), -35);
    EXPECT_EQ(storedDword(L"mc6_dm"), 4);
    EXPECT_EQ(storedDword(L"infobox_x"), -12);
    EXPECT_EQ(storedText(L"separate"), L" / ");

    fakehost::resetAllSettings();
    loadSettings();
    EXPECT_EQ(settingPriority.value(), 2);
    EXPECT_EQ(settingBps.value(), 2);
    EXPECT_EQ(settingPreamp.value(), -35);
    EXPECT_EQ(settingMc6Downmix.value(), 4);
    EXPECT_EQ(settingInfoboxX.value(), -12);
    EXPECT_EQ(wideOf(settingSeparate.copy()), L" / ");
}

TEST_F(SettingsStore, ASettingPutBackToItsDefaultOverwritesTheStoredValue) {
    writeVersion();
    writeDword(L"priority", 2);
    writeDword(L"dither", 0);
    writeText(L"separate", L" | ");
    loadSettings();
    ASSERT_EQ(settingPriority.value(), 2);
    ASSERT_EQ(settingDither.value(), 0);
    ASSERT_EQ(wideOf(settingSeparate.copy()), L" | ");

    // Each of these stored values differs from its default, so putting a setting back to its
    // default must write that default. Leaving the old stored value would not do.
    settingPriority.set(settingPriority.defaultValue());
    settingSeparate.resetToDefault();
    saveSettings();
    // 5 and ", " are the defaults that these expectations rely on.
    EXPECT_EQ(storedDword(L"priority"), 5);
    EXPECT_EQ(storedText(L"separate"), L", ");
    // Unchanged since the load: still stored, still the same.
    EXPECT_EQ(storedDword(L"dither"), 0);
}

// A value out of range loads clamped; save compares with what load gives, so an unchanged
// setting leaves the stored value alone, and a changed one replaces it.
TEST_F(SettingsStore, SaveComparesWithTheClampedValueALoadWouldGive) {
    writeVersion();
    writeDword(L"preamp", 500);
    writeDword(L"priority", 9);
    loadSettings();
    // Worked case: preamp 500 loads as 120. Save compares with 120, finds no change and keeps 500.
    // Priority 9 loads as 6; it is then set to 3, which differs from 6, so save writes 3.
    ASSERT_EQ(settingPreamp.value(), 120);
    ASSERT_EQ(settingPriority.value(), 6);
    settingPriority.set(3);
    saveSettings();
    EXPECT_EQ(storedDword(L"preamp"), 500);
    EXPECT_EQ(storedDword(L"priority"), 3);
}

// The raw DWORD a case stores (stored) and the value the setting must load (loaded).
struct ClampCase {
    const wchar_t* name;
    IntSetting* setting;
    int32_t stored;
    int32_t loaded;
};

void PrintTo(const ClampCase& c, std::ostream* os) {
    *os << std::string(c.name, c.name + std::wcslen(c.name)) << " = " << c.stored;
}

class StoredOutOfRange : public SettingsStore, public ::testing::WithParamInterface<ClampCase> {};

TEST_P(StoredOutOfRange, LoadsClampedToTheRangeTheDialogOffers) {
    const ClampCase c = GetParam();
    // Without the version, the load would discard the key and the case would test nothing.
    writeVersion();
    // The cast keeps the bit pattern, so -1 is stored as 0xFFFFFFFF. The cases expect it to load
    // as the low end of the range, so the load reads the DWORD as signed.
    writeDword(c.name, static_cast<DWORD>(c.stored));
    loadSettings();
    EXPECT_EQ(c.setting->value(), c.loaded);
}

// Besides values out of range, the cases include edges that must load unchanged: priority 0,
// preamp -120, timeout_stall 300 and infobox_x -3000. They also include INT32_MIN for retries.
INSTANTIATE_TEST_SUITE_P(
    Values, StoredOutOfRange,
    ::testing::Values(ClampCase{L"priority", &settingPriority, 9, 6}, ClampCase{L"priority", &settingPriority, -1, 0},
                      ClampCase{L"priority", &settingPriority, 0, 0}, ClampCase{L"bps", &settingBps, 7, 2},
                      ClampCase{L"bps", &settingBps, 3, 2}, ClampCase{L"bps", &settingBps, -1, 0},
                      ClampCase{L"bps", &settingBps, 0, 0}, ClampCase{L"mc6_dm", &settingMc6Downmix, -1, 0},
                      ClampCase{L"mc6_dm", &settingMc6Downmix, 6, 5}, ClampCase{L"_mc6_map", &settingMc6Map, 2, 1},
                      ClampCase{L"preamp", &settingPreamp, 500, 120}, ClampCase{L"preamp", &settingPreamp, -121, -120},
                      ClampCase{L"preamp", &settingPreamp, -120, -120}, ClampCase{L"prebuf1", &settingPrebuf1, 0, 1},
                      ClampCase{L"prebuf2", &settingPrebuf2, 101, 100},
                      ClampCase{L"proxy_mode", &settingProxyMode, 3, 2},
                      ClampCase{L"retries", &settingRetries, 1000, 999},
                      ClampCase{L"retries", &settingRetries, INT32_MIN, 0},
                      ClampCase{L"timeout_connect", &settingTimeoutConnect, 0, 1},
                      ClampCase{L"timeout_answer", &settingTimeoutAnswer, 301, 300},
                      ClampCase{L"timeout_stall", &settingTimeoutStall, -7, 1},
                      ClampCase{L"timeout_stall", &settingTimeoutStall, 300, 300},
                      ClampCase{L"dither", &settingDither, 2, 1},
                      ClampCase{L"http_bsize", &settingHttpBufferSize, -5, 0},
                      ClampCase{L"infobox_x", &settingInfoboxX, -3000, -3000}));

// A value stored under a setting's name with a type or size that the setting does not read.
struct ForeignCase {
    const char* what;
    const wchar_t* name;
    DWORD type;
    std::vector<BYTE> data;
};

void PrintTo(const ForeignCase& c, std::ostream* os) {
    *os << c.what;
}

// The bytes include the terminating zero unit, like a REG_SZ written by writeText.
std::vector<BYTE> bytesOf(const std::wstring& text) {
    const auto* p = reinterpret_cast<const BYTE*>(text.c_str());
    return std::vector<BYTE>(p, p + (text.size() + 1) * sizeof(wchar_t));
}

class StoredWithAnotherType : public SettingsStore, public ::testing::WithParamInterface<ForeignCase> {};

// The load ignores the foreign value, so the setting stays at its default. Save then finds nothing
// changed and must leave both the type and the bytes as they were, rather than deleting or
// rewriting them.
TEST_P(StoredWithAnotherType, KeepsTheDefaultAndSaveLeavesTheValueAlone) {
    const ForeignCase c = GetParam();
    writeVersion();
    writeRaw(c.name, c.type, c.data.data(), static_cast<DWORD>(c.data.size()));
    loadSettings();
    EXPECT_TRUE(allAtDefaults());
    saveSettings();
    const std::optional<RegistryValue> after = storedValue(c.name);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->type, c.type);
    EXPECT_EQ(after->data, c.data);
}

INSTANTIATE_TEST_SUITE_P(
    Values, StoredWithAnotherType,
    ::testing::Values(ForeignCase{"text as binary", L"format", REG_BINARY, bytesOf(L"%title%")},
                      ForeignCase{"text as expandable text", L"separate", REG_EXPAND_SZ, bytesOf(L" + ")},
                      ForeignCase{"text as number", L"dumpdir", REG_DWORD, {1, 0, 0, 0}},
                      ForeignCase{"text of size 0", L"ssave_format", REG_SZ, {}},
                      ForeignCase{"number as text", L"priority", REG_SZ, bytesOf(L"2")},
                      ForeignCase{"number as binary", L"bps", REG_BINARY, {2, 0, 0, 0}},
                      ForeignCase{"number as 64 bits", L"mc6_dm", REG_QWORD, {3, 0, 0, 0, 0, 0, 0, 0}},
                      ForeignCase{"number big-endian", L"rg", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 0}}));

struct VersionCase {
    const char* what;
    // Fields: a description, the type of the version value (REG_NONE meaning it is absent) and its
    // raw bytes.
    DWORD type;  // REG_NONE: no version value at all
    std::vector<BYTE> data;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.what;
}

class ForeignVersion : public SettingsStore, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(ForeignVersion, DiscardsTheWholeKeyAndKeepsTheDefaults) {
    const VersionCase c = GetParam();
    // Written before the other values, so these cases differ only in the version itself.
    if (c.type != REG_NONE) writeRaw(L"version", c.type, c.data.data(), static_cast<DWORD>(c.data.size()));
    writeDword(L"priority", 2);
    writeDword(L"mono", 1);
    writeText(L"format", L"%title%");
    loadSettings();
    // The whole key is gone, including the priority, mono and format values that would otherwise
    // be valid.
    EXPECT_FALSE(readKey().has_value());
    EXPECT_TRUE(allAtDefaults());

    // The next save writes the version and what differs from the defaults, nothing of the old key.
    settingMono.set(1);
    saveSettings();
    const std::optional<KeyContents> contents = readKey();
    ASSERT_TRUE(contents.has_value());
    // Two values: the version and mono. Nothing of the discarded key comes back.
    EXPECT_EQ(contents->size(), 2u);
    EXPECT_EQ(storedDword(L"version"), static_cast<int32_t>(kVersion));
    EXPECT_EQ(storedDword(L"mono"), 1);
}

// Every case is rejected, including one that stores the version digits as REG_SZ text.
INSTANTIATE_TEST_SUITE_P(Values, ForeignVersion,
                         ::testing::Values(VersionCase{"none", REG_NONE, {}},
                                           VersionCase{"older", REG_DWORD, {0x03, 0x02, 0x01, 0x00}},
                                           VersionCase{"zero", REG_DWORD, {0, 0, 0, 0}},
                                           VersionCase{"as text", REG_SZ, bytesOf(L"66052")},
                                           VersionCase{"as binary", REG_BINARY, {0x04, 0x02, 0x01, 0x00}}));

TEST_F(SettingsStore, TheStockFontRemovesTheStoredFont) {
    const LOGFONTA other = anotherFont();
    writeVersion();
    writeRaw(L"font", REG_BINARY, &other, sizeof other);
    loadSettings();
    ASSERT_FALSE(settingFont.isDefault());

    // Setting the stock GUI font counts as the default. Save then removes the stored font value
    // instead of writing it, while the version stays.
    settingFont.set(stockGuiFont());
    saveSettings();
    EXPECT_FALSE(storedValue(L"font").has_value());
    EXPECT_TRUE(storedDword(L"version").has_value());
}

TEST_F(SettingsStore, AnotherFontIsStoredAsItsSixtyBytesAndLoadsBack) {
    const LOGFONTA other = anotherFont();
    settingFont.set(other);
    saveSettings();
    const std::optional<RegistryValue> stored = storedValue(L"font");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->type, static_cast<DWORD>(REG_BINARY));
    // 60 bytes is sizeof(LOGFONTA): its numeric fields followed by the 32-char face name.
    ASSERT_EQ(stored->data.size(), 60u);
    EXPECT_EQ(std::memcmp(stored->data.data(), &other, 60), 0);

    settingFont.resetToDefault();
    loadSettings();
    // Load copies the stored bytes over the font whole, so every field comes back, not only the
    // face name.
    EXPECT_EQ(std::memcmp(&settingFont.value(), &other, 60), 0);
}

// The font is read whatever the value's type, and a shorter value replaces only its own bytes.
TEST_F(SettingsStore, AShortFontValueReplacesItsLeadingBytes) {
    const LOGFONTA stock = stockGuiFont();
    const LONG height = -40;
    writeVersion();
    // Worked case: a 4-byte DWORD of -40 covers exactly lfHeight, the first field of LOGFONTA. The
    // other 56 bytes keep the stock font's values.
    writeRaw(L"font", REG_DWORD, &height, sizeof height);
    loadSettings();
    LOGFONTA expected = stock;
    expected.lfHeight = height;
    EXPECT_EQ(std::memcmp(&settingFont.value(), &expected, 60), 0);
}

TEST_F(SettingsStore, InitLoadsAndQuitSaves) {
    settingPriority.set(1);
    setText(settingDumpDir, L"d:\\streams\\");
    // quit is expected to save, so the stored values come from the settings as they were just set.
    pluginRecord.quit();
    EXPECT_EQ(storedDword(L"priority"), 1);
    EXPECT_EQ(storedText(L"dumpdir"), L"d:\\streams\\");
    EXPECT_EQ(storedDword(L"version"), static_cast<int32_t>(kVersion));

    fakehost::resetAllSettings();
    // Cleared first, so the check below shows that init set the flag itself.
    unicodeEnabled = false;
    pluginRecord.init();
    // Wine reports the NT family unless told otherwise.
    EXPECT_TRUE(unicodeEnabled);
    EXPECT_EQ(settingPriority.value(), 1);
    EXPECT_EQ(wideOf(settingDumpDir.copy()), L"d:\\streams\\");
}

TEST_F(SettingsStore, ProxyComesFromTheIniFileBesideTheExecutable) {
    char exe[MAX_PATH] = {};
    // The ini file has the executable's path with its extension replaced by "ini". The dot is kept
    // because of the +1 after rfind.
    ASSERT_GT(GetModuleFileNameA(nullptr, exe, MAX_PATH), 0u);
    std::string ini = exe;
    ini = ini.substr(0, ini.rfind('.') + 1) + "ini";
    // The test refuses to run when a file is already there, since it deletes the ini file
    // afterwards.
    ASSERT_EQ(GetFileAttributesA(ini.c_str()), INVALID_FILE_ATTRIBUTES) << ini << " is in the way";
    ASSERT_TRUE(WritePrivateProfileStringA("Tarvox", "proxy", "proxy.example:3128", ini.c_str()));
    loadSettings();
    const std::string proxy = hostProxy.data();
    // The value is copied out before the file is deleted, so a failed expectation below still
    // removes the file.
    DeleteFileA(ini.c_str());
    EXPECT_EQ(proxy, "proxy.example:3128");

    // Without the file, a second load clears the proxy to empty instead of keeping the previous
    // value.
    loadSettings();
    EXPECT_EQ(std::string(hostProxy.data()), "");
}

enum class Calls { Wide, Ansi };

// One round trip: the text, and whether unicodeEnabled selects the wide or the ANSI registry
// calls.
struct TextCase {
    const char* what;
    Calls calls;
    std::wstring text;
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.what << (c.calls == Calls::Wide ? ", wide calls" : ", ANSI calls");
}

class TextRoundTrip : public SettingsStore, public ::testing::WithParamInterface<TextCase> {};

// Saved and loaded again with the same calls, a text comes back as it was, except that the ANSI
// calls can only keep what the ANSI code page holds.
TEST_P(TextRoundTrip, ComesBackFromTheRegistry) {
    const TextCase c = GetParam();
    unicodeEnabled = c.calls == Calls::Wide;
    const std::wstring expected = c.calls == Calls::Wide ? c.text : throughAnsiCodePage(c.text);
    // The accented case only means something with the ANSI calls if the code page holds é exactly.
    // The test stops with the code page number otherwise.
    if (c.calls == Calls::Ansi && c.text == L"Caf\u00e9 %title%") {
        ASSERT_TRUE(ansiCodePageHolds(c.text)) << "code page " << GetACP();
        ASSERT_EQ(expected, c.text);
    }

    setText(settingFormat, c.text);
    saveSettings();
    const std::optional<RegistryValue> stored = storedValue(L"format");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->type, static_cast<DWORD>(REG_SZ));
    // The expected size is (length + 1) * 2 bytes in both modes: REG_SZ written through the ANSI
    // calls is stored as wide text.
    EXPECT_EQ(stored->data.size(), (expected.size() + 1) * sizeof(wchar_t)) << "with its terminator";
    EXPECT_EQ(storedText(L"format"), expected);

    settingFormat.resetToDefault();
    loadSettings();
    EXPECT_EQ(wideOf(settingFormat.copy()), expected);

    // Whichever calls wrote it, both kinds of calls read the same text.
    unicodeEnabled = c.calls != Calls::Wide;
    settingFormat.resetToDefault();
    loadSettings();
    EXPECT_EQ(wideOf(settingFormat.copy()), unicodeEnabled ? expected : throughAnsiCodePage(expected));
}

// 60 copies of an 11-unit piece give 660 units, enough to exceed the first buffer that the load
// tries.
const std::wstring kLongText = [] {
    std::wstring text;
    for (int i = 0; i < 60; ++i) text += L"[%artist%] ";
    return text;
}();

INSTANTIATE_TEST_SUITE_P(
    Texts, TextRoundTrip,
    ::testing::Values(TextCase{"accented", Calls::Wide, L"Caf\u00e9 %title%"},
                      TextCase{"accented", Calls::Ansi, L"Caf\u00e9 %title%"},
                      TextCase{"Greek", Calls::Wide, L"\u039c\u03bf\u03c5\u03c3\u03b9\u03ba\u03ae %title%"},
                      TextCase{"Greek", Calls::Ansi, L"\u039c\u03bf\u03c5\u03c3\u03b9\u03ba\u03ae %title%"},
                      TextCase{"CJK", Calls::Wide, L"\u97f3\u697d %title%"},
                      TextCase{"empty", Calls::Wide, L""}, TextCase{"empty", Calls::Ansi, L""},
                      TextCase{"longer than the first buffer", Calls::Wide, kLongText},
                      TextCase{"longer than the first buffer", Calls::Ansi, kLongText}));

// A stored text without its terminator still loads whole, in both modes.
TEST_F(SettingsStore, AStoredTextWithoutTerminatorLoadsWhole) {
    // Each mode starts by deleting the key itself, because SetUp runs only once for both passes.
    for (const Calls calls : {Calls::Wide, Calls::Ansi}) {
        SCOPED_TRACE(calls == Calls::Wide ? "wide calls" : "ANSI calls");
        unicodeEnabled = calls == Calls::Wide;
        deleteKey();
        writeVersion();
        const std::wstring text = L"%title% x";
        // No terminator: the byte count is exactly size() * sizeof(wchar_t), here 9 units.
        writeRaw(L"format", REG_SZ, text.c_str(), static_cast<DWORD>(text.size() * sizeof(wchar_t)));
        settingFormat.resetToDefault();
        loadSettings();
        EXPECT_EQ(wideOf(settingFormat.copy()), text);
    }
}

// With the ANSI calls a stored text that the code page cannot hold loads substituted, and the
// save that follows leaves the stored text as it was.
TEST_F(SettingsStore, AnsiModeDoesNotRewriteAStoredTextItCannotHold) {
    const std::wstring greek = L"\u039c\u03bf\u03c5\u03c3\u03b9\u03ba\u03ae";
    // Requires a code page that lacks these Greek letters; otherwise the load would not substitute
    // anything.
    ASSERT_FALSE(ansiCodePageHolds(greek));
    writeVersion();
    writeText(L"separate", greek);
    unicodeEnabled = false;
    loadSettings();
    EXPECT_EQ(wideOf(settingSeparate.copy()), throughAnsiCodePage(greek));
    saveSettings();
    // Save compares with the substituted text that load gave. The setting is unchanged, so the
    // Greek original stays stored and is not overwritten with the substitutes.
    EXPECT_EQ(storedText(L"separate"), greek);
}

}  // namespace
