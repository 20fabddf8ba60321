#include "oggedit/HeaderSkim.h"

#include <ogg/ogg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "oggedit/OggRewrite.h"
#include "picture/PictureBlock.h"

namespace oggedit {

namespace {

constexpr uint32_t kPageHeaderBytes = 27;
constexpr uint32_t kMaxPageBytes = kPageHeaderBytes + 255 + 255 * 255;
// The first read covers the identification page and the start of the next page, which is all
// that a file with a small comment header needs: its pages' lacing tells the header's size.
constexpr uint32_t kFirstRead = 4096;
// The most one read takes: enough for one whole page from where it starts.
constexpr uint32_t kWindowBytes = 72u << 10;
static_assert(kWindowBytes >= kMaxPageBytes);
// The least a later read takes. Later reads take twice the largest page met so far (a page and
// the next one of its size), so that a header on small pages is read a few pages at a time rather
// than a whole window at each place visited, which would copy many times the bytes needed.
constexpr uint32_t kLeastLaterRead = 16u << 10;
// Each probe of a jump either lands or narrows the range at least as much as halving it every
// other time, so that even a range of 4 GB needs fewer than this.
constexpr int kMaxProbes = 96;

// The bytes of the file, read through one window: what is asked for is served from the last read
// when it lies in it, and otherwise read anew from where it starts.
class Window {
public:
    Window(RandomReader& reader, uint64_t size) : reader_(reader), size_(size) {}

    // `count` bytes (at most kWindowBytes) at `offset`; null when they are not in the input (or
    // not all of them could be read) or reading failed.
    const uint8_t* at(uint64_t offset, uint32_t count) {
        uint32_t available = 0;
        return from(offset, count, available);
    }

    // The bytes from `offset` on that one read holds, at least `count` of them; null when the
    // input holds fewer or reading failed.
    const uint8_t* from(uint64_t offset, uint32_t count, uint32_t& available) {
        const uint8_t* bytes = holding(offset, count, available);
        return bytes && available >= count ? bytes : nullptr;
    }

    bool failed() const { return failed_; }
    uint64_t size() const { return size_; }

    // A page of `pageBytes` was met: later reads take at least twice that (see kLeastLaterRead).
    void fitReadsTo(uint32_t pageBytes) {
        laterRead_ = std::max(laterRead_, std::clamp(2 * pageBytes, kLeastLaterRead, kWindowBytes));
    }

private:
    const uint8_t* holding(uint64_t offset, uint32_t count, uint32_t& available) {
        available = 0;
        if (count > kWindowBytes || offset > size_ || count > size_ - offset) return nullptr;
        if (offset < start_ || offset - start_ + count > filled_) {
            const uint32_t read = firstRead_ ? kFirstRead : laterRead_ > 0 ? laterRead_ : kWindowBytes;
            if (failed_ || !load(offset, std::max(count, read))) return nullptr;
        }
        available = static_cast<uint32_t>(filled_ - (offset - start_));
        return bytes_.get() + (offset - start_);
    }

    bool load(uint64_t offset, uint32_t want) {
        firstRead_ = false;
        want = static_cast<uint32_t>(std::min<uint64_t>(want, size_ - offset));
        // A file that the first read settles never needs the whole window.
        if (want > capacity_) {
            capacity_ = want > kFirstRead ? kWindowBytes : kFirstRead;
            bytes_.reset(new uint8_t[capacity_]);
        }
        start_ = offset;
        filled_ = 0;
        while (filled_ < want) {
            const int64_t got = reader_.readAt(offset + filled_, bytes_.get() + filled_, want - filled_);
            if (got < 0 || got > want - filled_) {
                failed_ = true;
                filled_ = 0;
                return false;
            }
            // The file ended early (it shrank meanwhile): what was read stands.
            if (got == 0) break;
            filled_ += static_cast<uint32_t>(got);
        }
        return filled_ > 0;
    }

