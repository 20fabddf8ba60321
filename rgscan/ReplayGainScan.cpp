/*
 * Measures each file by decoding it and feeding every link's samples to its own loudness meter,
 * then writes the resulting gain tags back through the Ogg rewriter. A scanner hands files out to
 * worker threads through a shared atomic index, and each worker runs measureFile into that file's
 * own FileScan slot. The last worker to end runs finish, which measures the album over all kept
 * meters and then frees them. Progress is kept per file in thousandths, which the caller can poll
 * at any time, while files and album should be read only once finished() is true.
 */
#include "rgscan/ReplayGainScan.h"

#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "oggedit/OggFileRewriter.h"
#include "source/LocalSources.h"
#include "util/Utf8.h"

namespace {

// Frames asked of the decoder per block, as playback asks; the stop test runs once per block.
constexpr int kBlockFrames = 4096;

// snprintf into a fixed buffer truncates any text longer than 127 bytes rather than overflowing.
std::string formatText(const char* format, double value) {
    char text[128];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Why the decoder stopped decoding, in words.
std::string decodeError(long code, double seconds) {
    // The seconds are the decoded duration before the failing read, so they mark where the damage
    // starts.
    if (code == kDecodeHole) return formatText("damaged: the audio breaks off at %.2f s", seconds);
    return formatText("damaged: the audio cannot be decoded after %.2f s", seconds);
}

}  // namespace

std::string utf8Of(const std::u16string& text) {
    // Three bytes at most for each unit (a surrogate pair's two make four), and the terminator.
    std::string result(text.size() * 3 + 1, '\0');
    // The buffer is cut down to the length wideToUtf8 returns, which drops the unused tail of the
    // worst-case size.
    result.resize(wideToUtf8(text.c_str(), result.data(), static_cast<uint32_t>(result.size())));
    return result;
}

// Silence is signalled by the meter's minus infinity, so this test is the only marker of it.
bool TrackScan::silent() const { return std::isinf(loudness); }

// A file with no tracks also counts as silent here, because the loop finds nothing loud.
bool FileScan::silent() const {
    for (const TrackScan& track : tracks) {
        if (!track.silent()) return false;
    }
    return true;
}

// Every output field is reset first, so a FileScan reused for a second scan keeps no tracks,
// comments or errors from the first.
void measureFile(FileScan& file, const std::atomic<bool>* stop, std::atomic<int>* permille) {
    file.tracks.clear();
    file.linkComments.clear();
    file.error.clear();
    file.notWritten.clear();
    file.r128 = false;
    file.stamp = stampOfFile(file.name.c_str());
    // Shared for reading only: nobody can change the file while it is measured.
    WinHandle handle(openFileByWideName(file.name.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                        FILE_FLAG_SEQUENTIAL_SCAN));
    if (!handle) {
        file.error = file.stamp.exists ? "cannot open the file" : "no such file";
        return;
    }
    // An empty file is refused before any decoder is built for it.
    if (GetFileSize(handle.get(), nullptr) == 0) {
        file.error = "the file is empty";
        return;
    }
    const std::string utf8Name = utf8Of(file.name);
    FileSource source(std::move(handle), utf8Name.c_str(), OpenPurpose::InfoOnly);
    OpenRefusal refusal;
    if (!source.openDecoder(refusal)) {
        file.error = refusal.notVorbis ? std::string("not an Ogg Vorbis file") : refusal.reason;
        return;
    }
    Decoder& decoder = *source.decoder;
    // A file opens as a stream only when its links change codec.
    file.r128 = decoder.codec() == Codec::Opus;
    // Such a file is still measured in full; only writing is refused later through notWritten.
    if (!decoder.seekable()) {
        file.notWritten = "the tags of a file whose links change codec are not written by this version";
    }
    const int links = decoder.links();
    for (int link = 0; link < links; ++link) {
        std::vector<std::string> comments;
        const CommentList record = decoder.comments(link);
        for (int i = 0; i < record.comments; ++i) {
            // Each comment is built with its stored length, so embedded NUL bytes survive the
            // copy; writeReplayGainTags refuses such comments later.
            comments.emplace_back(record.user_comments[i], static_cast<size_t>(record.comment_lengths[i]));
        }
        file.linkComments.push_back(std::move(comments));
    }

    // The total is used only for progress; when it is not positive, no per-file progress is stored
    // until the end.
    const double totalFrames = static_cast<double>(decoder.totalFrames(-1));
    double framesDone = 0.0;
    double secondsDone = 0.0;
    int section = -1;
    TrackScan* track = nullptr;
    for (;;) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            file.error = "cancelled";
            file.tracks.clear();
            return;
        }
        float** pcm = nullptr;
        const long frames = decoder.read(pcm, kBlockFrames, Holes::Report);
        // The link is read after the read, so it names the link the returned frames belong to.
        const int link = decoder.currentLink();
        if (frames == 0) break;
        if (frames < 0) {
            file.error = decodeError(frames, secondsDone);
            file.tracks.clear();
            return;
        }
        // Consecutive blocks of one link feed one meter; a change of link starts a new track with
        // its own meter.
        if (track == nullptr || link != section) {
            section = link;
            LinkInfo info;
            const bool known = decoder.linkInfo(link, info);
            TrackScan next;
            next.link = link;
            // Unknown link info leaves 0 channels and rate 0, which yields a meter that is not ok,
            // reported as "a stream of 0 channels".
            next.channels = known ? static_cast<int>(info.channels) : 0;
            next.rate = known ? static_cast<long>(info.rate) : 0;
            next.meter = std::make_unique<LoudnessMeter>(next.channels, next.rate);
            if (!next.meter->ok()) {
                // Channel counts of 1 to 64 are assumed to have failed for memory; anything
                // outside that range is named by its count.
                file.error = next.channels > 0 && next.channels <= 64
                                 ? "cannot measure this stream (out of memory)"
                                 : "cannot measure a stream of " + std::to_string(next.channels) + " channels";
                file.tracks.clear();
                return;
            }
            file.tracks.push_back(std::move(next));
            // The pointer is taken again after each push_back, since growing the vector can move
            // its elements.
            track = &file.tracks.back();
        }
        if (!track->meter->add(pcm, frames)) {
            file.error = "out of memory";
            file.tracks.clear();
            return;
        }
        framesDone += static_cast<double>(frames);
        // The rate is clamped to 1 so a track of unknown rate cannot divide by zero.
        secondsDone += static_cast<double>(frames) / static_cast<double>(track->rate > 0 ? track->rate : 1);
        if (permille != nullptr && totalFrames > 0) {
            // For example, 250000 frames done of 1000000 stores 250.
            permille->store(static_cast<int>(framesDone * 1000.0 / totalFrames), std::memory_order_relaxed);
        }
    }
    for (TrackScan& scanned : file.tracks) {
        scanned.loudness = scanned.meter->loudness();
        scanned.peak = scanned.meter->peak();
    }
    // No block was ever read, so no track exists to report.
    if (file.tracks.empty()) {
        file.error = "the file holds no audio";
        return;
    }
    // The handle kept the file from being written, but not a change made just before it opened.
    if (!(stampOfFile(file.name.c_str()) == file.stamp)) {
        file.error = "the file changed during the scan";
        file.tracks.clear();
        return;
    }
    if (permille != nullptr) permille->store(1000, std::memory_order_relaxed);
}

