/*
 * Owns a loaded plug-in module and the record pointer its export returns. Moving hands both over
 * and empties the source, so exactly one object frees the module. The record pointer is never
 * freed here; only the module is.
 */
#include "host/PluginLibrary.h"

#include <utility>
#include <vector>

PluginLibrary::~PluginLibrary() {
    if (module_ != nullptr) {
        FreeLibrary(module_);
    }
}

PluginLibrary::PluginLibrary(PluginLibrary&& other) noexcept
    : module_(std::exchange(other.module_, nullptr)), record_(std::exchange(other.record_, nullptr)) {}

// The module held before the move is freed first, so it is not leaked.
PluginLibrary& PluginLibrary::operator=(PluginLibrary&& other) noexcept {
    if (this != &other) {
        if (module_ != nullptr) {
            FreeLibrary(module_);
        }
        module_ = std::exchange(other.module_, nullptr);
        record_ = std::exchange(other.record_, nullptr);
    }
    return *this;
}

bool PluginLibrary::load(const std::string& path, std::string& error) {
    module_ = LoadLibraryA(path.c_str());
    if (module_ == nullptr) {
        // GetLastError is read at once, before anything else can change it.
        error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    using GetRecord = PluginRecord* (*)();
    const auto getRecord = reinterpret_cast<GetRecord>(
        reinterpret_cast<void*>(GetProcAddress(module_, "tarvoxGetInModule2")));
    if (getRecord == nullptr) {
        error = path + " does not export tarvoxGetInModule2";
        return false;
    }
    // A failure after the load leaves module_ set; the destructor frees it.
    record_ = getRecord();
    if (record_ == nullptr) {
        error = "tarvoxGetInModule2 of " + path + " returned no record";
        return false;
    }
    return true;
}

std::string defaultPluginPath() {
    std::vector<char> name(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameA(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) {
            return "corvalen.dll";
        }
        // A length equal to the buffer size means the name was truncated, so the buffer doubles
        // and the call repeats: 260, 520 and so on.
        if (length < name.size()) {
            std::string path(name.data(), length);
            const auto slash = path.find_last_of("\\/");
            return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "corvalen.dll";
        }
        name.resize(name.size() * 2);
    }
}
