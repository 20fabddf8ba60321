// Chains whose links change codec: a station that changes its encoder, or a Vorbis file and an
// Opus file joined end to end. Neither library reads a link of the other's codec, so the
// switching decoder here reads the stream itself, page by page, looks at the beginning of each
// link, and hands every run of links of one codec to that codec's decoder; a link of a codec
// that is not played is passed over and said. Links of the codec already being decoded go on to
// the same decoder unchanged, so a chain of one codec decodes exactly as it would without the
// switch. It reads forward only: over a file it gives a stream's view, without length or seeking.
#include <ogg/ogg.h>

#include <cstring>
#include <vector>

#include "codec/Decoder.h"
#include "codec/OggProbe.h"

namespace {

// What both libraries read at a time: a source that cannot seek fills each read whole, so a
// larger one would hold back the first page of a low-rate stream.
constexpr uint32_t kReadStep = 2048;

// Reads whole pages from a DecoderIo, starting with bytes already read.
class PageReader {
public:
    PageReader(const DecoderIo& io, const unsigned char* initial, size_t initialBytes) : io_(io) {
        ogg_sync_init(&sync_);
        if (initialBytes > 0) feed(initial, initialBytes);
    }
    ~PageReader() { ogg_sync_clear(&sync_); }
    PageReader(const PageReader&) = delete;
    PageReader& operator=(const PageReader&) = delete;

    // The next whole page, or false at the end of the bytes.
    bool next(ogg_page& page) {
        for (;;) {
            const int got = ogg_sync_pageout(&sync_, &page);
            if (got > 0) return true;
            if (got < 0) continue;  // bytes passed over before a page, as the decoders do
            if (ended_) return false;
            char* buffer = ogg_sync_buffer(&sync_, kReadStep);
            if (!buffer) return false;
            const uint32_t read = io_.read(io_.context, buffer, kReadStep);
            if (read == 0) {
                ended_ = true;
                continue;
            }
            ogg_sync_wrote(&sync_, static_cast<long>(read));
        }
    }

private:
    void feed(const unsigned char* bytes, size_t count) {
        char* buffer = ogg_sync_buffer(&sync_, static_cast<long>(count));
        if (!buffer) return;
        std::memcpy(buffer, bytes, count);
        ogg_sync_wrote(&sync_, static_cast<long>(count));
    }

    DecoderIo io_;
    ogg_sync_state sync_{};
    bool ended_ = false;
};

void appendPage(std::vector<unsigned char>& bytes, const ogg_page& page) {
    bytes.insert(bytes.end(), page.header, page.header + page.header_len);
    bytes.insert(bytes.end(), page.body, page.body + page.body_len);
}

class LinkSwitchingDecoder final : public Decoder {
public:
    LinkSwitchingDecoder(const DecoderIo& io, const unsigned char* initial, size_t initialBytes)
        : pages_(io, initial, initialBytes) {
        linkIo_.context = this;
        linkIo_.read = &LinkSwitchingDecoder::readLink;
        linkIo_.tell = [](void*) -> int64_t { return -1; };
    }

    // Opens the decoder of the first link that is played; false with the reason when there is
    // none or it refuses.
    bool open(std::string& refusal) {
        while (!switchPending()) {
            if (!pull()) break;
        }
        if (!switchPending()) {
            refusal = "not an Ogg Vorbis or Opus file";
            return false;
        }
        current_ = openNext(refusal);
        return current_ != nullptr;
    }

    Codec codec() const override { return current_->codec(); }
    bool seekable() override { return false; }
    int links() override { return 1; }
    int currentLink() override { return linkBase_ + current_->currentLink(); }
    // As for any stream, the link asked for is the current one.
    bool linkInfo(int, LinkInfo& info) override { return current_->linkInfo(-1, info); }
    CommentList comments(int) override { return current_->comments(-1); }
    double totalSeconds(int) override { return -1.0; }
    int64_t totalFrames(int) override { return -1; }

    long read(float**& pcm, int maxFrames, Holes holes) override {
        for (;;) {
            if (failed_) return -1;
            const long n = current_->read(pcm, maxFrames, holes);
            if (n != 0 || !switchPending()) return n;
            // The link's decoder has read up to where the codec changes: the next link's
            // decoder takes over, counted as a new link. The last one stays until then, so that
            // the questions about the current link always have an answer.
            std::string refusal;
            std::unique_ptr<Decoder> next = openNext(refusal);
            if (!next) {
                // A link that cannot be opened ends the play there, as a damaged link would.
                lastNotice_ = "the next link cannot be read: " + refusal;
                ++notices_;
                failed_ = true;
                return -1;
            }
            linkBase_ += current_->currentLink() + 1;
            current_ = std::move(next);
        }
    }

