// The Opus decoder: opusfile (over libopus) behind the decoder seam. Every call of opusfile is
// here. opusfile hands out interleaved samples; the seam's blocks are one array per channel, as
// vorbisfile's are, so each block is taken apart here. Opus always decodes at 48 kHz: the input
// rate a header names is information only. The header's output gain is applied by opusfile.
#include <opus/opusfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "codec/Decoder.h"

namespace {

constexpr uint32_t kOpusRate = 48000;
// What a replaced file is decoded from before the frame it goes on at (see resumeAt).
constexpr int64_t kResumePreroll = kOpusRate;
// The most frames one Opus packet decodes to (120 ms).
constexpr int kMaxOpusPacketFrames = 5760;
// Mapping families 0 (mono, stereo) and 1 (up to eight channels in the Vorbis order) are played.
constexpr int kMaxChannels = 8;

int readCallback(void* stream, unsigned char* ptr, int nbytes) {
    const auto* io = static_cast<const DecoderIo*>(stream);
    if (nbytes <= 0) return 0;
    return static_cast<int>(io->read(io->context, ptr, static_cast<uint32_t>(nbytes)));
}

int seekCallback(void* stream, opus_int64 offset, int whence) {
    const auto* io = static_cast<const DecoderIo*>(stream);
    return io->seek(io->context, offset, whence) == 0 ? 0 : -1;
}

opus_int64 tellCallback(void* stream) {
    const auto* io = static_cast<const DecoderIo*>(stream);
    return io->tell(io->context);
}

const OpusFileCallbacks kSeekableCallbacks = {readCallback, seekCallback, tellCallback, nullptr};
const OpusFileCallbacks kStreamCallbacks = {readCallback, nullptr, tellCallback, nullptr};

const char* reasonOf(int error) {
    switch (error) {
    case OP_EREAD:
        return "the file cannot be read";
    case OP_EFAULT:
        return "out of memory";
    case OP_EIMPL:
        return "an Opus feature that is not supported";
    case OP_ENOTFORMAT:
        return "not an Ogg Vorbis or Opus file";
    case OP_EBADHEADER:
        return "the Opus headers are damaged";
    case OP_EVERSION:
        return "an Opus header version that is not known";
    case OP_EBADLINK:
    case OP_EBADTIMESTAMP:
        return "the Opus stream is damaged";
    default:
        return "the Opus stream cannot be read";
    }
}

class OpusLinkDecoder final : public Decoder {
public:
    explicit OpusLinkDecoder(const DecoderIo& io) : io_(io) {}
    ~OpusLinkDecoder() override {
        if (file_) op_free(file_);
    }
    OpusLinkDecoder(const OpusLinkDecoder&) = delete;
    OpusLinkDecoder& operator=(const OpusLinkDecoder&) = delete;

    int open(const unsigned char* initial, size_t initialBytes) {
        int error = 0;
        file_ = op_open_callbacks(const_cast<DecoderIo*>(&io_), io_.seek ? &kSeekableCallbacks : &kStreamCallbacks,
                                  initial, initialBytes, &error);
        return file_ ? 0 : (error != 0 ? error : OP_EFAULT);
    }

    // The first link whose channel mapping is not played, or -1.
    int unplayableLink(int& family) {
        const int count = op_link_count(file_);
        for (int link = 0; link < count; ++link) {
            if (!isPlayable(op_head(file_, link))) {
                family = op_head(file_, link)->mapping_family;
                return link;
            }
        }
        return -1;
    }

    Codec codec() const override { return Codec::Opus; }
    bool seekable() override { return op_seekable(file_) != 0; }
    int links() override { return op_link_count(file_); }
    int currentLink() override { return op_current_link(file_); }

    bool linkInfo(int link, LinkInfo& info) override {
        if (link >= op_link_count(file_) && op_seekable(file_)) return false;
        const OpusHead* head = op_head(file_, link);
        if (!head) return false;
        info = LinkInfo();
        info.codec = Codec::Opus;
        info.rate = kOpusRate;
        info.channels = static_cast<uint32_t>(head->channel_count);
        info.serial = op_serialno(file_, link);
        info.version = head->version;
        info.inputRate = head->input_sample_rate;
        info.mappingFamily = head->mapping_family;
        info.preSkip = head->pre_skip;
        info.outputGainQ8 = head->output_gain;
        return true;
    }

    CommentList comments(int link) override {
        const OpusTags* tags = op_tags(file_, link);
        return tags ? CommentList(*tags) : CommentList();
    }

    double totalSeconds(int link) override {
        const ogg_int64_t frames = op_pcm_total(file_, link);
        return frames < 0 ? -1.0 : static_cast<double>(frames) / kOpusRate;
    }
    int64_t totalFrames(int link) override { return op_pcm_total(file_, link); }