    RandomReader& reader_;
    uint64_t size_;
    std::unique_ptr<uint8_t[]> bytes_;
    uint32_t capacity_ = 0;
    uint64_t start_ = 0;
    uint32_t filled_ = 0;
    uint32_t laterRead_ = 0;  // none met yet
    bool firstRead_ = true;
    bool failed_ = false;
};

// One page's header as the file has it.
struct Page {
    uint64_t offset = 0;
    uint8_t flags = 0;
    uint32_t serial = 0;
    uint32_t sequence = 0;
    uint32_t segments = 0;
    uint8_t lacing[255] = {};
    uint32_t bodyBytes = 0;

    uint32_t headerBytes() const { return kPageHeaderBytes + segments; }
    uint64_t bodyOffset() const { return offset + headerBytes(); }
    uint64_t end() const { return bodyOffset() + bodyBytes; }
    bool continued() const { return (flags & 1) != 0; }
    bool firstOrLast() const { return (flags & 6) != 0; }
};

// Where the packet that a page's body starts with ends on that page.
struct PacketOnPage {
    uint32_t bytes = 0;      // of the body, from its start
    bool ends = false;       // the packet ends on this page (else it continues on the next)
    uint32_t segment = 0;    // the lacing value that ends it, when it ends
};

PacketOnPage firstPacketOn(const Page& page, uint32_t fromSegment = 0) {
    PacketOnPage packet;
    for (uint32_t i = fromSegment; i < page.segments; ++i) {
        packet.bytes += page.lacing[i];
        if (page.lacing[i] < 255) {
            packet.ends = true;
            packet.segment = i;
            break;
        }
    }
    return packet;
}

// The header of a page at `offset`; false when none starts there or it reaches past the input.
bool readPageHeader(Window& window, uint64_t offset, Page& page) {
    const uint8_t* header = window.at(offset, kPageHeaderBytes);
    if (!header || std::memcmp(header, "OggS", 4) != 0 || header[4] != 0 || (header[5] & ~7) != 0) return false;
    const uint32_t segments = header[26];
    header = window.at(offset, kPageHeaderBytes + segments);
    if (!header) return false;
    page.offset = offset;
    page.flags = header[5];
    page.serial = readLe32(header + 14);
    page.sequence = readLe32(header + 18);
    page.segments = segments;
    std::memcpy(page.lacing, header + kPageHeaderBytes, segments);
    page.bodyBytes = 0;
    for (uint32_t i = 0; i < segments; ++i) page.bodyBytes += page.lacing[i];
    window.fitReadsTo(page.headerBytes() + page.bodyBytes);
    return page.end() <= window.size();
}

// Whether the page's checksum matches its bytes.
bool checksumMatches(Window& window, const Page& page) {
    const uint8_t* bytes = window.at(page.offset, page.headerBytes() + page.bodyBytes);
    if (!bytes) return false;
    unsigned char header[kPageHeaderBytes + 255];
    std::memcpy(header, bytes, page.headerBytes());
    // libogg computes the checksum into the header it is given and reads the body only.
    ogg_page copy{header, static_cast<long>(page.headerBytes()), const_cast<unsigned char*>(bytes + page.headerBytes()),
                  static_cast<long>(page.bodyBytes)};
    ogg_page_checksum_set(&copy);
    return std::memcmp(header + 22, bytes + 22, 4) == 0;
}

// Whether a comment is a picture, from its first bytes: the longest name compared,
// "METADATA_BLOCK_PICTURE=", takes 23.
constexpr uint32_t kPictureNameBytes = 23;

bool isPicture(const uint8_t* start, uint32_t length) {
    const picture::CommentKind kind = picture::kindOf(std::string_view(reinterpret_cast<const char*>(start), length));
    return kind == picture::CommentKind::BlockPicture || kind == picture::CommentKind::LegacyCoverArt;
}

class VectorWriter : public ByteWriter {
public:
    explicit VectorWriter(std::vector<uint8_t>& out) : out_(out) {}
    bool write(const uint8_t* bytes, uint32_t count) override {
        out_.insert(out_.end(), bytes, bytes + count);
        return true;
    }

private:
    std::vector<uint8_t>& out_;
};

class Skimmer {
public:
    Skimmer(RandomReader& reader, uint32_t threshold) : window_(reader, reader.size()), threshold_(threshold) {}
    SkimResult run();

private:
    bool skim();
    bool fail(SkimOutcome outcome) {
        if (outcome_ == SkimOutcome::Skimmed) outcome_ = outcome;
        return false;
    }
    // A page that no reading or checking of ours accepts: why, as far as the window tells.
    bool refusePage() { return fail(window_.failed() ? SkimOutcome::ReadFailed : SkimOutcome::Inconsistent); }

