#include "oggedit/OggRewrite.h"

#include <ogg/ogg.h>

#include <cstring>
#include <memory>
#include <string>

namespace oggedit {

namespace {

// Reads start small, so that a small file costs little, and grow for a large one, where every
// read is a system call.
constexpr uint32_t kReadBlock = 16384;
constexpr uint32_t kLargeReadBlock = 262144;
constexpr uint64_t kLargeReadsFrom = 1u << 20;

// The comments of `record`, with their count, after what the writer holds; false when the header
// grows too large.
bool appendComments(CommentPacketWriter& writer, const vorbis_comment& record) {
    if (!writer.startComments()) return false;
    const int count = record.comments > 0 && record.user_comments ? record.comments : 0;
    for (int i = 0; i < count; ++i) {
        const char* text = record.user_comments[i] ? record.user_comments[i] : "";
        const size_t length = std::strlen(text);
        if (length > UINT32_MAX || !writer.startComment(static_cast<uint32_t>(length)) ||
            !writer.append(reinterpret_cast<const unsigned char*>(text), length)) {
            return false;
        }
    }
    return true;
}

// The comment header of `record` with the packet type, "vorbis" and the vendor string of the old
// header `old`. Problem::None with the bytes in `out`, or why not.
Problem buildCommentPacket(const ogg_packet& old, const vorbis_comment& record, std::vector<unsigned char>& out) {
    if (old.bytes < 11) return Problem::BadCommentHeader;
    const uint32_t vendorLength = readLe32(old.packet + 7);
    if (vendorLength > static_cast<uint64_t>(old.bytes) - 11) return Problem::BadCommentHeader;
    CommentPacketWriter writer(out, kMaxPacketBytes);
    if (!writer.append(old.packet, 11 + size_t{vendorLength}) || !appendComments(writer, record)) {
        return Problem::CommentsTooLarge;
    }
    return writer.finish() ? Problem::None : Problem::CommentsTooLarge;
}

struct SyncState {
    ogg_sync_state state;
    SyncState() { ogg_sync_init(&state); }
    ~SyncState() { ogg_sync_clear(&state); }
};

// One pass over a file: pages in, packets per link out to the copy (when there is one).
class Pass {
public:
    Pass(ByteReader& in, ByteWriter* out, const vorbis_comment* records, int recordCount)
        : in_(in), out_(out), records_(records), recordCount_(records ? recordCount : 0) {}

    Report run();

private:
    // 1 page, 0 end of input, -1 read failure.
    int nextPage(ogg_page& page);
    bool startLink(const ogg_page& page);
    bool endLink();
    bool takePackets();
    bool takePacket(ogg_packet& packet);
    bool flushOutput();
    Problem missingHeaders() const {
        return codec_ == LinkCodec::Opus ? Problem::MissingOpusHeaders : Problem::MissingHeaders;
    }
    bool fail(Problem problem) {
        if (report_.problem == Problem::None) {
            report_.problem = problem;
            report_.link = static_cast<uint32_t>(report_.links.size());
        }
        return false;
    }

