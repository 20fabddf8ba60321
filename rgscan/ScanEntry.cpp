// The scanner's entry for tools, beside the rewriter's: a tool loads the plug-in as the player
// does, calls init, and scans (and writes) through the same code as the dialogs, so that a
// playing file is replaced through the decode thread.
#include <cstdio>
#include <string>
#include <vector>

#include "rgscan/ReplayGainScan.h"

namespace {

// Flags of corvalenScanReplayGain.
constexpr int kScanAlbum = 1;
constexpr int kScanWrite = 2;

using LineCallback = void (*)(void* context, const char* line);

std::string number(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Tabs and line ends in a name or reason would break the line into the wrong fields.
std::string field(std::string text) {
    for (char& c : text) {
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

}  // namespace

// Scans `count` files (wide paths) for ReplayGain, as separate tracks or, with flag 1, as one
// album; with flag 2 writes the tags of every file measured. Each result reaches onLine as one
// UTF-8 line of seven tab-separated fields:
//   track  FILE  LINK  LOUDNESS  GAIN  PEAK  STATUS   one per link with audio (LINK from 1)
//   failed FILE  -     -         -     -     REASON   a file that could not be measured
//   album  -     -     LOUDNESS  GAIN  PEAK  STATUS   album scans only, after the files
// LOUDNESS in LUFS and GAIN in dB with two decimals, PEAK with six; "-" where there is no value
// (silence). STATUS: "measured", "written", "silent", "not written: REASON", or "cancelled"; the
// album line says "nothing measured", without a peak, when no file could be measured.
// Returns 1 when every file was measured (and written, when asked), 0 when one was not, and
// -1 for bad arguments.
extern "C" int corvalenScanReplayGain(const wchar_t* const* files, int count, int flags, LineCallback onLine,
                                      void* context) {
    if (files == nullptr || count <= 0 || onLine == nullptr) return -1;
    for (int i = 0; i < count; ++i) {
        if (files[i] == nullptr) return -1;
    }
    try {
        std::vector<std::u16string> names;
        for (int i = 0; i < count; ++i) names.emplace_back(reinterpret_cast<const char16_t*>(files[i]));
        const bool album = (flags & kScanAlbum) != 0;
        const bool write = (flags & kScanWrite) != 0;
        ReplayGainScanner scanner(std::move(names), album ? ReplayGainScanner::Mode::Album : ReplayGainScanner::Mode::Tracks);
        if (!scanner.start()) {
            onLine(context, "failed\t-\t-\t-\t-\t-\tno worker thread could be started");
            return 0;
        }
        scanner.wait();

        bool allGood = true;
        for (int i = 0; i < scanner.fileCount(); ++i) {
            const FileScan& file = scanner.files()[static_cast<size_t>(i)];
            const std::string name = field(utf8Of(scanner.files()[static_cast<size_t>(i)].name));
            if (!file.measured()) {
                allGood = false;
                onLine(context, ("failed\t" + name + "\t-\t-\t-\t-\t" + field(file.error)).c_str());
                continue;
            }
            std::string status = "measured";
            if (write) {
                const std::string outcome = writeReplayGainTags(file, album ? &scanner.album() : nullptr);
                if (outcome.empty()) {
                    status = "written";
                } else if (outcome != "silent") {
                    status = "not written: " + field(outcome);
                    allGood = false;
                }
            }
            for (const TrackScan& track : file.tracks) {
                const bool silent = track.silent();
                const std::string line = "track\t" + name + "\t" + std::to_string(track.link + 1) + "\t" +
                                         (silent ? "-" : number("%.2f", track.loudness)) + "\t" +
                                         (silent ? "-" : number("%.2f", track.gain())) + "\t" +
                                         formatPeakTag(track.peak) + "\t" +
                                         (silent ? std::string("silent") : status);
                onLine(context, line.c_str());
            }
        }
        if (album) {
            const AlbumScan& result = scanner.album();
            const std::string line =
                result.measured ? "album\t-\t-\t" + number("%.2f", result.loudness) + "\t" +
                                      number("%.2f", result.gain()) + "\t" + formatPeakTag(result.peak) + "\tmeasured"
                : result.tracks == 0 ? std::string("album\t-\t-\t-\t-\t-\tnothing measured")
                                     : std::string("album\t-\t-\t-\t-\t") + formatPeakTag(result.peak) + "\tsilent";
            onLine(context, line.c_str());
        }
        return allGood ? 1 : 0;
    } catch (...) {
        onLine(context, "failed\t-\t-\t-\t-\t-\tout of memory");
        return 0;
    }
}
