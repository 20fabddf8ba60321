/*
 * Writes a PCM WAV file in one pass. create writes a 44-byte header whose two size fields are
 * placeholders, append writes raw sample bytes and adds them to dataBytes_, and close seeks back
 * to fill in the RIFF and data sizes. A move hands over the open file and the count and leaves the
 * source closed. numberedPath derives the names of further output files from the first one.
 */
#include "host/WavFile.h"

#include <algorithm>
#include <utility>

namespace {

// Little-endian, as RIFF requires; only the low 16 bits of value are written.
void put16(unsigned char* at, uint32_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

void put32(unsigned char* at, uint32_t value) {
    put16(at, value);
    put16(at + 2, value >> 16);
}

constexpr long kRiffSizeOffset = 4;
constexpr long kDataSizeOffset = 40;
constexpr std::size_t kHeaderBytes = 44;

}  // namespace

WavFile::~WavFile() {
    close();
}

WavFile::WavFile(WavFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), dataBytes_(std::exchange(other.dataBytes_, 0)) {}

WavFile& WavFile::operator=(WavFile&& other) noexcept {
    if (this != &other) {
        close();
        file_ = std::exchange(other.file_, nullptr);
        dataBytes_ = std::exchange(other.dataBytes_, 0);
    }
    return *this;
}

bool WavFile::create(const std::string& path, int sampleRate, int channels, int bitsPerSample) {
    close();
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        return false;
    }
    dataBytes_ = 0;
    // Bytes per frame; for example, 2 channels at 24 bits give 2*3 = 6, and at 44100 Hz the byte
    // rate is 264600.
    const uint32_t blockAlign = static_cast<uint32_t>(channels) * static_cast<uint32_t>((bitsPerSample + 7) / 8);
    // The rest of the header starts zeroed, so the data size at offset 40 reads 0 until close.
    unsigned char header[kHeaderBytes] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    put32(header + 16, 16);
    put16(header + 20, 1);  // PCM
    put16(header + 22, static_cast<uint32_t>(channels));
    put32(header + 24, static_cast<uint32_t>(sampleRate));
    put32(header + 28, static_cast<uint32_t>(sampleRate) * blockAlign);
    put16(header + 32, blockAlign);
    put16(header + 34, static_cast<uint32_t>(bitsPerSample));
    std::copy_n("data", 4, header + 36);
    // 36 is the RIFF size with no data: the 44-byte header less the 8 bytes of the RIFF id and
    // size.
    put32(header + kRiffSizeOffset, 36);
    return std::fwrite(header, 1, kHeaderBytes, file_) == kHeaderBytes;
}

bool WavFile::append(const void* data, std::size_t bytes) {
    // An empty append writes nothing and reports only whether a file is open.
    if (file_ == nullptr || bytes == 0) {
        return file_ != nullptr;
    }
    dataBytes_ += bytes;
    return std::fwrite(data, 1, bytes, file_) == bytes;
}

void WavFile::close() {
    if (file_ == nullptr) {
        return;
    }
    // RIFF chunks are padded to an even size; the pad byte is not part of the data size.
    if (dataBytes_ % 2 != 0) {
        std::fputc(0, file_);
    }
    // The data size is capped so that the RIFF size, 36 plus the data and its pad, stays within 32
    // bits.
    const uint64_t limit = 0xFFFFFFFFu - kHeaderBytes;
    const uint32_t data = static_cast<uint32_t>(std::min(dataBytes_, limit));
    unsigned char size[4];
    // For example, 1001 data bytes give a RIFF size of 36 + 1001 + 1 = 1038.
    put32(size, 36 + data + (data % 2));
    std::fseek(file_, kRiffSizeOffset, SEEK_SET);
    std::fwrite(size, 1, 4, file_);
    put32(size, data);
    std::fseek(file_, kDataSizeOffset, SEEK_SET);
    std::fwrite(size, 1, 4, file_);
    std::fclose(file_);
    file_ = nullptr;
}

std::string numberedPath(const std::string& path, int n) {
    if (n <= 1) {
        return path;
    }
    const auto slash = path.find_last_of("/\\");
    const auto dot = path.rfind('.');
    // Only a dot after the last slash counts as an extension, so for n = 3 "dir.v2/out" becomes
    // "dir.v2/out-3".
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::size_t at = hasExtension ? dot : path.size();
    return path.substr(0, at) + "-" + std::to_string(n) + path.substr(at);
}
