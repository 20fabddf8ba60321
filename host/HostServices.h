// The player's own functions in the record: visualisation, effects and stream information.
// They record what the plug-in hands them; with --effects=stretch the effects function also
// lengthens each block the way a time-stretching effect would.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "host/EventLog.h"
#include "host/Options.h"
#include "plugin/PluginRecord.h"

struct ServiceSettings {
    EffectsMode effects = EffectsMode::Off;
    std::string visOutPath;  // empty: visAddPcm data is not kept
};

class HostServices {
public:
    // Only one instance exists at a time (the slots are plain functions).
    HostServices(const ServiceSettings& settings, EventLog& log);
    ~HostServices();
    HostServices(const HostServices&) = delete;
    HostServices& operator=(const HostServices&) = delete;

    // False when the --vis-out file cannot be created.
    bool start(std::string& error);

    // Fills the record's visualisation and effects slots (24-34) and setStreamInfo (36).
    void install(PluginRecord& record);

    // The bitrate of the last setStreamInfo, 0 before the first.
    int lastBitrate() const { return lastKbps_.load(); }

private:
    friend struct ServiceSlots;

    void visAddPcm(const void* samples, int channels, int bits, int positionMs);
    int dspProcess(short* samples, int frames, int bits, int channels, int rate);

    static HostServices* active_;

    ServiceSettings settings_;
    EventLog& log_;
    std::mutex visMutex_;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> visOut_{nullptr, &std::fclose};
    std::atomic<int> lastKbps_{0};
};

// Plays every frame of a block twice, in place: frames 0,1,2 become 0,0,1,1,2,2. The buffer must
// hold twice the block. Returns the new frame count.
int stretchFrames(unsigned char* block, int frames, int frameBytes);
