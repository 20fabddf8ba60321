// The values of one comment as the title query joins them: every value of the name in the order
// of the comment header, decoded from UTF-8 and joined by the separator, gathered without going
// back to the start for each value. The answer must be what asking libvorbis for the i-th value,
// i = 0, 1, 2, ..., gave.
#include "titlefmt/FileInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <vorbis/codec.h>

#include "util/TextBuffer.h"

namespace {

// A comment record over texts that the test owns, as ov_comment hands one out.
class CommentRecord {
public:
    explicit CommentRecord(std::vector<std::string> comments) : texts_(std::move(comments)) {
        for (std::string& text : texts_) {
            pointers_.push_back(text.data());
            lengths_.push_back(static_cast<int>(text.size()));
        }
        record_ = vorbis_comment{pointers_.data(), lengths_.data(), static_cast<int>(pointers_.size()), vendor_};
    }
    CommentRecord(const CommentRecord&) = delete;
    CommentRecord& operator=(const CommentRecord&) = delete;

    const vorbis_comment& record() const { return record_; }
    vorbis_comment* mutableRecord() { return &record_; }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
    std::vector<int> lengths_;
    char vendor_[8] = "test";
    vorbis_comment record_{};
};

std::u16string joined(const CommentRecord& comments, const char* name, const char16_t* separator = u", ") {
    char16_t* values = joinCommentValues(comments.record(), name, separator);
    if (!values) return u"<null>";
    std::u16string text(values);
    std::free(values);
    return text;
}

// The way the values were gathered before: libvorbis's query for each index until it has none.
std::u16string joinedByQuery(CommentRecord& comments, const char* name) {
    WideTextBuffer text;
    for (int i = 0;; ++i) {
        const char* value = vorbis_comment_query(comments.mutableRecord(), name, i);
        if (!value) break;
        if (i > 0) text.append(u", ");
        text.appendFromUtf8(value);
    }
    return text.empty() ? u"<null>" : std::u16string(text.data(), text.length());
}

std::vector<std::string> mixedComments() {
    return {
        "ARTIST=A",   "TITLE=Song", "artist=B", "ARTISTS=not a value", "ArTiSt=C",  "ARTIST",
        "ARTIST=",    "XARTIST=no", "ARTIST=D=E", "=no name",          "DATE=2004", "EMPTY=",
        "ARTIST=Caf\xC3\xA9 \xF0\x9F\x8E\xB5 live", "ARTIST=F",
    };
}

TEST(CommentValues, EveryValueOfTheNameInOrder) {
    const CommentRecord comments(mixedComments());
    const struct {
        const char* name;
        std::u16string expected;
    } cases[] = {
        // An empty value still takes its place between separators.
        {"ARTIST", u"A, B, C, , D=E, Caf\u00E9 \U0001F3B5 live, F"},
        {"artist", u"A, B, C, , D=E, Caf\u00E9 \U0001F3B5 live, F"},
        {"title", u"Song"},
        {"ARTISTS", u"not a value"},
        {"ARTIST=D", u"E"},
        {"", u"no name"},
        // An empty value alone, or none: no value at all.
        {"EMPTY", u"<null>"},
        {"ALBUM", u"<null>"},
        {"ART", u"<null>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(joined(comments, c.name), c.expected) << c.name;
    }
    EXPECT_EQ(joined(comments, "TITLE", u" & "), u"Song");
    EXPECT_EQ(joined(comments, "artist", u" / ").substr(0, 10), u"A / B / C ");
}

TEST(CommentValues, SameAnswerAsTheQueryOfEachIndex) {
    std::vector<std::string> texts = mixedComments();
    // A header of many values, with other tags between them.
    for (int i = 0; i < 2000; ++i) {
        texts.push_back((i % 3 == 0 ? "Artist=" : "ARTIST=") + std::to_string(i));
        if (i % 7 == 0) texts.push_back("GENRE=g" + std::to_string(i));
    }
    CommentRecord comments(texts);
    for (const char* name : {"ARTIST", "genre", "title", "EMPTY", "", "none", "ARTIST=D"}) {
        EXPECT_EQ(joined(comments, name), joinedByQuery(comments, name)) << name;
    }
}

TEST(CommentValues, ManyValuesAreJoinedWhole) {
    std::vector<std::string> texts = {"TITLE=T"};
    std::u16string expected;
    for (int i = 0; i < 40000; ++i) {
        const std::string number = std::to_string(i);
        texts.push_back("ARTIST=" + number);
        if (i > 0) expected += u"|";
        expected += std::u16string(number.begin(), number.end());
    }
    const CommentRecord comments(texts);
    EXPECT_EQ(joined(comments, "artist", u"|"), expected);
}

}  // namespace
