// The page and packet side of rewriting an Ogg Vorbis or Ogg Opus file, free of files and of
// Windows: it reads pages from a byte reader, takes every logical stream (chain link) apart into
// packets with libogg, replaces the comment header of each link or rebases its granule positions,
// and writes new pages to a byte writer. Each link is copied by the rules of its own codec, so a
// chain may mix the two. It also reads a finished copy back and tells what it holds,
// so that a copy is checked before it replaces anything.
//
// Everything read is untrusted: a damaged or hostile file is copied as far as it is sound or
// refused with a reason, and nothing reads past a packet or grows without bound.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <vorbis/codec.h>

namespace oggedit {

class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Up to `room` bytes into `into`: the count, 0 at the end, -1 when reading failed.
    virtual int64_t read(uint8_t* into, uint32_t room) = 0;
};

class ByteWriter {
public:
    virtual ~ByteWriter() = default;
    // All `count` bytes, or false.
    virtual bool write(const uint8_t* bytes, uint32_t count) = 0;
};

// What a copy must keep of every link: the check after a rewrite compares these.
struct LinkFacts {
    uint32_t serial = 0;
    uint64_t packets = 0;        // complete packets, the headers included
    int64_t lastGranule = -1;    // the granule position of the link's last page that has one
    bool operator==(const LinkFacts&) const = default;
};

enum class Problem {
    None,
    ReadFailed,         // the reader failed
    WriteFailed,        // the writer failed
    NoStream,           // not one Ogg page
    UnknownCodec,       // a link whose first packet is neither a Vorbis nor an Opus identification header
    MissingHeaders,     // a Vorbis link that ends before its three headers, or with a header of the wrong kind
    MissingOpusHeaders, // an Opus link that ends before its two headers, or with a header of the wrong kind
    BadOpusHead,        // an Opus identification header of a version this code does not know, or damaged
    Interleaved,        // pages of several logical streams mixed (multiplexed), or a link that returns
    BadCommentHeader,   // a comment header too short for its vendor string (only when replacing it)
    PacketTooLarge,     // a packet beyond kMaxPacketBytes
    CommentsTooLarge,   // a new comment header beyond kMaxPacketBytes
};

// A short text for the problem, for messages.
const char* describe(Problem problem);

struct Report {
    Problem problem = Problem::None;
    uint32_t link = 0;             // 1-based link the problem belongs to, 0 when none
    std::vector<LinkFacts> links;  // of the copy that was written, or of the file that was read
    bool ok() const { return problem == Problem::None && !links.empty(); }
};

// The largest packet taken through: a comment header with pictures may be several megabytes,
// an audio packet a few kilobytes.
constexpr uint32_t kMaxPacketBytes = 64u << 20;

// Whether the packet is a Vorbis header of the given type (1 identification, 3 comment, 5 setup).
bool isVorbisHeader(const ogg_packet& packet, unsigned char type);

// The codecs whose links the page layer copies.
enum class LinkCodec { Vorbis, Opus };

// The codec whose identification header the packet (a link's first) claims to be, if either.
std::optional<LinkCodec> codecOfIdentification(const ogg_packet& packet);
// How many header packets begin a link of the codec: three for Vorbis, two for Opus.
uint64_t headerPackets(LinkCodec codec);
// Whether packet `index` of a link (counted from 0, below headerPackets) is the header that
// belongs there. An Opus identification header must also be of a version this code reads.
bool isLinkHeader(LinkCodec codec, const ogg_packet& packet, uint64_t index);

// What the page layer needs of an Opus identification header ("OpusHead").
struct OpusHeadFacts {
    unsigned version = 0;
    unsigned channels = 0;
    uint32_t preSkip = 0;    // samples at 48 kHz that a decoder drops at the start
    uint32_t inputRate = 0;  // the rate of the encoder's input, for information
};
// False when the packet is not an identification header of a version this code reads (RFC 7845:
// any version below 16), or is too short for one.
bool readOpusHead(const unsigned char* packet, size_t size, OpusHeadFacts& facts);
// The samples at 48 kHz that a decoder outputs for one Opus audio packet, told by its table of
// contents (RFC 6716); -1 when the packet cannot be one (empty, cut short, or longer than 120 ms).
int opusPacketSamples(const unsigned char* packet, size_t size);

