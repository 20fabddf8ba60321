// The plug-in DLL, loaded by path, and the record its exported tarvoxGetInModule2 returns.
#pragma once

#include <string>

#include "plugin/PluginRecord.h"

class PluginLibrary {
public:
    PluginLibrary() = default;
    ~PluginLibrary();
    PluginLibrary(PluginLibrary&& other) noexcept;
    PluginLibrary& operator=(PluginLibrary&& other) noexcept;
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // Loads the DLL and fetches its record; on failure error says why.
    bool load(const std::string& path, std::string& error);

    HINSTANCE instance() const { return module_; }
    PluginRecord* record() const { return record_; }

private:
    HMODULE module_ = nullptr;
    PluginRecord* record_ = nullptr;
};

// corvalen.dll in the directory of the running executable.
std::string defaultPluginPath();
