// Process-wide playback state shared by the player's thread, the decode thread and the other
// parts of the plug-in, and the entry points that start, stop and steer playback.
//
// One lock, playbackLock, guards currentFileName, statusText, every change of currentSource and
// the request flags set on the playing source. The single words below are written by one thread
// and polled by the other without the lock.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "plugin/PluginRecord.h"
#include "util/TextBuffer.h"

class Source;
struct PlaybackHooks;

// Holds playbackLock for its lifetime.
class PlaybackLockGuard {
public:
    PlaybackLockGuard();
    ~PlaybackLockGuard();
    PlaybackLockGuard(const PlaybackLockGuard&) = delete;
    PlaybackLockGuard& operator=(const PlaybackLockGuard&) = delete;
};

extern HINSTANCE moduleInstance;
extern PluginRecord pluginRecord;

extern TextBuffer currentFileName;           // guarded by playbackLock
extern std::atomic<Source*> currentSource;   // changed only under playbackLock
extern HANDLE decodeThread;                  // the player's thread only
extern std::atomic<uint8_t> stopRequested;
extern std::atomic<int32_t> pendingSeekMs;   // -1 = none
extern std::atomic<int32_t> paused;
extern std::atomic<int32_t> lengthMs;        // 0 until open, -1 = no total time
extern std::atomic<int32_t> decodePositionMs;
extern std::atomic<int32_t> savedPan;

// Shows a status line in place of the title and asks the player to refresh it; null clears it
// without a refresh.
void setStatusText(const char* text);
// A copy of the status line ("" when none).
TextBuffer copyStatusText();

// What sources opened for playback are handed: the global stop flag as their stop test, and a
// status sink that also refreshes the title when a status line goes away, so that the player
// does not keep showing "prebuffering" after playback has begun.
const PlaybackHooks& playbackHooks();

// Posts a message to the player's main window.
void postToHost(UINT message, WPARAM wParam, LPARAM lParam);

void pluginInit();
void pluginQuit();
int handlesFile(const char* name);
int play(const char* name);
void stop();
void pause();
void unpause();
int isPaused();
int getLength();
int getOutputTime();
void setOutputTime(int ms);
void setVolume(int volume);
void setPan(int pan);