// The little-endian 32-bit number at `p`, as Vorbis headers store their lengths and counts.
uint32_t readLe32(const unsigned char* p);

// An Opus comment header ("OpusTags") taken apart, its parts pointing into the packet: the
// vendor string, the comments, and what follows them. The layout is the Vorbis comment header's
// without the packet type and the framing bit; RFC 7845 lets data follow the comments, which is
// kept byte for byte when its first byte has its lowest bit set and is padding otherwise.
struct OpusTagsView {
    const unsigned char* vendor = nullptr;
    uint32_t vendorLength = 0;
    std::vector<std::pair<const unsigned char*, uint32_t>> comments;
    const unsigned char* tail = nullptr;  // the bytes after the comments
    size_t tailLength = 0;
    // Whether the bytes after the comments are data to keep rather than padding.
    bool keepsTail() const { return tailLength > 0 && (tail[0] & 1) != 0; }
};

// Whether the packet begins as an Opus comment header does.
bool isOpusTags(const unsigned char* packet, size_t size);
// Takes an Opus comment header apart; Problem::BadCommentHeader when a length or the count of
// comments reaches past the packet (nothing is read beyond it).
Problem readOpusTags(const unsigned char* packet, size_t size, OpusTagsView& view);
// The Opus comment header with the vendor string of `old`, the comments of `record` and the data
// after the old header's comments when it is kept (padding is dropped). Problem::None with the
// bytes in `out`, or why not.
Problem buildOpusCommentPacket(const unsigned char* old, size_t oldSize, const vorbis_comment& record,
                               std::vector<unsigned char>& out);

// How a comment header ends after its comments: Vorbis's with a framing bit, Opus's without.
enum class CommentEnd { FramingBit, Nothing };

// Builds a comment header in `out`, in the order the header holds its parts: the packet type,
// "vorbis" and the vendor string as raw bytes, then the comments one by one, each announced with
// its length and its text appended in any pieces. The count of comments goes in front of them
// and the framing bit after them when the header is finished. Every call returns false once the
// header would grow beyond `cap` bytes, and the header is then unusable.
class CommentPacketWriter {
public:
    CommentPacketWriter(std::vector<unsigned char>& out, uint64_t cap);
    bool append(const unsigned char* bytes, size_t count);
    // Ends the part before the comments: the place of their count.
    bool startComments();
    bool startComment(uint32_t length);
    bool finish(CommentEnd end = CommentEnd::FramingBit);
    uint32_t comments() const { return count_; }

private:
    bool grow(size_t count);
    std::vector<unsigned char>& out_;
    uint64_t cap_;
    size_t countAt_ = 0;
    uint32_t count_ = 0;
};

// An ogg_stream_state that is set up by start and cleared when it goes.
struct StreamState {
    ogg_stream_state state;
    bool live = false;
    StreamState() = default;
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;
    void start(int serial);
    void stop();
    ~StreamState() { stop(); }
};

// How many bytes of packets a page written from packets takes before libogg ends it at the next
// packet boundary (once four packets end on it; 255 lacing values end a page in any case). A
// Vorbis link keeps libogg's own 4096, with which its pages were always written. An Opus link's
// pages are not cut that way: the packets that an input page completed go on one page again, so
// that the page keeps the input page's granule position. (Only the last packet of an input page
// carries the position: a page that libogg ended after an earlier one would end packets with the
// position -1, which only a page that ends no packet may have. Opus encoders write pages far
// larger than 4096 bytes, up to a second of audio.)
int pageFill(LinkCodec codec);

// Writes every page the stream state holds, the last one ending with its last packet, each
// filled up to `fill` bytes as pageFill says. False when the writer failed.
bool flushPages(ogg_stream_state& state, ByteWriter& out, int fill = 4096);

