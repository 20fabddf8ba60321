// The ReplayGain scanner: measures files through the plug-in's own decoding (a file source with
// its decoder inside, Vorbis or Opus), one worker thread per processor, each link of a chain as one track, and
// the album over every track's blocks together; then writes the tags through the rewriter.
// The dialogs poll a running scan for its progress; the tool entry waits for it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "oggedit/WideFiles.h"
#include "rgscan/LoudnessMeter.h"

struct TrackScan {
    int link = 0;  // the link's index in the file, from 0
    double loudness = 0.0;  // LUFS; minus infinity for silence
    double peak = 0.0;
    int channels = 0;
    long rate = 0;
    bool silent() const;
    double gain() const { return replayGainFor(loudness); }
    // Kept until the album is measured over every track's blocks.
    std::unique_ptr<LoudnessMeter> meter;
};

struct FileScan {
    std::u16string name;
    std::string error;  // UTF-8; empty when the file was measured
    std::vector<TrackScan> tracks;
    // Every link's comments as the file holds them, for the tags to be written beside.
    std::vector<std::vector<std::string>> linkComments;
    FileStamp stamp;  // the file as it was measured
    // Why a file that can be measured is not written: one whose links change codec (measured
    // link by link). Empty when it is written.
    std::string notWritten;
    // An Opus file: its gains are written as R128 tags (withR128Tags), measured as a player
    // hears the file, with its header's output gain.
    bool r128 = false;
    bool measured() const { return error.empty(); }
    // True when no track has a block loud enough to measure.
    bool silent() const;
};

struct AlbumScan {
    bool measured = false;  // false: silence, or no file measured
    size_t tracks = 0;      // the tracks measured into it; 0 when no file could be measured
    double loudness = 0.0;
    double peak = 0.0;
    double gain() const { return replayGainFor(loudness); }
};

class ReplayGainScanner {
public:
    enum class Mode { Tracks, Album };
    ReplayGainScanner(std::vector<std::u16string> files, Mode mode);
    // Cancels a scan still running and waits for its workers.
    ~ReplayGainScanner();
    ReplayGainScanner(const ReplayGainScanner&) = delete;
    ReplayGainScanner& operator=(const ReplayGainScanner&) = delete;

    // Starts the workers: `workers` of them, or one per processor when 0 (never more than there
    // are files). False when no thread could be started.
    bool start(int workers = 0);
    // Asks every worker to stop after the block it decodes; a cancelled scan writes nothing.
    void cancel() { cancelRequested_ = true; }
    bool cancelled() const { return cancelRequested_; }
    // True once every worker has ended and the album is measured.
    bool finished() const { return finished_; }
    void wait();

    int fileCount() const { return static_cast<int>(files_.size()); }
    int filesDone() const { return filesDone_; }
    // How far file i is, in thousandths.
    int filePermille(int i) const;
    // The file a worker started last, or -1 before the first.
    int latestFile() const { return latestFile_; }
    // The whole scan in thousandths: every file counts the same.
    int overallPermille() const;

    // Valid once finished.
    const std::vector<FileScan>& files() const { return files_; }
    const AlbumScan& album() const { return album_; }
    Mode mode() const { return mode_; }

private:
    void work();
    void scanFile(int index);
    void finish();

    std::vector<FileScan> files_;
    Mode mode_;
    AlbumScan album_;
    std::unique_ptr<std::atomic<int>[]> permille_;
    std::vector<std::thread> workers_;
    std::atomic<int> nextFile_{0};
    std::atomic<int> filesDone_{0};
    std::atomic<int> latestFile_{-1};
    std::atomic<int> workersLeft_{0};
    std::atomic<bool> cancelRequested_{false};
    std::atomic<bool> finished_{false};
};

// Writes the scan's tags into one measured file (its silent links keep their comments) through
// the rewriter, which replaces a playing file through the decode thread: ReplayGain tags into a
// Vorbis file, R128 tags into an Opus file. Track-only scans leave album tags as they are. Returns "" when the file now holds the tags, else the UTF-8 reason
// (also for a silent file, which gets nothing: "silent").
std::string writeReplayGainTags(const FileScan& file, const AlbumScan* album);

// A file's name (or any wide text) in UTF-8, for messages and lines.
std::string utf8Of(const std::u16string& text);

// Measures one file on the calling thread, as a worker does; stop (may be null) is polled once
// per decoded block.
void measureFile(FileScan& file, const std::atomic<bool>* stop, std::atomic<int>* permille);