    int timeSeek(double) override { return -1; }
    int pcmSeek(int64_t) override { return -1; }
    int64_t pcmTell() override { return current_->pcmTell(); }
    double timeTell() override { return current_->timeTell(); }
    long instantBitrate() override { return current_->instantBitrate(); }

    int linkNotices() override { return notices_; }
    std::string lastLinkNotice() override { return lastNotice_; }

private:
    // The bytes of the current decoder's links, up to a change of codec.
    static uint32_t readLink(void* context, void* destination, uint32_t count) {
        auto* self = static_cast<LinkSwitchingDecoder*>(context);
        while (self->taken_ == self->queue_.size()) {
            self->queue_.clear();
            self->taken_ = 0;
            if (self->switchPending() || !self->pull()) return 0;
        }
        const size_t left = self->queue_.size() - self->taken_;
        const size_t n = count < left ? count : left;
        std::memcpy(destination, self->queue_.data() + self->taken_, n);
        self->taken_ += n;
        return static_cast<uint32_t>(n);
    }

    // Reads one page and sends it where its link goes; false at the end of the stream.
    bool pull() {
        ogg_page page;
        if (!pages_.next(page)) {
            if (follower_.endUndecided()) passOver();
            return false;
        }
        switch (follower_.take(page)) {
        case LinkFollower::Step::Undecided:
            appendPage(held_, page);
            return true;
        case LinkFollower::Step::Decided:
            appendPage(held_, page);
            decide();
            return true;
        case LinkFollower::Step::Same:
            break;
        }
        if (route_ == Route::Current) {
            appendPage(queue_, page);
        } else if (route_ == Route::Next) {
            appendPage(next_, page);
        }
        return true;
    }

    void decide() {
        const LinkKind kind = follower_.kind();
        if (kind == LinkKind::Other) {
            passOver();
            return;
        }
        const Codec codec = kind == LinkKind::Vorbis ? Codec::Vorbis : Codec::Opus;
        if (current_ && !switchPending() && current_->codec() == codec) {
            // Another link of the same codec: its decoder reads on, as through any chain.
            route_ = Route::Current;
            queue_.insert(queue_.end(), held_.begin(), held_.end());
        } else {
            route_ = Route::Next;
            nextCodec_ = codec;
            next_ = std::move(held_);
        }
        held_.clear();
    }

    void passOver() {
        route_ = Route::Drop;
        held_.clear();
        lastNotice_ = "a link of " + follower_.what() + " was passed over (only Ogg Vorbis and Opus are played)";
        ++notices_;
    }

    // The decoder of the link whose beginning waits in next_.
    std::unique_ptr<Decoder> openNext(std::string& refusal) {
        queue_ = std::move(next_);
        taken_ = 0;
        next_.clear();
        route_ = Route::Current;
        return nextCodec_ == Codec::Opus ? openOpusDecoder(linkIo_, nullptr, 0, refusal)
                                         : openVorbisDecoder(linkIo_, nullptr, 0, refusal);
    }

    // Where the pages of the link being read go: to the current decoder, to the next codec's
    // decoder (which waits until the current one has read to its end), or nowhere.
    enum class Route { Current, Next, Drop };
    bool switchPending() const { return route_ == Route::Next; }

    PageReader pages_;
    LinkFollower follower_;
    DecoderIo linkIo_;
    std::unique_ptr<Decoder> current_;
    int linkBase_ = 0;
    // Pages for the current decoder, read from taken_ on.
    std::vector<unsigned char> queue_;
    size_t taken_ = 0;
    // The beginnings of a link not known yet, and the first pages of the next codec's link.
    std::vector<unsigned char> held_;
    std::vector<unsigned char> next_;
    Route route_ = Route::Drop;
    bool failed_ = false;
    Codec nextCodec_ = Codec::Vorbis;
    int notices_ = 0;
    std::string lastNotice_;
};

}  // namespace

std::unique_ptr<Decoder> openLinkSwitchingDecoder(const DecoderIo& io, const unsigned char* initial,
                                                  size_t initialBytes, std::string& refusal) {
    auto decoder = std::make_unique<LinkSwitchingDecoder>(io, initial, initialBytes);
    if (!decoder->open(refusal)) return nullptr;
    return decoder;
}

bool linksChangeCodec(const DecoderIo& io) {
    PageReader pages(io, nullptr, 0);
    LinkFollower follower;
    int known = 0;
    LinkKind first = LinkKind::Other;
    ogg_page page;
    while (pages.next(page)) {
        if (follower.take(page) != LinkFollower::Step::Decided) continue;
        if (known++ == 0) {
            first = follower.kind();
        } else if (follower.kind() != first) {
            return true;
        }
    }
    // A last link cut in its beginnings holds nothing either decoder would play.
    return known > 0 && follower.endUndecided() && first != LinkKind::Other;
}
