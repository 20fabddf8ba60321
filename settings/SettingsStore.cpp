// Persistence of the settings: one registry value per setting under the plug-in's key, guarded by
// a "version" value, and the player's proxy from its INI file.
#include <windows.h>

#include <cstring>
#include <memory>

#include "settings/Settings.h"

namespace {

constexpr const char* kKeyPath = "SOFTWARE\\Tarvox\\Quorvik";
// A stored "version" that differs from this makes loadSettings ignore and delete the whole key, so
// every setting starts from its default.
constexpr DWORD kStoreVersion = 66052;

// Closes the key when it goes.
class RegistryKey {
public:
    RegistryKey() {
        // RegCreateKeyExA opens the key or creates it; on failure get() returns null, and
        // loadSettings and saveSettings then do nothing with the registry.
        if (RegCreateKeyExA(HKEY_CURRENT_USER, kKeyPath, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_,
                            nullptr) != ERROR_SUCCESS) {
            key_ = nullptr;
        }
    }
    ~RegistryKey() {
        if (key_) RegCloseKey(key_);
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    HKEY get() const { return key_; }
    void close() {
        if (key_) RegCloseKey(key_);
        key_ = nullptr;
    }

private:
    HKEY key_ = nullptr;
};

// Only a REG_DWORD of exactly four bytes counts; a missing value or any other type returns false
// and leaves out untouched, so the caller falls back to the default.
bool readDword(HKEY key, const char* name, int32_t& out) {
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value) {
        return false;
    }
    out = static_cast<int32_t>(value);
    return true;
}

void writeDword(HKEY key, const char* name, int32_t value) {
    // A negative value, such as a preamp of -120, is stored as its 32-bit pattern, and readDword's
    // cast gives back the same int32_t.
    const DWORD v = static_cast<DWORD>(value);
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// Setting names are plain ASCII.
WideTextBuffer wideName(const char* name) {
    WideTextBuffer wide;
    for (const char* p = name; *p; ++p) wide.appendChar(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    return wide;
}

bool sameText(const WideTextBuffer& a, const WideTextBuffer& b) {
    // Compares the lengths, then the code units; the terminators are not compared.
    return a.length() == b.length() && std::memcmp(a.data(), b.data(), a.length() * sizeof(char16_t)) == 0;
}

}  // namespace

TextBuffer hostProxy;

void IntSetting::load(HKEY key) {
    int32_t stored;
    set(readDword(key, name().data(), stored) ? clamp(stored) : defaultValue_);
}

void IntSetting::save(HKEY key) {
    int32_t stored;
    // Writes only when the value differs from what load would give, so an unchanged default is
    // never written, and a stored 9 whose loaded value is 6 is left as it is.
    const int32_t wouldLoad = readDword(key, name().data(), stored) ? clamp(stored) : defaultValue_;
    if (value() != wouldLoad) writeDword(key, name().data(), value());
}

bool TextSetting::readStored(HKEY key, WideTextBuffer& text) const {
    DWORD type = 0;
    DWORD size = 0;
    if (unicodeEnabled) {
        const WideTextBuffer wname = wideName(name().data());
        const auto* n = reinterpret_cast<const wchar_t*>(wname.data());
        if (RegQueryValueExW(key, n, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ || size == 0) {
            return false;
        }
        // One unit more than the stored size, so the last unit can be forced to 0 even when the
        // stored text has no terminator; e.g. 10 bytes give 6 units and a 12-byte buffer.
        const DWORD units = size / 2 + 1;
        auto buffer = std::make_unique<char16_t[]>(units);
        DWORD bytes = units * 2;
        if (RegQueryValueExW(key, n, nullptr, &type, reinterpret_cast<BYTE*>(buffer.get()), &bytes) != ERROR_SUCCESS ||
            type != REG_SZ) {
            return false;
        }
        buffer[units - 1] = 0;
        text.assign(buffer.get());
        return true;
    }
    if (RegQueryValueExA(key, name().data(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ ||
        size == 0) {
        return false;
    }
    // The same spare byte as on the wide path, for the terminator written below.
    auto buffer = std::make_unique<char[]>(size + 1);
    DWORD bytes = size + 1;
    if (RegQueryValueExA(key, name().data(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.get()), &bytes) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return false;
    }
    buffer[size] = 0;
    text.assignFromAnsi(buffer.get());
    return true;
}

void TextSetting::load(HKEY key) {
    WideTextBuffer stored;
    // A missing or non-text value keeps the current text, which at startup is the default.
    if (readStored(key, stored)) set(stored.data());
}

void TextSetting::save(HKEY key) {
    const WideTextBuffer value = copy();
    WideTextBuffer stored;
    const bool haveStored = readStored(key, stored);
    // With nothing stored, the comparison is against the default, so a default text is not written
    // until it changes.
    if (sameText(value, haveStored ? stored : defaultValue_)) return;
    if (unicodeEnabled) {
        const WideTextBuffer wname = wideName(name().data());
        RegSetValueExW(key, reinterpret_cast<const wchar_t*>(wname.data()), 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(value.data()), 2 * value.length() + 2);
    } else {
        TextBuffer ansi;
        ansi.assignAnsiFromWide(value.data());
        RegSetValueExA(key, name().data(), 0, REG_SZ, reinterpret_cast<const BYTE*>(ansi.data()), ansi.length() + 1);
    }
}

FontSetting::FontSetting(const char* name) : Setting(name) {
    std::memset(value_, 0, sizeof value_);
}

void FontSetting::fillDefault(unsigned char* bytes) const {
    static_assert(sizeof(LOGFONTA) == kBytes, "the stored font is a 60-byte LOGFONTA");
    // Zeroed first, so any bytes GetObjectA does not fill stay 0.
    std::memset(bytes, 0, kBytes);
    GetObjectA(GetStockObject(DEFAULT_GUI_FONT), kBytes, bytes);
}

const LOGFONTA& FontSetting::value() {
    // The stock font is fetched on first use, not while the settings are constructed.
    if (!filled_) resetToDefault();
    return *reinterpret_cast<const LOGFONTA*>(value_);
}

void FontSetting::set(const LOGFONTA& font) {
    std::memcpy(value_, &font, kBytes);
    filled_ = true;
}

bool FontSetting::isDefault() {
    unsigned char stock[kBytes];
    fillDefault(stock);
    // Ensures value_ holds the default before a font is ever set, so the comparison is against a
    // filled value.
    value();
    return std::memcmp(value_, stock, kBytes) == 0;
}

void FontSetting::resetToDefault() {
    fillDefault(value_);
    filled_ = true;
}

void FontSetting::load(HKEY key) {
    // value() fills in the default first. A stored value shorter than 60 bytes overwrites only its
    // leading bytes, and the rest stays default.
    value();
    unsigned char stored[kBytes];
    DWORD size = kBytes;
    if (RegQueryValueExA(key, name().data(), nullptr, nullptr, stored, &size) == ERROR_SUCCESS) {
        std::memcpy(value_, stored, size < kBytes ? size : kBytes);
    }
}

void FontSetting::save(HKEY key) {
    // A default font is removed from storage rather than written, so it keeps following the stock
    // font.
    if (isDefault()) {
        RegDeleteValueA(key, name().data());
    } else {
        RegSetValueExA(key, name().data(), 0, REG_BINARY, value_, kBytes);
    }
}

void loadSettings() {
    bool discard = false;
    {
        // The key is closed at the end of this block, before RegDeleteKeyA deletes it. A key
        // without "version", such as one just created, is also discarded.
        RegistryKey key;
        if (key.get()) {
            int32_t version = 0;
            if (readDword(key.get(), "version", version) && version == static_cast<int32_t>(kStoreVersion)) {
                for (Setting* s = Setting::head(); s; s = s->next()) s->load(key.get());
            } else {
                discard = true;
            }
        }
    }
    // Values stored by something else are not ours to interpret: start again from the defaults.
    if (discard) RegDeleteKeyA(HKEY_CURRENT_USER, kKeyPath);

    char path[MAX_PATH + 1] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    char* dot = std::strrchr(path, '.');
    char ini[MAX_PATH + 4] = {};
    if (dot) {
        // The stem keeps the dot, so "C:\app\player.exe" gives "C:\app\player.ini". memcpy copies
        // 4 bytes so the terminator comes with "ini".
        const size_t stem = static_cast<size_t>(dot - path) + 1;
        std::memcpy(ini, path, stem);
        std::memcpy(ini + stem, "ini", 4);
    } else {
        std::memcpy(ini, "ini", 4);
    }
    char proxy[256] = {};
    // A missing entry or file gives the default "", and hostProxy is then empty.
    GetPrivateProfileStringA("Tarvox", "proxy", "", proxy, sizeof proxy, ini);
    hostProxy.assign(proxy);
}

void saveSettings() {
    RegistryKey key;
    if (!key.get()) return;
    for (Setting* s = Setting::head(); s; s = s->next()) s->save(key.get());
    // "version" is written after every save, so the next load accepts the key.
    writeDword(key.get(), "version", static_cast<int32_t>(kStoreVersion));
}