ReplayGainScanner::ReplayGainScanner(std::vector<std::u16string> files, Mode mode)
    : files_(files.size()), mode_(mode), permille_(new std::atomic<int>[files.size() > 0 ? files.size() : 1]) {
    for (size_t i = 0; i < files.size(); ++i) {
        files_[i].name = std::move(files[i]);
        permille_[i] = 0;
    }
}

ReplayGainScanner::~ReplayGainScanner() {
    // Cancelling first lets workers stop after their current block instead of finishing every file
    // before the join.
    cancel();
    wait();
}

bool ReplayGainScanner::start(int workers) {
    if (workers <= 0) {
        SYSTEM_INFO system{};
        GetSystemInfo(&system);
        workers = system.dwNumberOfProcessors > 0 ? static_cast<int>(system.dwNumberOfProcessors) : 1;
    }
    if (workers > fileCount()) workers = fileCount();
    // With no files there is nothing to run, so finish runs here and the scan is finished at once.
    if (workers == 0) {
        finish();
        return true;
    }
    // The count is set before any thread starts, so an early-ending worker cannot bring it to zero
    // while others are still being made.
    workersLeft_ = workers;
    for (int i = 0; i < workers; ++i) {
        try {
            workers_.emplace_back(&ReplayGainScanner::work, this);
        } catch (...) {
            if (i == 0) return false;
            // The workers that did start take every file between them; when they have all
            // ended already, the album is measured here.
            if ((workersLeft_ -= workers - i) == 0) finish();
            break;
        }
    }
    return true;
}

void ReplayGainScanner::wait() {
    for (std::thread& worker : workers_) {
        // A second call finds no thread joinable and returns at once.
        if (worker.joinable()) worker.join();
    }
}

int ReplayGainScanner::filePermille(int i) const {
    return i >= 0 && i < fileCount() ? permille_[i].load(std::memory_order_relaxed) : 0;
}