    long read(float**& pcm, int maxFrames, Holes holes) override {
        if (maxFrames <= 0) return 0;
        const size_t frames = static_cast<size_t>(maxFrames);
        if (interleaved_.size() < frames * kMaxChannels) {
            interleaved_.resize(frames * kMaxChannels);
            planar_.resize(frames * kMaxChannels);
        }
        int n;
        int link = 0;
        do {
            n = op_read_float(file_, interleaved_.data(), static_cast<int>(frames * kMaxChannels), &link);
        } while (n == OP_HOLE && holes == Holes::PassOver);
        if (n == OP_HOLE) return kDecodeHole;
        if (n <= 0) return n;
        const OpusHead* head = op_head(file_, link);
        // A link of a chain (or a stream) may bring a mapping that is not played: the play ends
        // there rather than hand out channels in an order nobody knows.
        if (!isPlayable(head)) return OP_EIMPL;
        // opusfile hands out as many frames as fit (a packet of fewer channels may bring more
        // than maxFrames), so each channel's array is as long as this block.
        const int channels = head->channel_count;
        for (int c = 0; c < channels; ++c) {
            float* out = planar_.data() + static_cast<size_t>(c) * static_cast<size_t>(n);
            const float* in = interleaved_.data() + c;
            for (int i = 0; i < n; ++i) out[i] = in[static_cast<size_t>(i) * channels];
            channelPointers_[c] = out;
        }
        pcm = channelPointers_;
        return n;
    }

    int timeSeek(double seconds) override {
        if (!(seconds >= 0)) return OP_EINVAL;
        return op_pcm_seek(file_, static_cast<ogg_int64_t>(std::llround(seconds * kOpusRate)));
    }
    int pcmSeek(int64_t frame) override { return op_pcm_seek(file_, frame); }

    // An Opus decoder that starts at a seek point reaches the state of one that never stopped
    // only after a while: with opusfile's own 80 ms of pre-roll the first 200 ms after the point
    // still differ by up to a few thousand steps at 16 bits. From a second earlier, CELT and
    // hybrid streams decode to the bit as before the swap (SILK-only ones to within a few
    // hundred steps), so the dropped second is decoded here, a few milliseconds of work.
    int resumeAt(int64_t frame) override {
        if (frame < 0) return OP_EINVAL;
        const int result = op_pcm_seek(file_, frame > kResumePreroll ? frame - kResumePreroll : 0);
        if (result != 0) return result;
        if (interleaved_.size() < size_t{kMaxOpusPacketFrames} * kMaxChannels) {
            interleaved_.resize(size_t{kMaxOpusPacketFrames} * kMaxChannels);
            planar_.resize(size_t{kMaxOpusPacketFrames} * kMaxChannels);
        }
        for (ogg_int64_t at = op_pcm_tell(file_); at < frame; at = op_pcm_tell(file_)) {
            const OpusHead* head = op_head(file_, -1);
            const int64_t room = std::min<int64_t>((frame - at) * (head ? head->channel_count : 1),
                                                   static_cast<int64_t>(interleaved_.size()));
            const int n = op_read_float(file_, interleaved_.data(), static_cast<int>(room), nullptr);
            // A link of fewer channels may give more frames than asked; a hole or an end before
            // the frame leaves the plain seek.
            if (n == OP_HOLE) continue;
            if (n <= 0 || op_pcm_tell(file_) > frame) return op_pcm_seek(file_, frame);
        }
        return 0;
    }
    int64_t pcmTell() override { return op_pcm_tell(file_); }
    double timeTell() override {
        const ogg_int64_t frame = op_pcm_tell(file_);
        return frame < 0 ? 0.0 : static_cast<double>(frame) / kOpusRate;
    }
    long instantBitrate() override {
        const opus_int32 bits = op_bitrate_instant(file_);
        return bits > 0 ? bits : 0;
    }

private:
    static bool isPlayable(const OpusHead* head) {
        return head && (head->mapping_family == 0 || head->mapping_family == 1) && head->channel_count >= 1 &&
               head->channel_count <= kMaxChannels;
    }

    DecoderIo io_;
    OggOpusFile* file_ = nullptr;
    std::vector<float> interleaved_;
    std::vector<float> planar_;
    float* channelPointers_[kMaxChannels] = {};
};

}  // namespace

std::unique_ptr<Decoder> openOpusDecoder(const DecoderIo& io, const unsigned char* initial, size_t initialBytes,
                                         std::string& refusal) {
    auto decoder = std::make_unique<OpusLinkDecoder>(io);
    const int result = decoder->open(initial, initialBytes);
    if (result != 0) {
        refusal = reasonOf(result);
        return nullptr;
    }
    int family = 0;
    if (decoder->unplayableLink(family) >= 0) {
        char text[96];
        std::snprintf(text, sizeof text, "Opus channel mapping family %d is not played (only 0 and 1 are)", family);
        refusal = text;
        return nullptr;
    }
    return decoder;
}
