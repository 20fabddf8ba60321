// The ReplayGain scanner's windows: a progress window under which a scan runs on its workers
// while the player's window thread goes on, and the table of an album scan's results whose
// Write button puts the tags into the files. The info dialog's one-file scan uses the progress
// window; the configuration dialog's "Scan ReplayGain..." uses both.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "rgscan/ReplayGainScan.h"

// Starts the scanner and shows its progress (a bar for the file a worker took last, one for the
// whole scan, the file's name, Cancel) until every worker has ended. True when the scan ran to
// its end; false when it was cancelled or could not start (the user has been told).
bool runScanWithProgress(HWND owner, ReplayGainScanner& scanner);

// Scans `files` as one album under the progress window, then shows the table of results; the
// tags are written only when the user confirms with Write, and each file that could not be
// written is named with the reason. Nothing happens for an empty list.
void scanAlbumAndOfferTags(HWND owner, const std::vector<std::u16string>& files);

// A message box on the family's calls.
void showScanMessage(HWND owner, const std::u16string& text, const char* caption, UINT icon);
