// The Opus comment header taken apart and built again: the vendor kept, the comments replaced,
// the data after the comments kept when its first byte has its lowest bit set and dropped as
// padding otherwise, and every lying length refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "oggedit/OggRewrite.h"

namespace {

using Bytes = std::vector<unsigned char>;

void addLe32(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void addText(Bytes& out, const std::string& text) {
    addLe32(out, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

Bytes opusTags(const std::string& vendor, const std::vector<std::string>& comments, const Bytes& tail = {}) {
    Bytes out{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    addText(out, vendor);
    addLe32(out, static_cast<uint32_t>(comments.size()));
    for (const std::string& comment : comments) addText(out, comment);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

std::vector<std::string> commentsOf(const oggedit::OpusTagsView& view) {
    std::vector<std::string> texts;
    for (const auto& [bytes, length] : view.comments) texts.emplace_back(reinterpret_cast<const char*>(bytes), length);
    return texts;
}

// A record of new comments, as the rewriter gets them.
struct Record {
    explicit Record(std::vector<std::string> texts) : texts_(std::move(texts)) {
        for (std::string& text : texts_) pointers_.push_back(text.data());
        record.user_comments = pointers_.data();
        record.comments = static_cast<int>(pointers_.size());
    }
    vorbis_comment record{};

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

}  // namespace

TEST(OpusTags, RebuiltWithNewCommentsKeepsTheVendorAndTheDataAfterThem) {
    struct Case {
        const char* name;
        Bytes tail;
        Bytes kept;  // what the new header carries after its comments
    };
    const Case cases[] = {
        {"nothing after the comments", {}, {}},
        {"data to keep (lowest bit set)", {0x01, 0xAB, 0x00, 0xCD}, {0x01, 0xAB, 0x00, 0xCD}},
        {"padding (lowest bit clear)", Bytes(300, 0x00), {}},
        {"padding that is not zero", {0x02, 0xFF, 0xFF}, {}},
    };
    const Record fresh({"TITLE=Новое", "ARTIST=One", "ARTIST=Two", "EMPTY="});
    for (const Case& c : cases) {
        const Bytes old = opusTags("libopus 1.3.1", {"TITLE=Old", "R128_TRACK_GAIN=-256"}, c.tail);
        Bytes built;
        ASSERT_EQ(oggedit::buildOpusCommentPacket(old.data(), old.size(), fresh.record, built), oggedit::Problem::None)
            << c.name;
        EXPECT_EQ(built, opusTags("libopus 1.3.1", {"TITLE=Новое", "ARTIST=One", "ARTIST=Two", "EMPTY="}, c.kept))
            << c.name;
        oggedit::OpusTagsView view;
        ASSERT_EQ(oggedit::readOpusTags(built.data(), built.size(), view), oggedit::Problem::None) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.vendor), view.vendorLength), "libopus 1.3.1");
        EXPECT_EQ(commentsOf(view).size(), 4u);
        EXPECT_EQ(view.keepsTail(), !c.kept.empty()) << c.name;
    }
}

TEST(OpusTags, LyingLengthsAndOtherPacketsAreRefused) {
    const Bytes good = opusTags("vendor", {"A=1", "B=2"});
    struct Case {
        const char* name;
        Bytes packet;
    };
    Bytes vendorTooLong = good;
    vendorTooLong[8] = 0xFF;
    Bytes countTooLarge = good;
    countTooLarge[8 + 4 + 6] = 0x40;  // 64 comments in a packet with room for two
    Bytes countHuge = good;
    countHuge[8 + 4 + 6 + 3] = 0xFF;
    Bytes commentTooLong = good;
    commentTooLong[8 + 4 + 6 + 4] = 0x7F;
    const Bytes vorbis{0x03, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const Case cases[] = {
        {"vendor length past the end", vendorTooLong},
        {"more comments than the packet holds", countTooLarge},
        {"a count near 2^32", countHuge},
        {"a comment past the end", commentTooLong},
        {"cut before the count", Bytes(good.begin(), good.begin() + 8 + 4 + 6 + 2)},
        {"cut inside a comment", Bytes(good.begin(), good.end() - 1)},
        {"a Vorbis comment header", vorbis},
        {"nothing", {}},
    };
    const Record fresh({"TITLE=x"});
    for (const Case& c : cases) {
        oggedit::OpusTagsView view;
        EXPECT_EQ(oggedit::readOpusTags(c.packet.data(), c.packet.size(), view), oggedit::Problem::BadCommentHeader)
            << c.name;
        Bytes built;
        EXPECT_EQ(oggedit::buildOpusCommentPacket(c.packet.data(), c.packet.size(), fresh.record, built),
                  oggedit::Problem::BadCommentHeader)
            << c.name;
    }
    oggedit::OpusTagsView view;
    EXPECT_EQ(oggedit::readOpusTags(good.data(), good.size(), view), oggedit::Problem::None);
    EXPECT_EQ(commentsOf(view), (std::vector<std::string>{"A=1", "B=2"}));
}
