// The record through which the player and the plug-in meet. The player calls the exported
// tarvoxGetInModule2, fills in the slots marked "host" and then drives playback through the
// plug-in's function slots. Both records are read by position: every slot is one pointer-sized
// word (4 bytes in the 32-bit release build), so the order and the types here must not change.
#pragma once

#include <windows.h>

#include <cstddef>

// The player's chosen output device. Slots 0-8 belong to the player and are never used here.
struct OutputPlugin {
    void* hostReserved[9];
    // Opens the device; returns the maximum latency in ms, or a negative value on failure.
    int (*open)(int sampleRate, int channels, int bitsPerSample, int bufferLenMs, int prebufferMs);
    void (*close)();
    // Queues audio; returns 0 when it was taken. A call with 0 bytes follows the last block.
    int (*write)(char* buffer, int bytes);
    int (*canWrite)();       // bytes that can be written now
    int (*isPlaying)();      // non-zero while buffered audio still plays
    int (*pause)(int pause); // returns the previous state
    void (*setVolume)(int volume);
    void (*setPan)(int pan);
    void (*flush)(int positionMs);   // drops buffered audio; playback continues at positionMs
    int (*getOutputTime)();          // ms of audio played since open or the last flush
    int (*getWrittenTime)();         // ms of audio written since open or the last flush
};

struct PluginRecord {
    int version;                 // 0x100
    const char* description;
    HWND mainWindow;             // host
    HINSTANCE dllInstance;       // host
    const char* fileExtensions;  // pairs of NUL-terminated texts, ended by an empty one
    int seekable;
    int usesOutputPlugin;

    void (*config)(HWND parent);
    void (*about)(HWND parent);
    void (*init)();
    void (*quit)();
    void (*getFileInfo)(const char* file, char* title, int* lengthMs);
    int (*showInfoDialog)(const char* file, HWND parent);
    int (*handlesFile)(const char* file);
    int (*play)(const char* file);
    void (*pause)();
    void (*unpause)();
    int (*isPaused)();
    void (*stop)();
    int (*getLength)();
    int (*getOutputTime)();
    void (*setOutputTime)(int ms);
    void (*setVolume)(int volume);
    void (*setPan)(int pan);

    // Visualisation and effects functions of the host.
    void (*visInit)(int latencyMs, int sampleRate);
    void (*visDeinit)();
    void (*visAddPcm)(void* samples, int channels, int bitsPerSample, int positionMs);
    int (*visGetMode)();         // never called by this plug-in
    void (*visAdd)(void*, int, int);  // never called by this plug-in
    void (*vis2AddPcm)(void* samples, int channels, int bitsPerSample, int positionMs);
    int (*vis2GetMode)();        // never called by this plug-in
    void (*vis2Add)(void*, int, int); // never called by this plug-in
    void (*vis2SetInfo)(int sampleRate, int channels);
    int (*dspActive)();
    // Processes sampleCount frames in place; returns the new frame count (up to twice the input).
    int (*dspProcess)(short* samples, int sampleCount, int bitsPerSample, int channels, int sampleRate);

    void (*setEqualizer)(int on, char* bands, int preamp);
    void (*setStreamInfo)(int kbps, int rateKhz, int channels, int synched);  // host
    OutputPlugin* outputPlugin;  // host
};

static_assert(sizeof(OutputPlugin) == 20 * sizeof(void*), "output slots 0-19");
#if !defined(_WIN64)
// The release build's record is what the player reads: 38 slots of 4 bytes.
static_assert(sizeof(PluginRecord) == 38 * 4, "the record is 38 slots of 4 bytes");
static_assert(offsetof(PluginRecord, setEqualizer) == 35 * 4 && offsetof(PluginRecord, outputPlugin) == 37 * 4,
              "slots are read by position");
#endif

// Window messages the plug-in posts to the player's main window.
constexpr UINT kMsgEndOfStream = WM_USER + 2;     // wParam 0, lParam 0
constexpr WPARAM kCmdOutputFailed = 40047;        // sent as WM_COMMAND
constexpr LPARAM kTitleRefreshParam = 243;        // WM_USER, wParam 0

// Exported undecorated (see corvalen.def); the player finds it by name.
extern "C" PluginRecord* tarvoxGetInModule2();
