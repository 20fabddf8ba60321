// What saving a stream costs next to decoding it: a file is fed through the stream saver in the
// pieces the decoder reads (into a real file in the temp folder), and decoded from memory, in
// the same process. Both are timed on the wall clock, best of three rounds, and given per minute
// of audio, so that the saver's share of a stream's cost can be read without the noise of a
// network run (bench/livebench.py measures that too). An Ogg Opus file, when given, is measured
// the same way against opusfile's decoding, and printed beside the Vorbis figures.
#include "bench/MicroBench.h"

#include <windows.h>

#include <opusfile.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "settings/Settings.h"
#include "source/StreamSaver.h"

namespace {

// vorbisfile reads its input in pieces of this size, and the HTTP source hands the saver the
// same pieces.
constexpr size_t kPiece = 8500;
constexpr int kRounds = 3;

struct Memory {
    const std::string* bytes;
    size_t at = 0;
};

size_t readMemory(void* into, size_t size, size_t count, void* stream) {
    auto* m = static_cast<Memory*>(stream);
    const size_t n = std::min(size * count, m->bytes->size() - m->at);
    std::memcpy(into, m->bytes->data() + m->at, n);
    m->at += n;
    return n;
}

bool readFile(const char* path, std::string& bytes) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    std::fclose(f);
    return true;
}

// Seconds to decode the whole stream as a player does (as a stream that cannot seek), and its
// length in seconds of audio.
double decodeSeconds(const std::string& bytes, double& audioSeconds) {
    Memory memory{&bytes};
    const ov_callbacks callbacks = {readMemory, nullptr, nullptr, nullptr};
    OggVorbis_File vf;
    if (ov_open_callbacks(&memory, &vf, nullptr, 0, callbacks) != 0) return -1;
    const double start = secondsNow();
    int64_t frames = 0;
    long rate = ov_info(&vf, -1)->rate;
    for (;;) {
        float** pcm;
        int section;
        const long got = ov_read_float(&vf, &pcm, 4096, &section);
        if (got == OV_HOLE) continue;
        if (got <= 0) break;
        frames += got;
    }
    const double seconds = secondsNow() - start;
    ov_clear(&vf);
    audioSeconds = static_cast<double>(frames) / static_cast<double>(rate);
    return seconds;
}

int readOpusMemory(void* stream, unsigned char* into, int room) {
    return static_cast<int>(readMemory(into, 1, static_cast<size_t>(room), stream));
}

// The same for an Opus stream, through opusfile as the player's Opus decoder reads it.
double decodeOpusSeconds(const std::string& bytes, double& audioSeconds) {
    Memory memory{&bytes};
    const OpusFileCallbacks callbacks = {readOpusMemory, nullptr, nullptr, nullptr};
    OggOpusFile* of = op_open_callbacks(&memory, &callbacks, nullptr, 0, nullptr);
    if (!of) return -1;
    static float pcm[5760 * 8];
    const double start = secondsNow();
    int64_t frames = 0;
    for (;;) {
        const int got = op_read_float(of, pcm, static_cast<int>(std::size(pcm)), nullptr);
        if (got == OP_HOLE) continue;
        if (got <= 0) break;
        frames += got;
    }
    const double seconds = secondsNow() - start;
    op_free(of);
    audioSeconds = static_cast<double>(frames) / 48000.0;
    return seconds;
}

using DecodeTimer = double (*)(const std::string& bytes, double& audioSeconds);

double saveSeconds(const std::string& bytes) {
    const double start = secondsNow();
    {
        StreamSaver saver;
        if (!saver.saving()) return -1;
        for (size_t at = 0; at < bytes.size(); at += kPiece) {
            saver.writeStreamData(bytes.data() + at, static_cast<uint32_t>(std::min(kPiece, bytes.size() - at)));
        }
        // Never named, so the recording is deleted when the saver closes; the writes were made.
    }
    return secondsNow() - start;
}

// One codec's figures, their names beginning with `prefix`; false when the file could not be
// read or decoded or the saver could not write.
bool measureSaving(const char* path, const char* prefix, DecodeTimer decodeTimer) {
    std::string bytes;
    if (!readFile(path, bytes)) {
        std::fprintf(stderr, "save benchmark: cannot read %s\n", path);
        return false;
    }
    double audioSeconds = 0;
    double decode = 1e30;
    double save = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const double d = decodeTimer(bytes, audioSeconds);
        const double s = saveSeconds(bytes);
        if (d < 0 || s < 0 || audioSeconds <= 0) {
            std::fprintf(stderr, "save benchmark: %s does not decode, or the temp folder takes no file\n", path);
            return false;
        }
        decode = std::min(decode, d);
        save = std::min(save, s);
    }
    const double minutes = audioSeconds / 60.0;
    std::printf("stream saving against decoding%s, ms per minute of audio (best of %d rounds, %.1f min of audio, "
                "%zu bytes in pieces of %zu)\n",
                *prefix ? " (Opus)" : "", kRounds, minutes, bytes.size(), kPiece);
    std::printf("%ssave_ms_per_audio_min: %.2f\n", prefix, save * 1000.0 / minutes);
    std::printf("%sdecode_ms_per_audio_min: %.2f\n", prefix, decode * 1000.0 / minutes);
    std::printf("%ssave_vs_decode_ratio: %.4f   target < 0.10 (what saving adds to a stream's cost)\n", prefix,
                save / decode);
    return true;
}

}  // namespace

bool runSaveBenchmark(const char* path, const char* opusPath) {
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    std::u16string dumpdir(folder, folder + std::strlen(folder));
    settingDumpDir.set(dumpdir.c_str());
    const bool measured = measureSaving(path, "", decodeSeconds) &&
                          (!opusPath || measureSaving(opusPath, "opus_", decodeOpusSeconds));
    resetAllSettingsToDefaults();
    return measured;
}
