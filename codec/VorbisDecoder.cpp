// The Vorbis decoder: vorbisfile behind the decoder seam. Every call of vorbisfile is here.
#include <vorbis/vorbisfile.h>

#include "codec/Decoder.h"

namespace {

// Sizes are multiplied in 64 bits and clamped to the 32-bit count DecoderIo reads, so a huge
// request is cut rather than wrapped.
size_t readCallback(void* ptr, size_t size, size_t count, void* datasource) {
    const auto* io = static_cast<const DecoderIo*>(datasource);
    const uint64_t bytes = static_cast<uint64_t>(size) * count;
    if (bytes == 0) return 0;
    const uint32_t wanted = bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
    // vorbisfile always reads with an element size of 1, so the byte count is the element count.
    return io->read(io->context, ptr, wanted);
}

// Offset and origin go through unchanged, and the io's result comes back as is, so the io must
// return 0 on success as fseek does.
int seekCallback(void* datasource, ogg_int64_t offset, int origin) {
    const auto* io = static_cast<const DecoderIo*>(datasource);
    return io->seek(io->context, offset, origin);
}

// The owner of the bytes closes them; closing the decoder must not touch them.
int closeCallback(void*) {
    return 0;
}

long tellCallback(void* datasource) {
    const auto* io = static_cast<const DecoderIo*>(datasource);
    return static_cast<long>(io->tell(io->context));
}

// Without a seek function vorbisfile treats the source as a stream that cannot seek; open picks
// this set when the io has no seek.
const ov_callbacks kSeekableCallbacks = {readCallback, seekCallback, closeCallback, tellCallback};
const ov_callbacks kStreamCallbacks = {readCallback, nullptr, closeCallback, tellCallback};

// Maps vorbisfile's open errors to texts for the user; any other code gets the generic text.
const char* reasonOf(int error) {
    switch (error) {
    case OV_EREAD:
        return "the file cannot be read";
    case OV_ENOTVORBIS:
        return "not an Ogg Vorbis or Opus file";
    case OV_EVERSION:
        return "a Vorbis version that is not known";
    case OV_EBADHEADER:
        return "the Vorbis headers are damaged";
    default:
        return "the Vorbis stream cannot be read";
    }
}

// Owns one OggVorbis_File, and the library keeps the address of io_. That is why the decoder is
// never copied and is made on the heap by openVorbisDecoder.
class VorbisDecoder final : public Decoder {
public:
    explicit VorbisDecoder(const DecoderIo& io) : io_(io) {}
    ~VorbisDecoder() override {
        // open_ is only set by a successful open, so a failed open is never cleared here.
        if (open_) ov_clear(&file_);
    }
    VorbisDecoder(const VorbisDecoder&) = delete;
    VorbisDecoder& operator=(const VorbisDecoder&) = delete;

    // initial holds bytes already read from the io; vorbisfile parses them before it reads
    // further.
    int open(const unsigned char* initial, size_t initialBytes) {
        const int result = ov_open_callbacks(const_cast<DecoderIo*>(&io_), &file_,
                                             reinterpret_cast<const char*>(initial), static_cast<long>(initialBytes),
                                             io_.seek ? kSeekableCallbacks : kStreamCallbacks);
        open_ = result == 0;
        return result;
    }

    Codec codec() const override { return Codec::Vorbis; }
    bool seekable() override { return ov_seekable(&file_) != 0; }
    int links() override { return static_cast<int>(ov_streams(&file_)); }
    int currentLink() override { return file_.current_link; }

    // When ov_info gives nothing the call returns false and leaves info untouched; bitrates are
    // narrowed to 32 bits.
    bool linkInfo(int link, LinkInfo& info) override {
        const vorbis_info* vi = ov_info(&file_, link);
        if (!vi) return false;
        info = LinkInfo();
        info.codec = Codec::Vorbis;
        info.rate = static_cast<uint32_t>(vi->rate);
        info.channels = static_cast<uint32_t>(vi->channels);
        info.serial = static_cast<uint32_t>(ov_serialnumber(&file_, link));
        info.version = vi->version;
        info.nominalBitrate = static_cast<int32_t>(vi->bitrate_nominal);
        info.lowerBitrate = static_cast<int32_t>(vi->bitrate_lower);
        info.upperBitrate = static_cast<int32_t>(vi->bitrate_upper);
        return true;
    }

    CommentList comments(int link) override {
        const vorbis_comment* vc = ov_comment(&file_, link);
        return vc ? CommentList(*vc) : CommentList();
    }

    // ov_time_total answers OV_EINVAL for a stream that cannot seek or a link that is not there,
    // and that becomes -1 for not known.
    double totalSeconds(int link) override {
        const double total = ov_time_total(&file_, link);
        return total == OV_EINVAL ? -1.0 : total;
    }
    int64_t totalFrames(int link) override { return ov_pcm_total(&file_, link); }

    // With PassOver, holes are decoded through; otherwise a hole comes out as kDecodeHole. Zero
    // and other negative codes pass unchanged, and pcm points into vorbisfile's buffers, which
    // stay valid only until its next call.
    long read(float**& pcm, int maxFrames, Holes holes) override {
        long n;
        do {
            n = ov_read_float(&file_, &pcm, maxFrames, nullptr);
        } while (n == OV_HOLE && holes == Holes::PassOver);
        return n == OV_HOLE ? kDecodeHole : n;
    }

    int timeSeek(double seconds) override { return ov_time_seek(&file_, seconds); }
    int pcmSeek(int64_t frame) override { return ov_pcm_seek(&file_, frame); }
    int64_t pcmTell() override { return ov_pcm_tell(&file_); }
    double timeTell() override { return ov_time_tell(&file_); }
    // Negative errors and vorbisfile's zero for no change since the last call both come out as 0.
    long instantBitrate() override {
        const long bits = ov_bitrate_instant(&file_);
        return bits > 0 ? bits : 0;
    }

private:
    DecoderIo io_;
    OggVorbis_File file_{};
    bool open_ = false;
};

}  // namespace

// On failure refusal gets the reason and the unique_ptr frees the decoder, with no ov_clear
// because open_ stayed false.
std::unique_ptr<Decoder> openVorbisDecoder(const DecoderIo& io, const unsigned char* initial, size_t initialBytes,
                                           std::string& refusal) {
    auto decoder = std::make_unique<VorbisDecoder>(io);
    const int result = decoder->open(initial, initialBytes);
    if (result != 0) {
        refusal = reasonOf(result);
        return nullptr;
    }
    return decoder;
}
