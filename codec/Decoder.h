// The decoder seam: one small interface through which playback, the title query, the info
// dialog and the ReplayGain scanner read an Ogg file or stream, whatever its codec. Each codec's
// library lives in one unit behind it (codec/VorbisDecoder.cpp over vorbisfile,
// codec/OpusDecoder.cpp over opusfile); nothing else calls either library. A decoder reads its
// bytes through a DecoderIo record, so that the same decoder reads files, memory images and
// HTTP streams.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

enum class Codec : uint8_t { Vorbis, Opus };

// "Vorbis" or "Opus", as titles and the info dialog show it.
const char* codecName(Codec codec);

// A chain link's comments, for either codec: the same four fields as libvorbis's and opusfile's
// own records, so that the decoders hand out their records without a copy. The texts belong to
// the decoder and live as long as it stays on the link (or the whole file, when it can seek).
struct CommentList {
    CommentList() = default;
    // The list over a record of either library (vorbis_comment, OpusTags), which share the
    // fields; it borrows the record's texts.
    template <class Record>
    CommentList(const Record& record)  // NOLINT: a view of the same record, so not explicit
        : user_comments(record.user_comments),
          comment_lengths(record.comment_lengths),
          comments(record.comments),
          vendor(record.vendor) {}

    char** user_comments = nullptr;
    int* comment_lengths = nullptr;
    int comments = 0;
    char* vendor = nullptr;
};

// What a chain link's headers say.
struct LinkInfo {
    Codec codec = Codec::Vorbis;
    uint32_t rate = 0;            // of the decoded samples: 48000 for every Opus link
    uint32_t channels = 0;
    uint32_t serial = 0;
    int32_t version = 0;
    int32_t nominalBitrate = 0;   // bit/s; 0 when the header names none (Opus never does)
    int32_t lowerBitrate = 0;
    int32_t upperBitrate = 0;
    // Opus only.
    uint32_t inputRate = 0;       // the rate the encoder was given; information only
    int32_t mappingFamily = 0;
    uint32_t preSkip = 0;         // frames at 48 kHz
    int32_t outputGainQ8 = 0;     // dB in Q7.8, applied by the decoder
};

// How a decoder reads its bytes. seek is null for a source that cannot seek; it answers 0 when
// done and -1 otherwise (origin 0 from the start, 1 from here, 2 from the end). tell answers -1
// when the position is not known.
struct DecoderIo {
    void* context = nullptr;
    uint32_t (*read)(void* context, void* destination, uint32_t count) = nullptr;
    int (*seek)(void* context, int64_t offset, int origin) = nullptr;
    int64_t (*tell)(void* context) = nullptr;
};

// What read does at a hole in the data (a page that is missing or damaged): playback passes over
// it, the ReplayGain scanner reports it, since a damaged file measures wrong.
enum class Holes { PassOver, Report };
// read's answer for a hole that is reported.
constexpr long kDecodeHole = -3;

class Decoder {
public:
    virtual ~Decoder() = default;

    virtual Codec codec() const = 0;
    virtual bool seekable() = 0;
    // Links the decoder knows: every link of a file that can seek, 1 for a stream.
    virtual int links() = 0;
    // The link being decoded. In a stream, which reads one link after the other, it counts up
    // with each new link, so a change of it is a change of link in either case.
    virtual int currentLink() = 0;
    // The headers of `link` (-1: the current one); false when there is no such link.
    virtual bool linkInfo(int link, LinkInfo& info) = 0;
    virtual CommentList comments(int link) = 0;
    // -1 (or any negative value) when not known, as for a stream.
    virtual double totalSeconds(int link) = 0;
    virtual int64_t totalFrames(int link) = 0;
    // Decodes the next block: its frames in `pcm`, one array per channel in the Vorbis order,
    // owned by the decoder until the next call. About maxFrames frames: Vorbis gives at most
    // that many, Opus the rest of a packet, which may be more. 0 at the end, negative on an
    // error.
    virtual long read(float**& pcm, int maxFrames, Holes holes) = 0;
    virtual int timeSeek(double seconds) = 0;
    virtual int pcmSeek(int64_t frame) = 0;
    // Goes on from `frame` of a file that was replaced under the decoder (its audio unchanged),
    // so that the output goes on as if nothing had happened: pcmSeek, unless the codec needs
    // more than that to decode as a decoder that never stopped would.
    virtual int resumeAt(int64_t frame) { return pcmSeek(frame); }
    virtual int64_t pcmTell() = 0;
    virtual double timeTell() = 0;
    // The bitrate of what was decoded since the last call, in bit/s; 0 when nothing new.
    virtual long instantBitrate() = 0;
    // How many links so far were passed over (a codec that is not played) or could not be read,
    // and the status line's words for the last of them.
    virtual int linkNotices() { return 0; }
    virtual std::string lastLinkNotice() { return {}; }
};

// Why openDecoder gave no decoder.
struct OpenRefusal {
    std::string reason;  // "not an Ogg Vorbis or Opus file", "FLAC is not played ...", ...
    // Neither an Opus stream nor another codec was found, and vorbisfile refused the bytes: they
    // are not Ogg Vorbis, whatever else they may be.
    bool notVorbis = false;
};

// Opens the decoder for what the bytes hold, or null with the reason in `refusal`. A stream that
// cannot seek, and a file whose links change codec, are read through the switching decoder,
// which plays every Vorbis and Opus link in order.
std::unique_ptr<Decoder> openDecoder(const DecoderIo& io, OpenRefusal& refusal);

// The units behind openDecoder: each opens its codec's library over the bytes `initial` already
// read from the start of the stream, then over io.
std::unique_ptr<Decoder> openVorbisDecoder(const DecoderIo& io, const unsigned char* initial, size_t initialBytes,
                                           std::string& refusal);
std::unique_ptr<Decoder> openOpusDecoder(const DecoderIo& io, const unsigned char* initial, size_t initialBytes,
                                         std::string& refusal);

// The decoder that switches between the two at a link that changes codec, passing over a link of
// any other codec. It reads forward only, as from a stream.
std::unique_ptr<Decoder> openLinkSwitchingDecoder(const DecoderIo& io, const unsigned char* initial,
                                                  size_t initialBytes, std::string& refusal);
// Reads io from its position to the end: true when a later link holds another codec than the
// first (or nothing either decoder reads), so that neither decoder opens the file whole.
bool linksChangeCodec(const DecoderIo& io);
