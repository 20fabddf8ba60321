/*
 * Prepares and reads back the plug-in's settings key under HKEY_CURRENT_USER. storeSettings may
 * first delete the key, then creates it and writes the chosen values, a version number and the raw
 * values, in that order. storedSettingLines enumerates whatever the key holds and formats each
 * value as text. RegistryKey owns every opened handle so that each early return closes it, while
 * widen and toUtf8 convert names and texts between UTF-8 and the wide registry calls.
 */
#include "host/StoredSettings.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <utility>

namespace {

const wchar_t kKeyPath[] = L"SOFTWARE\\Tarvox\\Quorvik";
constexpr DWORD kStoreVersion = 66052;

// Closes the registry key when it goes.
class RegistryKey {
public:
    RegistryKey() = default;
    ~RegistryKey() { reset(); }
    // A move leaves the source null, so only one object ever closes a given handle.
    RegistryKey(RegistryKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
    RegistryKey& operator=(RegistryKey&& other) noexcept {
        if (this != &other) {
            reset();
            key_ = std::exchange(other.key_, nullptr);
        }
        return *this;
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    HKEY get() const { return key_; }
    // Closes any key already held before handing out its slot, so reusing a RegistryKey for a
    // second open does not leak the first handle.
    HKEY* receive() {
        reset();
        return &key_;
    }

private:
    void reset() {
        if (key_ != nullptr) {
            RegCloseKey(key_);
            key_ = nullptr;
        }
    }

    HKEY key_ = nullptr;
};

// Sized from the explicit length, so the result carries no terminator.
std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) {
        return std::wstring();
    }
    const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), units);
    return wide;
}

std::string toUtf8(const wchar_t* text, std::size_t units) {
    if (units == 0) {
        return std::string();
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), utf8.data(), bytes, nullptr, nullptr);
    return utf8;
}

std::string errorText(const char* what, LONG status) {
    return std::string(what) + " HKEY_CURRENT_USER\\SOFTWARE\\Tarvox\\Quorvik (error " + std::to_string(status) + ")";
}

LONG writeValue(HKEY key, const StoredValue& value) {
    const std::wstring name = widen(value.name);
    if (value.kind == StoredKind::Text) {
        const std::wstring text = widen(value.text);
        // REG_SZ data must include the terminating zero, hence size()+1 units; "ab", for example,
        // is stored as 6 bytes.
        return RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    // Written as REG_DWORD; a negative number keeps its bit pattern, and valueText's signed
    // reading turns it back, so -1 round-trips.
    const DWORD number = static_cast<DWORD>(value.number);
    return RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
}

std::string valueText(DWORD type, const std::vector<BYTE>& data) {
    // A REG_DWORD of any size other than 4 bytes falls through to hex.
    if (type == REG_DWORD && data.size() == sizeof(DWORD)) {
        DWORD number = 0;
        std::copy(data.begin(), data.end(), reinterpret_cast<BYTE*>(&number));
        return std::to_string(static_cast<int32_t>(number));
    }
    if (type == REG_SZ) {
        // The text ends at its first zero unit; the stored size includes the terminator.
        const std::size_t units = data.size() / sizeof(wchar_t);
        std::wstring text(units, L'\0');
        std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(units * sizeof(wchar_t)),
                  reinterpret_cast<BYTE*>(text.data()));
        return toUtf8(text.c_str(), std::wcslen(text.c_str()));
    }
    // Any other type becomes two lowercase hex digits per byte; the bytes 01 0a, for example,
    // become "010a".
    std::string hex;
    for (BYTE b : data) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", b);
        hex += digits;
    }
    return hex;
}

}  // namespace

bool storeSettings(const std::vector<StoredValue>& values, const std::vector<StoredValue>& rawValues,
                   bool keepStored, VersionMark mark, std::string& error) {
    // ERROR_FILE_NOT_FOUND means there was no key to delete, which is the result wanted.
    if (!keepStored) {
        const LONG deleted = RegDeleteKeyW(HKEY_CURRENT_USER, kKeyPath);
        if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) {
            error = errorText("cannot delete", deleted);
            return false;
        }
    }
    // For example, with no values, mark WithValues and no raw values nothing is written, and
    // unless keepStored the key stays deleted.
    const bool withVersion = !values.empty() || mark == VersionMark::Always;
    if (!withVersion && rawValues.empty()) {
        return true;
    }
    RegistryKey key;
    const LONG created = RegCreateKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, nullptr, 0, KEY_WRITE, nullptr,
                                         key.receive(), nullptr);
    if (created != ERROR_SUCCESS) {
        error = errorText("cannot create", created);
        return false;
    }
    // Raw values come after "version", so a raw value with the same name, "version" included,
    // overwrites what was written before it.
    std::vector<StoredValue> inOrder = values;
    if (withVersion) {
        inOrder.push_back({"version", StoredKind::Number, static_cast<int32_t>(kStoreVersion), {}});
    }
    inOrder.insert(inOrder.end(), rawValues.begin(), rawValues.end());
    // The first failing write stops the loop; the values already written stay in place.
    for (const StoredValue& value : inOrder) {
        const LONG written = writeValue(key.get(), value);
        if (written != ERROR_SUCCESS) {
            error = errorText(("cannot write \"" + value.name + "\" under").c_str(), written);
            return false;
        }
    }
    return true;
}

std::vector<std::string> storedSettingLines() {
    RegistryKey key;
    // A missing key, or one that cannot be opened for reading, gives no lines.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, KEY_READ, key.receive()) != ERROR_SUCCESS) {
        return {};
    }
    DWORD count = 0;
    DWORD longestName = 0;
    DWORD longestData = 0;
    if (RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &longestName,
                         &longestData, nullptr, nullptr) != ERROR_SUCCESS) {
        return {};
    }
    std::vector<std::pair<std::string, std::string>> entries;
    // The longest name reported excludes the terminator, hence +1; the data buffer gets room for
    // an extra wide zero as well.
    std::vector<wchar_t> name(longestName + 1);
    std::vector<BYTE> data(longestData + sizeof(wchar_t));
    // An index whose enumeration fails, for example because values changed meanwhile, is skipped
    // and the listing goes on.
    for (DWORD index = 0; index < count; ++index) {
        // Both sizes are reset on each pass because RegEnumValueW overwrites them with the lengths
        // it returned.
        DWORD nameUnits = static_cast<DWORD>(name.size());
        DWORD dataBytes = static_cast<DWORD>(data.size());
        DWORD type = 0;
        if (RegEnumValueW(key.get(), index, name.data(), &nameUnits, nullptr, &type, data.data(), &dataBytes) !=
            ERROR_SUCCESS) {
            continue;
        }
        const std::vector<BYTE> value(data.begin(), data.begin() + dataBytes);
        entries.emplace_back(toUtf8(name.data(), nameUnits), valueText(type, value));
    }
    // Pairs sort by name and then by text; names compare as UTF-8 bytes, so case matters.
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> lines;
    for (const auto& [valueName, text] : entries) {
        lines.push_back("setting " + valueName + "=" + text);
    }
    return lines;
}
