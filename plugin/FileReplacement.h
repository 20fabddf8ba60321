// Putting a rewritten copy of a file in the place of the file, also while that file plays: the
// writer asks, the decode thread closes its source between two blocks, the copy is moved into
// place, and the thread reopens the file at the sample where it stood, so that playback goes on
// from the new file without losing or repeating a sample.
#pragma once

#include "util/TextBuffer.h"

// How a replacement ended.
struct ReplaceResult {
    bool ok = false;
    // Why not, in words ("" when ok).
    TextBuffer message;
    // Not empty when the old file is gone and the copy could not be put in its place: the only
    // copy of the contents, which is kept under this name.
    WideTextBuffer keptCopy;
};

// The file operations alone: the copy `temp` takes the place of `target`. On one volume this is
// one replacing move, so that the target is at all times either the old file or the new one; a
// failure leaves the old file and removes the copy. Across volumes the target is deleted first
// and the copy moved (or copied) over; when that fails the copy is kept and named in the result.
ReplaceResult moveReplacementIntoPlace(const char16_t* temp, const char16_t* target);

// Called by the writer when `target` is the file that plays (its ANSI form is currentFileName
// and a decode thread exists): the decode thread performs the move at its next block boundary
// (at once while paused, at its end while it drains the last audio), and this waits for it.
// Posts a title refresh when done.
ReplaceResult replacePlayingFile(const char16_t* temp, const char16_t* target);

// Whether `target` is the file that plays now.
bool isPlayingFile(const char16_t* target);

// For the decode thread: whether a replacement waits, and the move with the source closed
// around it and reopened at `samplePosition` (an absolute sample position; negative: keep the
// decoder's own time). The thread then takes currentSource anew; it is null when the file could
// not be reopened.
bool replacementIsPending();
void performReplacement(int64_t samplePosition);

// Set by the decode thread while it runs, so that a writer waiting for it knows when nobody
// will serve the request any more.
void setDecodeThreadServing(bool serving);
