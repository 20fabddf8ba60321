// The configuration dialog the player opens for the plug-in: a tab control over four pages
// (Decoding, Display, Streaming, Multichannel), each bound to its settings. A page fills its
// controls from the settings when it is created and writes them back only at OK; the preamp
// slider alone acts while it moves, and Cancel puts the preamp back. The Streaming page also
// repairs the seeking information of saved files through the rewriter. The settings reach the
// registry at quit, not here.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

class IntSetting;

// The record's config slot: 1 after OK, 0 after Cancel or when the dialog cannot be shown. After
// OK while a decode thread runs, the player is asked to refresh the title, so that a changed
// title format shows at once.
int showConfigDialog(HWND parent);

// The pieces of the pages that do not need a window.

// The decode thread priority's name for a slider position 0-6 ("" outside).
const char* priorityName(int position);

// The preamp label for a slider position 0-240: "+0.0 dB" at 120, "-3.5 dB" at 85.
std::string preampText(int position);

// The number a digits-only field holds, read as a user meant it: surrounding spaces are
// allowed, anything else makes "no number" (nullopt-like: false). Values beyond `limit` are
// `limit`, so that no digit count can overflow.
bool parseFieldNumber(const std::u16string& text, int64_t limit, int64_t& value);

// "http_bsize" from the Buffer size field, in kilobytes: no number gives 0, a number too large
// for the setting gives the setting's largest value.
int32_t bufferSizeFromField(const std::u16string& text);

// "retries" from its field: no number gives 0, and the count stays within 0-999.
int32_t retriesFromField(const std::u16string& text);
// A time limit's field (seconds) as the setting's value: clamped to the setting's range; an
// empty field or one that is not a number keeps the setting's current value.
int32_t timeLimitFromField(const std::u16string& text, const IntSetting& setting);

// The full paths an explorer-style open dialog that allows several files returned in its buffer:
// either one full path, or the folder followed by the names, each ended by a NUL and the list by
// a second NUL.
std::vector<std::u16string> chosenFilePaths(const char16_t* buffer, size_t capacity);

// The seeking-information fix over the chosen files, in order: a warning owned by `owner` names
// each file that could not be rewritten, and the remaining files are still fixed. Returns the
// number of failures.
int fixSavedFiles(HWND owner, const std::vector<std::u16string>& paths);
