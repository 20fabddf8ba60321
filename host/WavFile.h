// A canonical PCM WAV file (RIFF header, "fmt " chunk of 16 bytes, "data" chunk) that grows as
// audio is appended; the sizes in the header are written when the file is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

class WavFile {
public:
    WavFile() = default;
    ~WavFile();
    WavFile(WavFile&& other) noexcept;
    WavFile& operator=(WavFile&& other) noexcept;
    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;

    // Creates (or truncates) the file and writes a header with empty sizes.
    bool create(const std::string& path, int sampleRate, int channels, int bitsPerSample);
    bool append(const void* data, std::size_t bytes);
    // Pads the data to an even length and writes the final sizes. Safe to call twice.
    void close();
    bool isOpen() const { return file_ != nullptr; }

private:
    std::FILE* file_ = nullptr;
    uint64_t dataBytes_ = 0;
};

// The name of the nth file of a run: the path itself for n = 1, else "-n" before the extension
// ("out.wav" -> "out-2.wav").
std::string numberedPath(const std::string& path, int n);
