// Titles and lengths of playlist items for the player.
#pragma once

#include "util/TextBuffer.h"

// The file name without directory and extension: "C:\music\Song.ogg" gives "Song".
TextBuffer fileNameOfPath(const char* path);

// The player's title and length query. `file` null or empty means the playing item; `title`
// (null or at least 256 bytes) receives an ANSI title; `lengthMs` (null or) receives the length
// in ms, -1 when it cannot be given.
void getFileInfo(const char* file, char* title, int* lengthMs);