    bool readIdentificationPage();
    bool readCommentHeader();
    bool readOpusTagsEnd(CommentPacketWriter& writer);
    bool readSetupHeader();
    bool buildHead();

    // The comment header, read as a run of pages of 255-byte segments: see runPosition.
    void enterPage(const Page& page, uint64_t packetPosition);
    bool nextRunPage();
    template <typename Take>
    bool consume(uint64_t count, Take&& take);
    bool read(uint8_t* into, uint32_t count);
    bool skip(uint64_t count);
    bool toNextByte();
    bool jumpTo(uint64_t target);
    bool runPosition(const Page& page, uint64_t& position) const;
    int findPage(uint64_t from, uint64_t limit, Page& found);
    bool loadNextPage(const Page& previous, bool continued, Page& next);
    uint64_t fileOffset() const { return page_.bodyOffset() + at_; }

    Window window_;
    uint32_t threshold_;
    SkimOutcome outcome_ = SkimOutcome::Skimmed;
    uint32_t serial_ = 0;
    LinkCodec codec_ = LinkCodec::Vorbis;
    Page first_;
    std::vector<uint8_t> firstPage_;
    std::vector<unsigned char> identification_;
    Page second_;  // the first page of the comment header

    Page page_;               // the page of the comment header being read
    uint64_t pagePosition_ = 0;  // the header's byte at the start of page_'s body
    PacketOnPage onPage_;     // the header's bytes on page_
    uint32_t at_ = 0;         // the next byte, in page_'s body

