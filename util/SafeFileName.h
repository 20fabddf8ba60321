// File names made from outside text: a stream saved to disk is named after its title, which the
// server chooses. The name part that safeFileNamePart makes is one valid file name for the
// system's file systems that cannot leave the folder it is put in: no separator, drive or
// wildcard, no control character, no trailing dot or space, no reserved device name, never
// empty, and no longer than asked.
#pragma once

#include <cstdint>

#include "util/TextBuffer.h"

// The safe form of `text` (null counts as empty) in at most `maxUnits` UTF-16 units (at least 1;
// a surrogate pair is never split). The nine characters that file names cannot hold
// (\ / : * ? " < > |) and control characters become "_"; spaces at the start and dots and spaces
// at the end are dropped; a device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$,
// with or without an extension) gets a "_" in front. When nothing is left, the result is
// `fallback` (itself a safe name).
WideTextBuffer safeFileNamePart(const char16_t* text, uint32_t maxUnits, const char16_t* fallback);
