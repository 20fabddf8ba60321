// The one static record the player reads, and the function slots it calls. Every slot catches
// whatever the code behind it throws: no exception may cross into the player.
#include "plugin/PluginRecord.h"

#include "corvalen_version.h"
#include "dialogs/AboutBox.h"
#include "dialogs/ConfigDialog.h"
#include "dialogs/InfoDialog.h"
#include "plugin/Playback.h"
#include "titlefmt/FileInfo.h"

namespace {

// Any exception gives onFailure instead. play's slot passes 1, the value play itself returns on
// error; the other slots pass 0.
template <typename F, typename R>
R guarded(F&& body, R onFailure) {
    try {
        return body();
    } catch (...) {
        return onFailure;
    }
}

template <typename F>
void guarded(F&& body) {
    try {
        body();
    } catch (...) {
    }
}

void configSlot(HWND parent) { guarded([&] { showConfigDialog(parent); }); }
void aboutSlot(HWND parent) { guarded([&] { showAboutBox(parent); }); }
void initSlot() { guarded([] { pluginInit(); }); }
void quitSlot() { guarded([] { pluginQuit(); }); }
void getFileInfoSlot(const char* file, char* title, int* length) {
    guarded([&] { getFileInfo(file, title, length); });
}
int showInfoDialogSlot(const char* file, HWND parent) {
    return guarded([&] { return showInfoDialog(file, parent); }, 0);
}
int handlesFileSlot(const char* file) { return guarded([&] { return handlesFile(file); }, 0); }
int playSlot(const char* file) { return guarded([&] { return play(file); }, 1); }
void pauseSlot() { guarded([] { pause(); }); }
void unpauseSlot() { guarded([] { unpause(); }); }
// isPaused and getLength only read an atomic and are called without a guard.
int isPausedSlot() { return isPaused(); }
void stopSlot() { guarded([] { stop(); }); }
int getLengthSlot() { return getLength(); }
int getOutputTimeSlot() { return guarded([] { return getOutputTime(); }, 0); }
void setOutputTimeSlot(int ms) { guarded([&] { setOutputTime(ms); }); }
void setVolumeSlot(int volume) { guarded([&] { setVolume(volume); }); }
void setPanSlot(int pan) { guarded([&] { setPan(pan); }); }
// The equalizer settings are ignored.
void setEqualizerSlot(int, char*, int) {}

}  // namespace

// The first fields are the version 0x100, the description chosen by build, the window and instance
// left null for the host, the extension pairs, seekable 1 (play sets it again for each file) and
// usesOutputPlugin 1. The eleven nulls are the host's visualisation and DSP slots, and the last
// two are setStreamInfo and outputPlugin.
PluginRecord pluginRecord = {
    0x100,
#if defined(_WIN64)
    "Corvalen Vorbis Decoder v" CORVALEN_VERSION_TEXT " (x64)",
#else
    "Corvalen Vorbis Decoder v" CORVALEN_VERSION_TEXT " (x86)",
#endif
    nullptr,
    nullptr,
    "OGG\0Ogg files (*.OGG)\0OPUS\0Opus files (*.OPUS)\0",
    1,
    1,
    configSlot,
    aboutSlot,
    initSlot,
    quitSlot,
    getFileInfoSlot,
    showInfoDialogSlot,
    handlesFileSlot,
    playSlot,
    pauseSlot,
    unpauseSlot,
    isPausedSlot,
    stopSlot,
    getLengthSlot,
    getOutputTimeSlot,
    setOutputTimeSlot,
    setVolumeSlot,
    setPanSlot,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    setEqualizerSlot,
    nullptr,
    nullptr,
};

extern "C" PluginRecord* tarvoxGetInModule2() {
    // Returns the one static record itself; the player's writes to its host slots and play's
    // change of seekable all land in it.
    return &pluginRecord;
}