// Gives each of the Opus audio packets that one page completed (libogg gives the page's granule
// position to the last of them and -1 to the others) a position of its own, counted back from
// the page's by the packets' lengths, so that any of them can end a page when they are laid out
// anew. `firstIndex` is the first packet's place in its link: the headers among them are left
// alone. A packet whose length cannot be told, and those before it, keep -1, as does a position
// that would not be above 0.
void countOpusGranulesBack(std::vector<ogg_packet>& packets, uint64_t firstIndex);

// Moves the granule positions of one link back to zero when the link was cut from a longer stream
// (a recording that joined a radio stream in the middle): the first audio page that has a
// position decides. If that page ends later than its packets decode to, every position of the
// link drops by the difference, so that the page ends exactly where a decoder counts it; a link
// that starts at zero keeps its positions. Positions below the base (a damaged link) become 0.
// For Opus a decoder counts every sample of every packet, the pre-skip included (RFC 7845), so
// a rebased link starts with its pre-skip as a link encoded from the start does.
class LinkRebaser {
public:
    LinkRebaser();
    ~LinkRebaser();
    LinkRebaser(const LinkRebaser&) = delete;
    LinkRebaser& operator=(const LinkRebaser&) = delete;

    void startLink();
    // `packetIndex` counts the link's packets from 0 (the identification header). The headers
    // are read for the link's codec and how long its packets are, and never decide.
    void apply(ogg_packet& packet, uint64_t packetIndex);

    // The link's codec, told by its first packet; none before it, or when it is neither.
    std::optional<LinkCodec> codec() const { return codec_; }
    // The link's headers as they were read: from its last header until the first audio position
    // decides the base, and null when the headers could not be read. headerInfo is a Vorbis
    // link's (as libvorbis read it), opusHead an Opus link's; the comments are either's.
    const vorbis_info* headerInfo() const;
    const OpusHeadFacts* opusHead() const;
    const vorbis_comment* headerComments() const;
    // Whether the first audio position has been seen, and whether it showed the link to be cut
    // from a longer stream (its positions do not start at zero).
    bool decided() const { return baseKnown_; }
    bool cutFromLonger() const { return baseKnown_ && granuleBase_ > 0; }

private:
    struct BlockSizes;
    struct OpusHeaders;
    std::optional<LinkCodec> codec_;
    int64_t granuleBase_ = 0;
    bool baseKnown_ = false;
    // Until the base is known: what the link's audio packets so far decode to.
    std::unique_ptr<BlockSizes> blockSizes_;
    std::unique_ptr<OpusHeaders> opusHeaders_;
    long previousBlock_ = 0;
    int64_t samplesSoFar_ = 0;
    // Whether every audio packet so far said how long it decodes.
    bool countable_ = true;
};

// Copies the Ogg Vorbis or Opus stream of `in` to `out`. With `records` (one vorbis_comment per
// link in file order, `recordCount` of them; only user_comments and comments are read) each of
// the first recordCount links gets a new comment header in its codec's form that keeps its vendor
// string (and, for Opus, the data after the comments that is not padding); later links keep
// theirs. Without records (null) the copy fixes seeking information instead: a link whose first
// audio granule position is beyond what a stream starting at zero could have reached has all of
// its positions rebased so that it starts at zero.
//
// Pages are rebuilt from packets: the packets are copied unchanged (except a replaced comment
// header), the identification header gets a page of its own, the last header ends its page, and
// every other page ends where the page of the input that completed its last packet ended, so
// that every page keeps the granule position it had (a Vorbis input page of more than 4096 bytes
// is written as libogg cuts it: see pageFill). An Opus link whose comment header shares a
// page with audio (which RFC 7845 forbids) is mended so: its audio moves to a page of its own,
// and its header pages get the granule position 0 the RFC asks for. A link that was cut off
// before its last page (a recording torn by a crash) gets its last whole page marked as the end
// of its stream.
Report rewrite(ByteReader& in, ByteWriter& out, const vorbis_comment* records, int recordCount);

// Reads a whole file as rewrite would and reports its links, checking that every link starts
// with its codec's headers.
Report inspect(ByteReader& in);

}  // namespace oggedit
