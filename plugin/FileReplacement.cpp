#include "plugin/FileReplacement.h"

#include <windows.h>

#include <atomic>

#include "oggedit/WideFiles.h"
#include "plugin/Playback.h"
#include "source/Source.h"

namespace {

// The request of the writer, read by the decode thread. The names are written before
// replacePending is set and read after it was seen set.
WideTextBuffer pendingSource;
WideTextBuffer pendingTarget;
ReplaceResult pendingResult;
std::atomic<uint8_t> replacePending{0};
std::atomic<uint8_t> threadServing{0};

void copyResult(ReplaceResult& to, const ReplaceResult& from) {
    to.ok = from.ok;
    to.message.assign(from.message.data());
    to.keptCopy.assign(from.keptCopy.data());
}

}  // namespace

ReplaceResult moveReplacementIntoPlace(const char16_t* temp, const char16_t* target) {
    ReplaceResult result;
    // A read-only file is not replaced, whether or not the system's move would do it.
    if (isReadOnlyFile(target)) {
        deleteFileByWideName(temp);
        result.message.assign("the file cannot be replaced (it is read-only or in use)");
        return result;
    }
    // One replacing move: the target is the old file until the new one stands in its place.
    if (moveFileByWideName(temp, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        result.ok = true;
        return result;
    }
    if (GetLastError() != ERROR_NOT_SAME_DEVICE) {
        deleteFileByWideName(temp);
        result.message.assign("the file cannot be replaced (it is read-only or in use)");
        return result;
    }
    // The copy was written on another volume because the file's own had no room for it: the old
    // file must go first.
    if (!deleteFileByWideName(target)) {
        deleteFileByWideName(temp);
        result.message.assign("the file cannot be replaced (it is read-only or in use)");
        return result;
    }
    if (moveFileByWideName(temp, target, MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH) ||
        (copyFileByWideName(temp, target) && (deleteFileByWideName(temp), true))) {
        result.ok = true;
        return result;
    }
    // The old file is gone and the new one could not take its place: the copy is all there is.
    result.message.assign("the new file could not be put in place; its contents are kept in the temporary file");
    result.keptCopy.assign(temp);
    return result;
}

bool isPlayingFile(const char16_t* target) {
    TextBuffer ansiTarget;
    ansiTarget.assignAnsiFromWide(target);
    PlaybackLockGuard lock;
    return threadServing && _stricmp(ansiTarget.data(), currentFileName.data()) == 0;
}

bool replacementIsPending() {
    return replacePending != 0;
}

void setDecodeThreadServing(bool serving) {
    threadServing = serving ? 1 : 0;
}

void performReplacement(int64_t samplePosition) {
    Source* source = currentSource.load();
    if (!source) {
        copyResult(pendingResult, moveReplacementIntoPlace(pendingSource.data(), pendingTarget.data()));
        replacePending = 0;
        return;
    }
    TextBuffer name(source->name.data());
    const double seconds = source->decoder->timeTell();
    Source* reopened = nullptr;
    {
        PlaybackLockGuard lock;
        currentSource = nullptr;
        // Closing the source closes the file, which can then be replaced.
        delete source;
        copyResult(pendingResult, moveReplacementIntoPlace(pendingSource.data(), pendingTarget.data()));
        reopened = openSource(name.data(), OpenPurpose::Playback, playbackHooks());
        currentSource = reopened;
    }
    if (reopened) {
        // The sample where the decoder stood: nothing is lost or played twice.
        if (samplePosition >= 0) {
            if (reopened->decoder->resumeAt(samplePosition) != 0) reopened->timeSeek(seconds);
        } else {
            reopened->timeSeek(seconds);
        }
    }
    replacePending = 0;
}

ReplaceResult replacePlayingFile(const char16_t* temp, const char16_t* target) {
    pendingSource.assign(temp);
    pendingTarget.assign(target);
    pendingResult = ReplaceResult();
    replacePending = 1;
    // The decode thread serves the request at its next block boundary; once it has ended,
    // nobody will, and the move is made here.
    while (replacePending && threadServing) Sleep(1);
    if (replacePending) performReplacement(-1);
    ReplaceResult result;
    copyResult(result, pendingResult);
    pendingSource.clear();
    pendingTarget.clear();
    postToHost(WM_USER, 0, kTitleRefreshParam);
    return result;
}
