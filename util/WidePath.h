// Finds the real (wide) name of a local file that the player handed over in the ANSI code page.
// A name with characters the code page cannot show arrives with the system's substitutes in their
// place, so the ANSI file calls cannot open it. On the NT family the directory tree is walked
// with the wide calls instead: at each level the entry whose name, converted to ANSI the same
// way, equals the component of the given name (letter case ignored) is taken. Only the backslash
// separates components.
#pragma once

#include <windows.h>

#include "util/TextBuffer.h"

// Appends the wide form of ansiPath to wideOut and returns true when every component was found.
// The root (the drive or folder up to the first backslash, or «\\server\share\» of a UNC name)
// is converted as it is; the rest is resolved level by level, trying further entries of the same
// ANSI form when a choice fails deeper down. A name without a backslash, one that ends with a
// backslash and a UNC name without its share fail. On failure wideOut may hold part of a path.
bool resolveWidePath(const char* ansiPath, WideTextBuffer& wideOut);

// Opens the file that ansiPath names, through its resolved wide name, for reading (others may
// read and write it meanwhile). INVALID_HANDLE_VALUE when the name does not resolve or the file
// does not open; the caller closes a handle it gets.
HANDLE openFileByAnsiName(const char* ansiPath);
