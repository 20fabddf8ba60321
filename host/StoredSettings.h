// The plug-in's settings key as the host prepares it before init and reports it after quit, so
// that a run can start from the settings a test or benchmark chooses, as a user's stored ones.
#pragma once

#include <string>
#include <vector>

#include "host/Options.h"

enum class VersionMark {
    WithValues,  // "version" only when there are values to go with it
    Always,      // "version" in any case, so that init loads every setting, if only its default
};

// Empties the key unless keepStored, then writes values (each with its own type), "version" =
// 66052 as mark says, and finally rawValues. False with a reason when the registry refuses.
bool storeSettings(const std::vector<StoredValue>& values, const std::vector<StoredValue>& rawValues,
                   bool keepStored, VersionMark mark, std::string& error);

// Every value under the key as "setting NAME=VALUE", sorted by name: REG_DWORD in signed decimal,
// REG_SZ in UTF-8, anything else in hex. Empty when there is no key.
std::vector<std::string> storedSettingLines();