    ByteReader& in_;
    ByteWriter* out_;
    const vorbis_comment* records_;
    int recordCount_;
    SyncState sync_;
    bool inputEnded_ = false;
    uint64_t bytesRead_ = 0;
    StreamState input_;
    StreamState output_;
    std::vector<uint32_t> serialsSeen_;
    uint64_t packetIndex_ = 0;
    LinkCodec codec_ = LinkCodec::Vorbis;  // of the link in hand, told by its first packet
    bool linkEnded_ = true;   // the current link's last page (end of stream) has been seen
    LinkRebaser rebaser_;
    std::vector<unsigned char> comment_;
    std::vector<ogg_packet> pagePackets_;  // the packets the latest input page completed
    Report report_;
};

int Pass::nextPage(ogg_page& page) {
    for (;;) {
        const int got = ogg_sync_pageout(&sync_.state, &page);
        if (got > 0) return 1;
        // A negative result means bytes were skipped on the way to the next page.
        if (got < 0) continue;
        if (inputEnded_) return 0;
        const uint32_t block = bytesRead_ < kLargeReadsFrom ? kReadBlock : kLargeReadBlock;
        char* buffer = ogg_sync_buffer(&sync_.state, block);
        if (!buffer) return -1;
        const int64_t n = in_.read(reinterpret_cast<uint8_t*>(buffer), block);
        if (n < 0) return -1;
        bytesRead_ += static_cast<uint64_t>(n);
        if (n == 0) inputEnded_ = true;
        ogg_sync_wrote(&sync_.state, static_cast<long>(n));
    }
}

bool Pass::startLink(const ogg_page& page) {
    const uint32_t serial = static_cast<uint32_t>(ogg_page_serialno(&page));
    // A link starts with its first page; a link that comes back, or a new one before the current
    // one ended, is a multiplexed file or a damaged one, and either would be mangled.
    for (uint32_t seen : serialsSeen_) {
        if (seen == serial) return fail(Problem::Interleaved);
    }
    if (!ogg_page_bos(&page)) return fail(report_.links.empty() ? Problem::MissingHeaders : Problem::Interleaved);
    serialsSeen_.push_back(serial);
    report_.links.push_back(LinkFacts{serial, 0, -1});
    input_.start(static_cast<int>(serial));
    if (out_) output_.start(static_cast<int>(serial));
    packetIndex_ = 0;
    codec_ = LinkCodec::Vorbis;
    linkEnded_ = false;
    if (out_ && !records_) rebaser_.startLink();
    return true;
}

bool Pass::endLink() {
    if (!input_.live) return true;
    // A link that ended before its first packet is missing the headers of whatever it was.
    if (packetIndex_ < headerPackets(codec_)) return fail(missingHeaders());
    // A link cut off (a recording torn by a crash, whose last page never came) still ends with a
    // page marked as its last, as every link must.
    if (out_ && !linkEnded_) output_.state.e_o_s = 1;
    const bool flushed = flushOutput();
    input_.stop();
    output_.stop();
    return flushed;
}

bool Pass::flushOutput() {
    if (!out_) return true;
    return flushPages(output_.state, *out_, pageFill(codec_)) || fail(Problem::WriteFailed);
}

bool Pass::takePacket(ogg_packet& packet) {
    LinkFacts& facts = report_.links.back();
    if (packetIndex_ == 0) {
        const std::optional<LinkCodec> codec = codecOfIdentification(packet);
        if (!codec) return fail(Problem::UnknownCodec);
        codec_ = *codec;
        if (!isLinkHeader(codec_, packet, 0)) return fail(codec_ == LinkCodec::Opus ? Problem::BadOpusHead : missingHeaders());
    } else if (packetIndex_ < headerPackets(codec_) && !isLinkHeader(codec_, packet, packetIndex_)) {
        return fail(missingHeaders());
    }
    const bool header = packetIndex_ < headerPackets(codec_);
    const size_t linkIndex = report_.links.size() - 1;
    if (out_ && !records_) rebaser_.apply(packet, packetIndex_);
    ogg_packet copy = packet;
    if (out_ && packetIndex_ == 1 && static_cast<int>(linkIndex) < recordCount_) {
        const Problem built = codec_ == LinkCodec::Opus
                                  ? buildOpusCommentPacket(packet.packet, static_cast<size_t>(packet.bytes),
                                                           records_[linkIndex], comment_)
                                  : buildCommentPacket(packet, records_[linkIndex], comment_);
        if (built != Problem::None) return fail(built);
        copy.packet = comment_.data();
        copy.bytes = static_cast<long>(comment_.size());
    }
    // The header pages of an Opus link have the position 0, also where the comment header
    // shared its page with audio.
    if (header && codec_ == LinkCodec::Opus) copy.granulepos = 0;
    if (copy.granulepos >= 0) facts.lastGranule = copy.granulepos;
    ++facts.packets;
    ++packetIndex_;
    if (packet.e_o_s) linkEnded_ = true;
    if (!out_) return true;
    if (ogg_stream_packetin(&output_.state, &copy) != 0) return fail(Problem::PacketTooLarge);
    // The identification header has a page to itself, and the headers end before any audio.
    if (packetIndex_ == 1 || packetIndex_ == headerPackets(codec_)) return flushOutput();
    return true;
}

bool Pass::takePackets() {
    // The packets of the input page before end their own page, as they did in the input, now
    // that it is known not to be the link's last (see endLink).
    if (!flushOutput()) return false;
    pagePackets_.clear();
    for (;;) {
        ogg_packet packet;
        const int got = ogg_stream_packetout(&input_.state, &packet);
        if (got == 0) break;
        // A gap in the data: the packet is lost; the next one follows.
        if (got < 0) continue;
        pagePackets_.push_back(packet);
    }
    // The audio packets of an Opus page each get the position they end at, so that the copy may
    // end a page after any of them and still say where it is.
    const std::optional<LinkCodec> codec =
        packetIndex_ == 0 && !pagePackets_.empty() ? codecOfIdentification(pagePackets_[0]) : codec_;
    if (codec == LinkCodec::Opus) countOpusGranulesBack(pagePackets_, packetIndex_);
    for (ogg_packet& packet : pagePackets_) {
        if (!takePacket(packet)) return false;
    }
    // A packet continued over many pages collects in the input state; past the cap it is refused
    // rather than held.
    if (input_.state.body_fill - input_.state.body_returned > static_cast<long>(kMaxPacketBytes)) {
        return fail(Problem::PacketTooLarge);
    }
    // The output page will end where the input page ended, with the same granule position: when
    // the next page comes, or at the end of the link.
    return true;
}

Report Pass::run() {
    ogg_page page;
    for (;;) {
        const int got = nextPage(page);
        if (got < 0) {
            fail(Problem::ReadFailed);
            break;
        }
        if (got == 0) {
            endLink();
            break;
        }
        const uint32_t serial = static_cast<uint32_t>(ogg_page_serialno(&page));
        if (!input_.live || serial != report_.links.back().serial) {
            // A second stream that begins while the first is still in its headers: the first
            // pages of a multiplexed file.
            if (input_.live && !linkEnded_ && packetIndex_ < headerPackets(codec_) && ogg_page_bos(&page)) {
                fail(Problem::Interleaved);
                break;
            }
            if (!endLink() || !startLink(page)) break;
        }
        if (ogg_stream_pagein(&input_.state, &page) != 0) continue;
        if (!takePackets()) break;
    }
    if (report_.problem == Problem::None && report_.links.empty()) report_.problem = Problem::NoStream;
    return std::move(report_);
}

}  // namespace

namespace {

// Before the first audio packet of a stream that starts at zero, each packet can have added at
// most this many samples (the longest Vorbis block); the bound for a link whose headers cannot be
// read for its block sizes.
constexpr int64_t kMaxSamplesPerPacket = 4096;
// The same for an Opus packet that does not say how long it is: 120 ms at 48 kHz.
constexpr int64_t kMaxOpusSamplesPerPacket = 5760;

}  // namespace

// The three headers of a link, read by libvorbis for the block size of each audio packet: what a
// decoder makes of the packets decides the positions of a rebased link.
struct LinkRebaser::BlockSizes {
    vorbis_info info;
    vorbis_comment comment;
    int headersRead = 0;
    bool usable = false;
    BlockSizes() {
        vorbis_info_init(&info);
        vorbis_comment_init(&comment);
    }
    ~BlockSizes() {
        vorbis_comment_clear(&comment);
        vorbis_info_clear(&info);
    }
    BlockSizes(const BlockSizes&) = delete;
    BlockSizes& operator=(const BlockSizes&) = delete;
    void header(ogg_packet& packet) {
        if (headersRead < 0) return;
        if (vorbis_synthesis_headerin(&info, &comment, &packet) != 0) {
            headersRead = -1;
            return;
        }
        usable = ++headersRead == 3;
    }
};

// The two headers of an Opus link: its identification header's facts and its comments.
struct LinkRebaser::OpusHeaders {
    OpusHeadFacts head;
    vorbis_comment comment;
    int headersRead = 0;
    bool usable = false;
    OpusHeaders() { vorbis_comment_init(&comment); }
    ~OpusHeaders() { vorbis_comment_clear(&comment); }
    OpusHeaders(const OpusHeaders&) = delete;
    OpusHeaders& operator=(const OpusHeaders&) = delete;
    void header(const ogg_packet& packet) {
        if (headersRead < 0) return;
        const auto* bytes = packet.packet;
        const size_t size = packet.bytes > 0 ? static_cast<size_t>(packet.bytes) : 0;
        OpusTagsView tags;
        if (headersRead == 0 ? !readOpusHead(bytes, size, head) : readOpusTags(bytes, size, tags) != Problem::None) {
            headersRead = -1;
            return;
        }
        for (const auto& [text, length] : tags.comments) {
            // vorbis_comment holds texts that end with a zero: a comment cut at an inner zero
            // still names what it can.
            vorbis_comment_add(&comment, std::string(reinterpret_cast<const char*>(text), length).c_str());
        }
        usable = ++headersRead == 2;
    }
};

LinkRebaser::LinkRebaser() = default;
LinkRebaser::~LinkRebaser() = default;

void LinkRebaser::startLink() {
    codec_.reset();
    granuleBase_ = 0;
    baseKnown_ = false;
    blockSizes_.reset();
    opusHeaders_.reset();
    previousBlock_ = 0;
    samplesSoFar_ = 0;
    countable_ = true;
}

const vorbis_info* LinkRebaser::headerInfo() const {
    return blockSizes_ && blockSizes_->usable ? &blockSizes_->info : nullptr;
}

const OpusHeadFacts* LinkRebaser::opusHead() const {
    return opusHeaders_ && opusHeaders_->usable ? &opusHeaders_->head : nullptr;
}

const vorbis_comment* LinkRebaser::headerComments() const {
    if (opusHeaders_) return opusHeaders_->usable ? &opusHeaders_->comment : nullptr;
    return blockSizes_ && blockSizes_->usable ? &blockSizes_->comment : nullptr;
}

void LinkRebaser::apply(ogg_packet& packet, uint64_t packetIndex) {
    if (!baseKnown_) {
        if (packetIndex == 0) {
            codec_ = codecOfIdentification(packet);
            // A link of neither codec is counted as Vorbis would be, with headers never usable.
            if (codec_ == LinkCodec::Opus) {
                opusHeaders_.reset(new OpusHeaders());
            } else {
                blockSizes_.reset(new BlockSizes());
            }
        }
        const bool opus = codec_ == LinkCodec::Opus;
        const uint64_t headers = headerPackets(opus ? LinkCodec::Opus : LinkCodec::Vorbis);
        if (packetIndex < headers) {
            if (opusHeaders_) opusHeaders_->header(packet);
            if (blockSizes_) blockSizes_->header(packet);
            return;
        }
        if (opus) {
            // Every Opus packet says how long it is.
            const int samples = opusPacketSamples(packet.packet, packet.bytes > 0 ? static_cast<size_t>(packet.bytes) : 0);
            if (samples < 0) countable_ = false;
            samplesSoFar_ += samples > 0 ? samples : 0;
        } else if (blockSizes_ && blockSizes_->usable) {
            // Each audio packet after the first adds a quarter of its own block and a quarter of
            // the one before: what a decoder outputs for it.
            const long block = vorbis_packet_blocksize(&blockSizes_->info, &packet);
            if (block > 0) {
                if (previousBlock_ > 0) samplesSoFar_ += previousBlock_ / 4 + block / 4;
                previousBlock_ = block;
            }
        } else {
            countable_ = false;
        }
        if (packet.granulepos < 0) return;
        baseKnown_ = true;
        if (countable_) {
            // A link that starts at zero ends its first audio page at no more samples than its
            // packets decode to. One that ends it later was cut from a longer stream: it is
            // moved back so that the page ends exactly there, as a decoder counts it.
            if (packet.granulepos > samplesSoFar_) granuleBase_ = packet.granulepos - samplesSoFar_;
        } else {
            const int64_t audioPackets = static_cast<int64_t>(packetIndex - headers + 1);
            const int64_t reachable = audioPackets * (opus ? kMaxOpusSamplesPerPacket : kMaxSamplesPerPacket);
            if (packet.granulepos > reachable) granuleBase_ = packet.granulepos;
        }
        blockSizes_.reset();
        opusHeaders_.reset();
    }
    if (packet.granulepos >= granuleBase_) {
        packet.granulepos -= granuleBase_;
    } else if (packet.granulepos > 0) {
        packet.granulepos = 0;
    }
}

uint32_t readLe32(const unsigned char* p) {
    return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

CommentPacketWriter::CommentPacketWriter(std::vector<unsigned char>& out, uint64_t cap) : out_(out), cap_(cap) {
    out_.clear();
}

bool CommentPacketWriter::grow(size_t count) {
    return cap_ >= out_.size() && count <= cap_ - out_.size();
}

bool CommentPacketWriter::append(const unsigned char* bytes, size_t count) {
    if (!grow(count)) return false;
    out_.insert(out_.end(), bytes, bytes + count);
    return true;
}

bool CommentPacketWriter::startComments() {
    countAt_ = out_.size();
    static const unsigned char kNoCount[4] = {};
    return append(kNoCount, 4);
}

bool CommentPacketWriter::startComment(uint32_t length) {
    if (count_ == UINT32_MAX) return false;
    ++count_;
    const unsigned char bytes[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                    static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    return append(bytes, 4);
}

bool CommentPacketWriter::finish(CommentEnd end) {
    if (countAt_ + 4 > out_.size()) return false;
    for (int i = 0; i < 4; ++i) out_[countAt_ + i] = static_cast<unsigned char>(count_ >> (8 * i));
    if (end == CommentEnd::Nothing) return true;
    static const unsigned char kFramingBit = 1;
    return append(&kFramingBit, 1);
}

bool isOpusTags(const unsigned char* packet, size_t size) {
    return size >= 8 && std::memcmp(packet, "OpusTags", 8) == 0;
}

Problem readOpusTags(const unsigned char* packet, size_t size, OpusTagsView& view) {
    view = OpusTagsView();
    if (!isOpusTags(packet, size) || size < 16) return Problem::BadCommentHeader;
    size_t at = 8;
    view.vendorLength = readLe32(packet + at);
    at += 4;
    if (view.vendorLength > size - at) return Problem::BadCommentHeader;
    view.vendor = packet + at;
    at += view.vendorLength;
    if (size - at < 4) return Problem::BadCommentHeader;
    const uint32_t count = readLe32(packet + at);
    at += 4;
    // Each comment takes at least its four bytes of length: a count beyond that is a lie, and
    // nothing is reserved for it.
    if (count > (size - at) / 4) return Problem::BadCommentHeader;
    view.comments.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (size - at < 4) return Problem::BadCommentHeader;
        const uint32_t length = readLe32(packet + at);
        at += 4;
        if (length > size - at) return Problem::BadCommentHeader;
        view.comments.emplace_back(packet + at, length);
        at += length;
    }
    view.tail = packet + at;
    view.tailLength = size - at;
    return Problem::None;
}

Problem buildOpusCommentPacket(const unsigned char* old, size_t oldSize, const vorbis_comment& record,
                               std::vector<unsigned char>& out) {
    OpusTagsView view;
    const Problem read = readOpusTags(old, oldSize, view);
    if (read != Problem::None) return read;
    CommentPacketWriter writer(out, kMaxPacketBytes);
    if (!writer.append(old, 12 + size_t{view.vendorLength}) || !appendComments(writer, record)) {
        return Problem::CommentsTooLarge;
    }
    if (!writer.finish(CommentEnd::Nothing)) return Problem::CommentsTooLarge;
    if (view.keepsTail() && !writer.append(view.tail, view.tailLength)) return Problem::CommentsTooLarge;
    return Problem::None;
}

void StreamState::start(int serial) {
    stop();
    ogg_stream_init(&state, serial);
    live = true;
}

void StreamState::stop() {
    if (live) ogg_stream_clear(&state);
    live = false;
}

int pageFill(LinkCodec codec) {
    // libogg's ogg_stream_flush fills 4096 bytes; 255 lacing values hold at most 255 * 255.
    return codec == LinkCodec::Opus ? 255 * 255 : 4096;
}

bool flushPages(ogg_stream_state& state, ByteWriter& out, int fill) {
    ogg_page page;
    while (ogg_stream_flush_fill(&state, &page, fill) != 0) {
        if (!out.write(page.header, static_cast<uint32_t>(page.header_len)) ||
            !out.write(page.body, static_cast<uint32_t>(page.body_len))) {
            return false;
        }
    }
    return true;
}

bool isVorbisHeader(const ogg_packet& packet, unsigned char type) {
    return packet.bytes >= 7 && packet.packet[0] == type && std::memcmp(packet.packet + 1, "vorbis", 6) == 0;
}

void countOpusGranulesBack(std::vector<ogg_packet>& packets, uint64_t firstIndex) {
    const uint64_t headers = headerPackets(LinkCodec::Opus);
    const size_t firstAudio = firstIndex >= headers ? 0 : static_cast<size_t>(headers - firstIndex);
    if (packets.size() <= firstAudio || packets.back().granulepos < 0) return;
    int64_t position = packets.back().granulepos;
    for (size_t i = packets.size() - 1; i > firstAudio; --i) {
        const ogg_packet& later = packets[i];
        const int samples = opusPacketSamples(later.packet, later.bytes > 0 ? static_cast<size_t>(later.bytes) : 0);
        if (samples < 0 || position - samples <= 0) return;
        position -= samples;
        packets[i - 1].granulepos = position;
    }
}

std::optional<LinkCodec> codecOfIdentification(const ogg_packet& packet) {
    if (isVorbisHeader(packet, 1)) return LinkCodec::Vorbis;
    if (packet.bytes >= 8 && std::memcmp(packet.packet, "OpusHead", 8) == 0) return LinkCodec::Opus;
    return std::nullopt;
}

uint64_t headerPackets(LinkCodec codec) {
    return codec == LinkCodec::Opus ? 2 : 3;
}

bool isLinkHeader(LinkCodec codec, const ogg_packet& packet, uint64_t index) {
    const size_t size = packet.bytes > 0 ? static_cast<size_t>(packet.bytes) : 0;
    if (codec == LinkCodec::Opus) {
        OpusHeadFacts head;
        return index == 0 ? readOpusHead(packet.packet, size, head) : index == 1 && isOpusTags(packet.packet, size);
    }
    static constexpr unsigned char kVorbisTypes[3] = {1, 3, 5};
    return index < 3 && isVorbisHeader(packet, kVorbisTypes[index]);
}

bool readOpusHead(const unsigned char* packet, size_t size, OpusHeadFacts& facts) {
    // "OpusHead", version, channels, pre-skip, input rate, output gain, mapping family.
    if (size < 19 || std::memcmp(packet, "OpusHead", 8) != 0) return false;
    facts.version = packet[8];
    facts.channels = packet[9];
    facts.preSkip = packet[10] | (uint32_t{packet[11]} << 8);
    facts.inputRate = readLe32(packet + 12);
    // Versions below 16 are read as version 1; a larger one is a format this code cannot know.
    return facts.version < 16 && facts.channels > 0;
}

int opusPacketSamples(const unsigned char* packet, size_t size) {
    if (size == 0) return -1;
    const unsigned toc = packet[0];
    const unsigned config = toc >> 3;
    // The frame length in samples at 48 kHz: SILK-only configurations 0-11 (10, 20, 40, 60 ms),
    // hybrid 12-15 (10, 20 ms), CELT-only 16-31 (2.5, 5, 10, 20 ms).
    int frame;
    if (config < 12) {
        static constexpr int kSilk[4] = {480, 960, 1920, 2880};
        frame = kSilk[config & 3];
    } else if (config < 16) {
        frame = (config & 1) ? 960 : 480;
    } else {
        frame = 120 << (config & 3);
    }
    int frames;
    switch (toc & 3) {
    case 0:
        frames = 1;
        break;
    case 1:
    case 2:
        frames = 2;
        break;
    default:
        if (size < 2) return -1;
        frames = packet[1] & 0x3f;
        if (frames == 0) return -1;
        break;
    }
    const int samples = frames * frame;
    // No packet may hold more than 120 ms.
    return samples > 5760 ? -1 : samples;
}

const char* describe(Problem problem) {
    switch (problem) {
    case Problem::None:
        return "no problem";
    case Problem::ReadFailed:
        return "the file could not be read";
    case Problem::WriteFailed:
        return "the new file could not be written";
    case Problem::NoStream:
        return "the file holds no Ogg stream";
    case Problem::UnknownCodec:
        return "a logical stream of the file is neither Vorbis nor Opus";
    case Problem::MissingHeaders:
        return "a logical stream of the file lacks its Vorbis headers";
    case Problem::MissingOpusHeaders:
        return "a logical stream of the file lacks its Opus headers";
    case Problem::BadOpusHead:
        return "a logical stream of the file has an Opus header that is damaged or of a version this program does not read";
    case Problem::Interleaved:
        return "the file's logical streams are interleaved";
    case Problem::BadCommentHeader:
        return "a comment header of the file is damaged";
    case Problem::PacketTooLarge:
        return "a packet of the file is too large";
    case Problem::CommentsTooLarge:
        return "the comments are too large";
    }
    return "unknown problem";
}

Report rewrite(ByteReader& in, ByteWriter& out, const vorbis_comment* records, int recordCount) {
    return Pass(in, &out, records, recordCount).run();
}

Report inspect(ByteReader& in) {
    return Pass(in, nullptr, nullptr, 0).run();
}

}  // namespace oggedit
