/*
 * Holds the shared playback globals and the player-facing calls that steer the decode thread. play
 * resets the flags and opens local files through a DecodeContext. It then hands that context to a
 * suspended thread that runs decodeThreadMain. Requests such as seek and stop reach the thread
 * only as flags: a global word, plus a flag on currentSource that is set under playbackLock,
 * because performReplacement deletes the source under that lock. Status lines go through
 * statusText and a title-refresh message to the player.
 */
#include "plugin/Playback.h"

#include <cstring>

#include "dialogs/InfoDialog.h"
#include "net/SocketLibrary.h"
#include "plugin/DecodeContext.h"
#include "settings/Settings.h"
#include "source/Source.h"

namespace {

// The lock lives as long as the library, so that a call arriving outside init..quit still finds
// a valid lock.
struct PlaybackLock {
    PlaybackLock() { InitializeCriticalSection(&section); }
    ~PlaybackLock() { DeleteCriticalSection(&section); }
    CRITICAL_SECTION section;
} playbackLock;

TextBuffer statusText;  // guarded by playbackLock: the decode thread sets it for HTTP streams

// Index 0 is idle and index 6 time-critical, in rising order; play picks an entry through
// settingPriority.clamp.
constexpr int kPriorities[7] = {
    THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,  THREAD_PRIORITY_BELOW_NORMAL,
    THREAD_PRIORITY_NORMAL,       THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
    THREAD_PRIORITY_TIME_CRITICAL,
};

// Passes the DecodeContext that play created on to the decode loop; the loop's result becomes the
// thread's exit code.
DWORD WINAPI threadEntry(void* context) {
    return static_cast<DWORD>(decodeThreadMain(static_cast<DecodeContext*>(context)));
}

}  // namespace

PlaybackLockGuard::PlaybackLockGuard() {
    EnterCriticalSection(&playbackLock.section);
}

PlaybackLockGuard::~PlaybackLockGuard() {
    LeaveCriticalSection(&playbackLock.section);
}

HINSTANCE moduleInstance = nullptr;
TextBuffer currentFileName;
std::atomic<Source*> currentSource{nullptr};
HANDLE decodeThread = nullptr;
std::atomic<uint8_t> stopRequested{0};
std::atomic<int32_t> pendingSeekMs{-1};
std::atomic<int32_t> paused{0};
std::atomic<int32_t> lengthMs{0};
std::atomic<int32_t> decodePositionMs{0};
std::atomic<int32_t> savedPan{0};

void postToHost(UINT message, WPARAM wParam, LPARAM lParam) {
    PostMessageA(pluginRecord.mainWindow, message, wParam, lParam);
}

void setStatusText(const char* text) {
    {
        PlaybackLockGuard lock;
        statusText.assign(text ? text : "");
    }
    // The refresh is posted after the lock is released.
    if (text) postToHost(WM_USER, 0, kTitleRefreshParam);
}

TextBuffer copyStatusText() {
    PlaybackLockGuard lock;
    // The copy is made under the lock, so the caller can use it while the decode thread replaces
    // statusText.
    return TextBuffer(statusText.data());
}

namespace {

// Sources opened for playback poll this, so stop() reaches their loops through the global flag
// alone.
bool stopTest() {
    return stopRequested != 0;
}

void showSourceStatus(const char* text) {
    if (text) {
        setStatusText(text);
        return;
    }
    bool wasShown;
    {
        PlaybackLockGuard lock;
        wasShown = !statusText.empty();
        statusText.clear();
    }
    // A refresh is posted only when a line was shown, so repeated clears post nothing.
    if (wasShown) postToHost(WM_USER, 0, kTitleRefreshParam);
}

const PlaybackHooks kPlaybackHooks{stopTest, showSourceStatus};

}  // namespace

const PlaybackHooks& playbackHooks() {
    return kPlaybackHooks;
}

