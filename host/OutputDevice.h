// The stand-in sound device handed to the plug-in as its OutputPlugin. It buffers what it is
// given like a sound card (see DeviceClock), appends everything it receives to WAV files and
// records each call in the event log. The first open of a run writes to the --out path; every
// later open (a chained file whose links change format closes and reopens the device) starts
// a file of its own, "OUT-2.wav", "OUT-3.wav" and so on, each with that open's format. The plug-in calls it from its decode thread and from the
// player's thread, so every operation holds the device's lock.
#pragma once

#include <mutex>
#include <string>

#include "host/DeviceClock.h"
#include "host/EventLog.h"
#include "host/WavFile.h"
#include "plugin/PluginRecord.h"

struct DeviceSettings {
    DrainMode drain = DrainMode::RealTime;
    double speed = 1.0;
    int latencyMs = 500;
    int failOpenFrom = 0;  // 1-based number of the first open that fails; 0 = none fails
    std::string wavPath;   // empty: keep no WAV file
};

class OutputDevice {
public:
    // Only one device exists at a time: the record's slots are plain functions that reach it
    // through a process-wide pointer.
    OutputDevice(const DeviceSettings& settings, EventLog& log);
    ~OutputDevice();
    OutputDevice(const OutputDevice&) = delete;
    OutputDevice& operator=(const OutputDevice&) = delete;

    OutputPlugin* plugin() { return &plugin_; }

    // What getOutputTime reports; the clock of the event log.
    int outputTimeMs();

    // Called after the plug-in's quit: a device still open then was never closed by the
    // plug-in. Records that and finishes the WAV file.
    void closeIfLeftOpen();

private:
    friend struct OutputSlots;

    int open(int sampleRate, int channels, int bitsPerSample);
    void close();
    int write(const char* buffer, int bytes);
    int canWrite();
    int isPlaying();
    int pause(int pause);
    void setVolume(int volume);
    void setPan(int pan);
    void flush(int positionMs);
    int getWrittenTime();

    int outputTimeLocked(double now);

    static OutputDevice* active_;

    DeviceSettings settings_;
    EventLog& log_;
    OutputPlugin plugin_{};

    std::mutex mutex_;
    DeviceClock clock_;
    WavFile wav_;
    bool open_ = false;
    bool paused_ = false;
    int opens_ = 0;          // calls of open, failed ones included
    int wavFiles_ = 0;       // successful opens, each with its own WAV file
    int closedOutputMs_ = 0;
    int closedWrittenMs_ = 0;
};