    std::vector<unsigned char> comments_;
    uint32_t dropped_ = 0;
    std::vector<unsigned char> setup_;
    uint64_t restOffset_ = 0;
    std::vector<uint8_t> head_;
};

SkimResult Skimmer::run() {
    SkimResult result;
    if (!skim()) {
        result.outcome = window_.failed() ? SkimOutcome::ReadFailed : outcome_;
        return result;
    }
    result.skimmed = true;
    result.outcome = SkimOutcome::Skimmed;
    result.head = std::move(head_);
    result.restOffset = restOffset_;
    result.codec = codec_;
    result.commentsDropped = dropped_;
    return result;
}

bool Skimmer::skim() {
    // Opus has no setup header: its comment header ends the headers.
    return readIdentificationPage() && readCommentHeader() && (codec_ == LinkCodec::Opus || readSetupHeader()) &&
           buildHead();
}

// The first page must begin the stream and hold the identification header (Vorbis's, or an
// OpusHead of a known version) alone, and the next one must begin the comment header: the layout
// that every Vorbis encoder writes and that RFC 7845 asks of Opus. Anything else (another
// stream's first page, a multiplexed file) is left to the decoder.
bool Skimmer::readIdentificationPage() {
    if (!readPageHeader(window_, 0, first_) || first_.flags != 2 || first_.sequence != 0 || first_.segments == 0) {
        return fail(SkimOutcome::NotPlain);
    }
    const PacketOnPage packet = firstPacketOn(first_);
    if (!packet.ends || packet.segment != first_.segments - 1) return fail(SkimOutcome::NotPlain);
    const uint8_t* page = window_.at(first_.offset, first_.headerBytes() + first_.bodyBytes);
    if (!page) return refusePage();
    firstPage_.assign(page, page + first_.headerBytes() + first_.bodyBytes);
    identification_.assign(firstPage_.begin() + first_.headerBytes(), firstPage_.end());
    ogg_packet id{identification_.data(), static_cast<long>(identification_.size()), 1, 0, 0, 0};
    // An Opus header of a version this code does not read is left to the decoder, which refuses it.
    const std::optional<LinkCodec> codec = codecOfIdentification(id);
    if (!codec || !isLinkHeader(*codec, id, 0)) return fail(SkimOutcome::NotPlain);
    codec_ = *codec;
    serial_ = first_.serial;

    if (!readPageHeader(window_, first_.end(), second_) || second_.serial != serial_ || second_.flags != 0 ||
        second_.sequence != 1 || second_.segments == 0) {
        return fail(window_.failed() ? SkimOutcome::ReadFailed : SkimOutcome::NotPlain);
    }
    // The usual file ends its comment header on this page, and its lacing tells the length: such
    // a file costs this one read. A longer header is measured as it is read.
    const PacketOnPage comments = firstPacketOn(second_);
    return !comments.ends || comments.bytes > threshold_ || fail(SkimOutcome::SmallComments);
}

// Every page of the comment header but its last holds nothing but 255-byte segments of it, so a
// page of n segments takes 27 + 256 n bytes of the file and carries 255 n bytes of the header.
// A page of the header at offset O with sequence number s therefore starts at byte
// 255 (O - O1 - 27 (s - s1)) / 256 of it, where O1 and s1 belong to its first page. False when
// the page cannot be one of the header's: the bytes before it are no whole number of 256-byte
// units, or they would leave some page before it fewer than one segment or more than 255.
bool Skimmer::runPosition(const Page& page, uint64_t& position) const {
    if (page.sequence <= second_.sequence) return false;
    const uint64_t pages = page.sequence - second_.sequence;
    if (page.offset < second_.offset + kPageHeaderBytes * pages) return false;
    const uint64_t rest = page.offset - second_.offset - kPageHeaderBytes * pages;
    if (rest % 256 != 0) return false;
    const uint64_t segments = rest / 256;
    if (segments < pages || segments > 255 * pages) return false;
    position = 255 * segments;
    return true;
}

void Skimmer::enterPage(const Page& page, uint64_t packetPosition) {
    page_ = page;
    pagePosition_ = packetPosition;
    onPage_ = firstPacketOn(page);
    at_ = 0;
}

// The page after `previous` in the same stream, checked: adjacent, next in sequence, neither the
// first nor the last of the stream, continuing a packet or not as asked, its checksum sound.
bool Skimmer::loadNextPage(const Page& previous, bool continued, Page& next) {
    if (!readPageHeader(window_, previous.end(), next) || next.serial != serial_ ||
        next.sequence != previous.sequence + 1 || next.continued() != continued || next.firstOrLast() ||
        next.segments == 0 || !checksumMatches(window_, next)) {
        return refusePage();
    }
    return true;
}

bool Skimmer::nextRunPage() {
    Page next;
    if (!loadNextPage(page_, true, next)) return false;
    enterPage(next, pagePosition_ + onPage_.bytes);
    return true;
}

// Hands the next `count` bytes of the comment header to `take` in pieces, page by page.
template <typename Take>
bool Skimmer::consume(uint64_t count, Take&& take) {
    while (count > 0) {
        if (at_ == onPage_.bytes) {
            // The header ends before what its lengths announce.
            if (onPage_.ends) return fail(SkimOutcome::Inconsistent);
            if (!nextRunPage()) return false;
            continue;
        }
        const auto piece = static_cast<uint32_t>(std::min<uint64_t>(count, onPage_.bytes - at_));
        const uint8_t* bytes = window_.at(page_.bodyOffset() + at_, piece);
        if (!bytes) return refusePage();
        if (!take(bytes, piece)) return false;
        at_ += piece;
        count -= piece;
    }
    return true;
}

bool Skimmer::read(uint8_t* into, uint32_t count) {
    return consume(count, [&into](const uint8_t* bytes, uint32_t piece) {
        std::memcpy(into, bytes, piece);
        into += piece;
        return true;
    });
}

// Moves on to the page that holds the header's next byte when the current page's part of it has
// been read and the header goes on: a header whose length is a multiple of 255 bytes ends with a
// lacing value of 0, which may stand alone on the next page.
bool Skimmer::toNextByte() {
    while (at_ == onPage_.bytes && !onPage_.ends) {
        if (!nextRunPage()) return false;
    }
    return true;
}

bool Skimmer::skip(uint64_t count) {
    if (count <= onPage_.bytes - at_) {
        at_ += static_cast<uint32_t>(count);
        return true;
    }
    if (onPage_.ends) return fail(SkimOutcome::Inconsistent);
    return jumpTo(pagePosition_ + at_ + count);
}

// The first page that starts in [from, limit) and within the longest page's length of `from`
// (where any run of pages has one), with a sound checksum, of any stream: 1, or 0 when there is
// none, -1 when reading failed.
int Skimmer::findPage(uint64_t from, uint64_t limit, Page& found) {
    const uint64_t end = std::min(limit, from + kMaxPageBytes);
    uint64_t at = from;
    while (at < end) {
        uint32_t available = 0;
        const uint8_t* bytes = window_.from(at, kPageHeaderBytes, available);
        if (!bytes) return window_.failed() ? -1 : 0;
        const auto scan = static_cast<uint32_t>(std::min<uint64_t>(end - at, available - 3));
        const void* capture = nullptr;
        for (uint32_t i = 0; i < scan; ++i) {
            if (bytes[i] == 'O' && std::memcmp(bytes + i, "OggS", 4) == 0) {
                capture = bytes + i;
                break;
            }
        }
        if (!capture) {
            at += scan;
            continue;
        }
        const uint64_t candidate = at + static_cast<uint64_t>(static_cast<const uint8_t*>(capture) - bytes);
        // Checking the candidate may move the window: the scan goes on from the next byte.
        if (readPageHeader(window_, candidate, found) && checksumMatches(window_, found)) return 1;
        if (window_.failed()) return -1;
        at = candidate + 1;
    }
    return 0;
}

// Moves to byte `target` of the comment header, beyond the current page, without reading the
// pages in between. Each probe finds a page, tells from its offset and sequence number which byte
// of the header it starts with (runPosition), and narrows the range of offsets where the page
// holding the target can start. A probe guesses where that page is: first as if every page were
// the size of the current one, which is exact for the usual layouts and lands at once; later as
// if they were all of 255 segments, which never overshoots, or, once a page beyond the target is
// known, from the file bytes per header byte between the closest pages seen on either side, a
// page early, so that the page found is the target's or the one before it. A guess that does not
// halve the range is followed by a probe that does. A page that is not one of the header's (the
// setup header's, the audio's, or one of a damaged file) counts as beyond the target; if the range
// closes without the target, the file is not what its lengths say.
bool Skimmer::jumpTo(uint64_t target) {
    uint64_t low = page_.end();
    uint64_t lowPosition = pagePosition_ + onPage_.bytes;
    uint32_t segmentsPerPage = page_.segments;
    // Every page before the target's holds at least one segment: at most 27 + 256 bytes of the
    // file for 255 of the header.
    uint64_t high = std::min(window_.size(), low + (target - lowPosition) * 283 / 255 + 1);
    // A page of the header found beyond the target, once there is one.
    uint64_t beyond = 0;
    uint64_t beyondPosition = 0;
    bool halveNext = false;
    for (int probe = 0; probe < kMaxProbes && low < high; ++probe) {
        const uint64_t width = high - low;
        uint64_t guess = low + width / 2;
        if (!halveNext) {
            const uint64_t ahead = target - lowPosition;
            const uint64_t pageBytes = kPageHeaderBytes + 256u * segmentsPerPage;
            // Pages of 255 segments take the fewest file bytes per header byte: a guess made
            // with them never lands beyond the target's page.
            const uint64_t leastBytes = low + ahead / (255u * 255u) * kMaxPageBytes;
            uint64_t guessed = probe == 0 ? low + ahead / (255u * segmentsPerPage) * pageBytes : leastBytes;
            // In whole numbers, so that both builds probe alike; a product too large for 64 bits,
            // which no real header comes near, leaves the guess to the bounds below.
            const uint64_t spanBytes = beyond - low;
            if (beyond != 0 && (spanBytes == 0 || ahead <= UINT64_MAX / spanBytes)) {
                guessed = low + ahead * spanBytes / (beyondPosition - lowPosition);
                guessed = std::max(guessed > low + pageBytes ? guessed - pageBytes : low, leastBytes);
            }
            if (guessed >= high) guessed = leastBytes;
            if (guessed < high) guess = guessed;
        }
        Page found;
        const int got = findPage(guess, high, found);
        if (got < 0) return fail(SkimOutcome::ReadFailed);
        uint64_t position = 0;
        if (got == 0 || found.serial != serial_ || !found.continued() || found.firstOrLast() ||
            found.segments == 0 || !runPosition(found, position) || position > target) {
            // No page of the header starts between the guess and the page found: the target's
            // page starts before the guess.
            if (position > target) {
                beyond = found.offset;
                beyondPosition = position;
            }
            high = guess;
        } else {
            const PacketOnPage packet = firstPacketOn(found);
            if (target <= position + packet.bytes) {
                enterPage(found, position);
                at_ = static_cast<uint32_t>(target - position);
                return true;
            }
            if (packet.ends) return fail(SkimOutcome::Inconsistent);
            low = found.end();
            lowPosition = position + packet.bytes;
            segmentsPerPage = found.segments;
        }
        halveNext = !halveNext && high - low > width / 2;
    }
    return fail(SkimOutcome::Inconsistent);
}

bool Skimmer::readCommentHeader() {
    if (!checksumMatches(window_, first_) || !checksumMatches(window_, second_)) return refusePage();
    enterPage(second_, 0);

    // The start of the header (the packet type and "vorbis", or "OpusTags") and the vendor string
    // are kept as they are.
    const bool opus = codec_ == LinkCodec::Opus;
    const uint32_t startBytes = opus ? 12 : 11;
    uint8_t start[12];
    if (!read(start, startBytes)) return false;
    if (opus ? std::memcmp(start, "OpusTags", 8) != 0 : (start[0] != 3 || std::memcmp(start + 1, "vorbis", 6) != 0)) {
        return fail(SkimOutcome::NotPlain);
    }
    const uint32_t vendorLength = readLe32(start + startBytes - 4);
    if (vendorLength > window_.size() - fileOffset()) return fail(SkimOutcome::Inconsistent);
    CommentPacketWriter writer(comments_, kMaxSkimPacketBytes);
    auto keep = [this, &writer](const uint8_t* bytes, uint32_t count) {
        return writer.append(bytes, count) || fail(SkimOutcome::TooLarge);
    };
    if (!keep(start, startBytes) || !consume(vendorLength, keep)) return false;
    if (!writer.startComments()) return fail(SkimOutcome::TooLarge);

    uint8_t number[4];
    if (!read(number, 4)) return false;
    const uint32_t count = readLe32(number);
    // Each comment takes at least the four bytes of its length.
    if (count > (window_.size() - fileOffset()) / 4) return fail(SkimOutcome::Inconsistent);
    for (uint32_t i = 0; i < count; ++i) {
        if (!read(number, 4)) return false;
        const uint32_t length = readLe32(number);
        // libvorbis takes lengths as signed numbers and refuses the negative ones; opusfile
        // refuses them too.
        if (length > INT32_MAX || length > window_.size() - fileOffset()) return fail(SkimOutcome::Inconsistent);
        uint8_t name[kPictureNameBytes];
        const uint32_t named = std::min<uint32_t>(length, sizeof name);
        if (!read(name, named)) return false;
        if (isPicture(name, named)) {
            if (!skip(length - named)) return false;
            ++dropped_;
            continue;
        }
        if (!writer.startComment(length) || !keep(name, named) || !consume(length - named, keep)) {
            return fail(SkimOutcome::TooLarge);
        }
    }

    if (opus) return readOpusTagsEnd(writer);

    // The framing bit ends the header, exactly at the end of its packet: anything else is left
    // to the decoder to judge. A header whose length is a multiple of 255 bytes ends with a
    // lacing value of 0, which may stand alone on the next page.
    uint8_t framing = 0;
    if (!read(&framing, 1)) return false;
    if ((framing & 1) == 0) return fail(SkimOutcome::Inconsistent);
    if (!toNextByte()) return false;
    if (!onPage_.ends || at_ != onPage_.bytes) return fail(SkimOutcome::Inconsistent);
    if (pagePosition_ + at_ <= threshold_) return fail(SkimOutcome::SmallComments);
    return writer.finish() || fail(SkimOutcome::TooLarge);
}

// An Opus comment header has no framing bit: the bytes after its comments, up to the end of its
// packet, are data when the first of them has its lowest bit set, kept byte for byte, and
// padding otherwise, which is left out and passed over page by page (its length is the packet's,
// which no length field announces). The header must end its page: audio starts on a fresh page,
// and that page is where the rest of the file is taken from.
bool Skimmer::readOpusTagsEnd(CommentPacketWriter& writer) {
    if (!writer.finish(CommentEnd::Nothing)) return fail(SkimOutcome::TooLarge);
    if (!toNextByte()) return false;
    if (at_ < onPage_.bytes) {
        const uint8_t* first = window_.at(page_.bodyOffset() + at_, 1);
        if (!first) return refusePage();
        const bool data = (first[0] & 1) != 0;
        for (;;) {
            const uint32_t piece = onPage_.bytes - at_;
            if (data && piece > 0) {
                const uint8_t* bytes = window_.at(page_.bodyOffset() + at_, piece);
                if (!bytes) return refusePage();
                if (!writer.append(bytes, piece)) return fail(SkimOutcome::TooLarge);
            }
            at_ = onPage_.bytes;
            if (onPage_.ends) break;
            if (!nextRunPage()) return false;
        }
    }
    if (pagePosition_ + at_ <= threshold_) return fail(SkimOutcome::SmallComments);
    if (onPage_.segment != page_.segments - 1) return fail(SkimOutcome::NotPlain);
    restOffset_ = page_.end();
    return true;
}

// The setup header follows the comment header at once, on the same page or at the start of the
// next, and must end its last page: audio starts a fresh page, and that page is where the rest
// of the file is taken from.
bool Skimmer::readSetupHeader() {
    Page page = page_;
    uint32_t segment = onPage_.segment + 1;
    uint32_t bodyAt = onPage_.bytes;
    bool begun = false;
    for (;;) {
        if (segment == page.segments) {
            Page next;
            if (!loadNextPage(page, begun, next)) return false;
            page = next;
            segment = 0;
            bodyAt = 0;
        }
        const PacketOnPage packet = firstPacketOn(page, segment);
        if (setup_.size() + packet.bytes > kMaxSkimPacketBytes) return fail(SkimOutcome::TooLarge);
        const uint8_t* bytes = window_.at(page.bodyOffset() + bodyAt, packet.bytes);
        if (!bytes && packet.bytes > 0) return refusePage();
        if (packet.bytes > 0) setup_.insert(setup_.end(), bytes, bytes + packet.bytes);
        if (packet.ends) {
            if (packet.segment != page.segments - 1) return fail(SkimOutcome::NotPlain);
            break;
        }
        segment = page.segments;
        bodyAt += packet.bytes;
        begun = true;
    }
    ogg_packet setup{setup_.data(), static_cast<long>(setup_.size()), 0, 0, 0, 2};
    if (!isVorbisHeader(setup, 5)) return fail(SkimOutcome::NotPlain);
    restOffset_ = page.end();
    return true;
}

// The first page as the file has it, then the comment header (and Vorbis's setup header) on new
// pages of the same stream numbered on from it, as an encoder lays them out.
bool Skimmer::buildHead() {
    head_ = firstPage_;

    StreamState stream;
    stream.start(static_cast<int>(serial_));
    // The identification header goes through the stream state only so that the pages after it
    // are numbered from 1 and not marked as the first; its own page is the file's.
    ogg_packet identification{identification_.data(), static_cast<long>(identification_.size()), 1, 0, 0, 0};
    ogg_packet comment{comments_.data(), static_cast<long>(comments_.size()), 0, 0, 0, 1};
    ogg_packet setup{setup_.data(), static_cast<long>(setup_.size()), 0, 0, 0, 2};
    ogg_page discarded;
    if (ogg_stream_packetin(&stream.state, &identification) != 0 || ogg_stream_flush(&stream.state, &discarded) == 0 ||
        ogg_stream_packetin(&stream.state, &comment) != 0 ||
        (codec_ == LinkCodec::Vorbis && ogg_stream_packetin(&stream.state, &setup) != 0)) {
        return fail(SkimOutcome::TooLarge);
    }
    VectorWriter out(head_);
    return flushPages(stream.state, out) || fail(SkimOutcome::TooLarge);
}

}  // namespace

SkimResult skimHeaders(RandomReader& reader, uint32_t threshold) {
    return Skimmer(reader, threshold).run();
}

}  // namespace oggedit