void pluginInit() {
    OSVERSIONINFOA version;
    std::memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    // A failing GetVersionExA counts as not NT.
    unicodeEnabled = GetVersionExA(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_NT;
    loadSettings();
}

void pluginQuit() {
    // Open info windows go first: their code leaves with the plug-in, and they store their size.
    closeInfoWindows();
    saveSettings();
    shutdownNetwork();
}

int handlesFile(const char* name) {
    if (!name) return 0;
    const char* dot = std::strrchr(name, '.');
    // What a file holds is told by its bytes when it opens (Opus inside a ".ogg" plays too); the
    // names are only those the player offers and asks about.
    return dot && (_stricmp(dot + 1, "ogg") == 0 || _stricmp(dot + 1, "opus") == 0) ? 1 : 0;
}

int play(const char* name) {
    if (!name) return -1;
    // The shared flags are reset before any decode thread exists, so a stop or seek left over from
    // the last file cannot reach the new one.
    pendingSeekMs = -1;
    stopRequested = 0;
    lengthMs = 0;
    paused = 0;
    setStatusText(nullptr);
    {
        PlaybackLockGuard lock;
        currentFileName.assign(name);
    }

    auto* context = new DecodeContext();
    if (isHttpUrl(name)) {
        pluginRecord.seekable = settingHttpSeek.value();
    } else {
        pluginRecord.seekable = 1;
        const int result = context->openContext();
        if (result != 0) {
            delete context;
            // An openContext result of 2 returns -1, any other failure returns 1; HTTP URLs are
            // not opened here.
            return result == 2 ? -1 : 1;
        }
    }

    // Created suspended, so that decodeThread and the priority are set before the thread runs any
    // code.
    HANDLE thread = CreateThread(nullptr, 0, threadEntry, context, CREATE_SUSPENDED, nullptr);
    if (!thread) {
        closeOutput();
        // The source the context opened would otherwise stay behind as the playing one.
        context->releaseSource();
        delete context;
        return 1;
    }
    decodeThread = thread;
    SetThreadPriority(thread, kPriorities[settingPriority.clamp(settingPriority.value())]);
    ResumeThread(thread);
    return 0;
}

void stop() {
    if (decodeThread) {
        stopRequested = 1;
        {
            PlaybackLockGuard lock;
            // The abort flag is set under the lock, so the source cannot be deleted between the
            // load and the write.
            if (Source* source = currentSource.load()) source->abortRequested = 1;
        }
        // The thread gets 10 000 ms to leave its loop before it is terminated.
        if (WaitForSingleObject(decodeThread, 10000) != WAIT_OBJECT_0) {
            TerminateThread(decodeThread, 0);
        }
        CloseHandle(decodeThread);
        // Clearing the handle makes a second stop do nothing but clear the status line.
        decodeThread = nullptr;
        closeOutput();
    }
    setStatusText(nullptr);
}

void pause() {
    // The output is called only on a change of state, so repeated pause or unpause calls do not
    // reach it twice.
    if (!paused) {
        pluginRecord.outputPlugin->pause(1);
        paused = 1;
    }
}

void unpause() {
    if (paused) {
        pluginRecord.outputPlugin->pause(0);
        paused = 0;
    }
}

int isPaused() {
    return paused;
}

int getLength() {
    return lengthMs;
}

int getOutputTime() {
    OutputPlugin* out = pluginRecord.outputPlugin;
    const int written = out->getWrittenTime();
    // The audio written but not yet played is subtracted: decode position 12 000, written 3 000
    // and output 2 400 give 11 400 ms.
    return decodePositionMs + out->getOutputTime() - written;
}

void setOutputTime(int ms) {
    // The target is stored before the source's flag is raised, so a thread that sees the flag
    // finds the target already set.
    pendingSeekMs = ms;
    PlaybackLockGuard lock;
    if (Source* source = currentSource.load()) source->seekRequested = 1;
}

void setVolume(int volume) {
    pluginRecord.outputPlugin->setVolume(volume);
}

void setPan(int pan) {
    savedPan = pan;
    pluginRecord.outputPlugin->setPan(pan);
}