int ReplayGainScanner::overallPermille() const {
    if (fileCount() == 0) return 1000;
    long long sum = 0;
    for (int i = 0; i < fileCount(); ++i) sum += filePermille(i);
    // For example, three files at 1000, 500 and 0 give 500.
    return static_cast<int>(sum / fileCount());
}

void ReplayGainScanner::work() {
    try {
        for (;;) {
            // The atomic increment gives each index to exactly one worker; indices past the end
            // only end the loop.
            const int index = nextFile_++;
            if (index >= fileCount() || cancelRequested_) break;
            latestFile_ = index;
            scanFile(index);
            ++filesDone_;
        }
    } catch (...) {
        // Every file's failures are caught where they happen; nothing may leave the thread.
    }
    // Only the thread whose decrement reaches zero runs finish, after every other worker has
    // stopped touching files.
    if (--workersLeft_ == 0) finish();
}

void ReplayGainScanner::scanFile(int index) {
    FileScan& file = files_[static_cast<size_t>(index)];
    try {
        measureFile(file, &cancelRequested_, &permille_[index]);
    } catch (...) {
        file.tracks.clear();
        file.error = "out of memory";
    }
    // Set to 1000 even for a failed file, so overall progress still reaches 1000.
    permille_[index] = 1000;
}

// Runs on the last worker to end, once every file is measured: the album, then the meters go.
void ReplayGainScanner::finish() {
    // A cancelled scan measures no album; files with errors are skipped, while silent tracks go
    // in, since their blocks add nothing that passes the gates.
    if (mode_ == Mode::Album && !cancelRequested_) {
        std::vector<const LoudnessMeter*> meters;
        double peak = 0.0;
        for (const FileScan& file : files_) {
            if (!file.measured()) continue;
            for (const TrackScan& track : file.tracks) {
                meters.push_back(track.meter.get());
                if (track.peak > peak) peak = track.peak;
            }
        }
        album_.tracks = meters.size();
        try {
            album_.loudness = LoudnessMeter::loudnessOf(meters);
            // All-silent input returns minus infinity, which leaves the album unmeasured.
            album_.measured = !std::isinf(album_.loudness);
            album_.peak = peak;
        } catch (...) {
            album_.measured = false;
        }
    }
    for (FileScan& file : files_) {
        // Meters are freed here because nothing reads them after the album.
        for (TrackScan& track : file.tracks) track.meter.reset();
    }
    // Set last, so a poller that sees it true also finds the album and files complete.
    finished_ = true;
}

std::string writeReplayGainTags(const FileScan& file, const AlbumScan* album) {
    if (!file.measured()) return file.error;
    if (file.silent()) return "silent";
    if (!file.notWritten.empty()) return file.notWritten;
    // The stamp is compared again, so a file changed since its scan is left alone.
    if (!(stampOfFile(file.name.c_str()) == file.stamp)) return "the file changed after the scan";
    std::vector<std::vector<std::string>> texts = file.linkComments;
    for (const TrackScan& track : file.tracks) {
        // Silent links and links without a comment list keep their comments unchanged.
        if (track.silent() || track.link < 0 || static_cast<size_t>(track.link) >= texts.size()) continue;
        ReplayGainValues values;
        values.trackGain = track.gain();
        values.trackPeak = track.peak;
        if (album != nullptr && album->measured) {
            values.hasAlbum = true;
            values.albumGain = album->gain();
            values.albumPeak = album->peak;
        }
        std::vector<std::string>& comments = texts[static_cast<size_t>(track.link)];
        comments = file.r128 ? withR128Tags(comments, values) : withReplayGainTags(comments, values);
    }
    // The rewriter takes comments as C strings; one holding a NUL byte would come back cut.
    for (const std::vector<std::string>& link : texts) {
        for (const std::string& text : link) {
            if (text.find('\0') != std::string::npos) return "a comment holds a NUL byte; the file is left as it is";
        }
    }
    // The pointers refer into the strings of texts, which must stay unchanged until the rewrite
    // returns.
    std::vector<std::vector<char*>> pointers(texts.size());
    // The records are value-initialised, so fields not set below stay zero or null.
    std::vector<vorbis_comment> records(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        for (std::string& text : texts[i]) pointers[i].push_back(text.data());
        records[i].user_comments = pointers[i].data();
        records[i].comments = static_cast<int>(pointers[i].size());
    }
    const ReplaceResult result = rewriteOggFile(file.name.c_str(), records.data(), static_cast<int>(records.size()));
    if (result.ok) return std::string();
    if (result.keptCopy.empty()) return result.message.data();
    // When the rewriter kept a copy of the file, its name is appended to the message.
    return std::string(result.message.data()) + ": " + utf8Of(std::u16string(result.keptCopy.data()));
}
