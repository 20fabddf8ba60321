// The title query over Vorbis and Opus files whose comments hold 5 MB of cover art, which it opens
// skimmed (source/SkimmedSource.h): it answers as for the same files without the pictures, and
// every field a title can name (the bitrate and the length among them) comes out as the plain
// source over the same file gives it.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "codec/Decoder.h"
#include "plugin/Playback.h"
#include "settings/Settings.h"
#include "source/LocalSources.h"
#include "source/SkimmedSource.h"
#include "source/Source.h"
#include "tests/win/FakeHost.h"
#include "titlefmt/FileInfo.h"

namespace fakehost {
namespace {

struct Twins {
    const char* picture;
    const char* plain;
    const char* title;
    int lengthMs;
    const char16_t* song;  // the first link's title, as a field
    Codec codec;
};

// A single link with a picture block between its comments on pages of about 4 KB, and a chain
// whose first link holds the older COVERART comment on libogg's pages; in Vorbis, and in Opus,
// where the single link has padding after its comments and the chain's first link data that a
// reader keeps.
const Twins kTwins[] = {
    {"picture_big.ogg", "picture_none.ogg", "Picture Artist - Picture Song", 3000, u"Picture Song", Codec::Vorbis},
    {"picture_chain_big.ogg", "picture_chain_none.ogg", "Chain Artist - Chain One", 5000, u"Chain One", Codec::Vorbis},
    {"picture_big.opus", "picture_none.opus", "Opus Artist - Opus Song", 3000, u"Opus Song", Codec::Opus},
    {"picture_chain_big.opus", "picture_chain_none.opus", "Opus Chain Artist - Opus Chain One", 5000,
     u"Opus Chain One", Codec::Opus},
};

struct Answer {
    std::string title;
    int lengthMs;
};

Answer query(const char* fixture) {
    char title[256] = "unchanged";
    int length = -2;
    pluginRecord.getFileInfo(fixturePath(fixture).c_str(), title, &length);
    return {title, length};
}

class PictureTitles : public ::testing::Test {
protected:
    void SetUp() override { resetAllSettings(); }
    void TearDown() override { resetAllSettings(); }
};

TEST_F(PictureTitles, AFileWithAPictureAnswersAsTheSameFileWithout) {
    for (const Twins& twins : kTwins) {
        for (int fullbuf : {0, 1}) {
            SCOPED_TRACE(std::string(twins.picture) + (fullbuf ? " fullbuf" : ""));
            settingFullBuffer.set(fullbuf);
            const Answer picture = query(twins.picture);
            const Answer plain = query(twins.plain);
            EXPECT_EQ(picture.title, twins.title);
            EXPECT_EQ(picture.title, plain.title);
            EXPECT_EQ(picture.lengthMs, twins.lengthMs);
            EXPECT_EQ(picture.lengthMs, plain.lengthMs);
        }
    }
}

std::u16string formatted(Source& source, const char16_t* format) {
    char16_t* text = formatTitle(source, format);
    if (!text) return u"<null>";
    std::u16string copy(text);
    std::free(text);
    return copy;
}

// Every special field and the comments of both files, pictures named in every way included.
constexpr const char16_t* kEveryField =
    u"%artist%|%title%|%album%|%tracknumber%|%bitrate%|%length%|%duration%|%serialnumber%|"
    u"%serialnumber_hex%|%filename%|%path%|%_vorbis_title%|%metadata_block_picture%|"
    u"%Metadata_Block_Picture%|%coverart%|%_vorbis_COVERART%|%_VORBIS_metadata_block_picture%|%codec%";

TEST_F(PictureTitles, TheSkimmedSourceGivesEveryFieldAsThePlainSourceOverTheSameFile) {
    for (const Twins& twins : kTwins) {
        SCOPED_TRACE(twins.picture);
        const std::string path = fixturePath(twins.picture);
        const std::unique_ptr<Source> skimmed(openSource(path.c_str(), OpenPurpose::TitleOnly));
        const std::unique_ptr<Source> plain(openSource(path.c_str(), OpenPurpose::InfoOnly));
        ASSERT_TRUE(skimmed);
        ASSERT_TRUE(plain);
        ASSERT_NE(dynamic_cast<SkimmedFileSource*>(skimmed.get()), nullptr);
        ASSERT_EQ(dynamic_cast<SkimmedFileSource*>(plain.get()), nullptr);
        // The decoder was shown the headers without the 5 MB, and the bitrate is the file's.
        EXPECT_LT(skimmed->size(), plain->size() / 4);
        EXPECT_EQ(skimmed->fileSize(), plain->size());
        EXPECT_EQ(skimmed->currentBitrate(), plain->currentBitrate());
        EXPECT_GT(skimmed->currentBitrate(), 0);
        EXPECT_EQ(skimmed->decoder->codec(), twins.codec);
        EXPECT_EQ(plain->decoder->codec(), twins.codec);
        EXPECT_EQ(skimmed->decoder->links(), plain->decoder->links());
        EXPECT_EQ(skimmed->decoder->totalFrames(-1), plain->decoder->totalFrames(-1));
        EXPECT_EQ(skimmed->decoder->totalSeconds(-1), plain->decoder->totalSeconds(-1));
        const std::u16string fields = formatted(*skimmed, kEveryField);
        EXPECT_EQ(fields, formatted(*plain, kEveryField));
        EXPECT_NE(fields.find(u"|" + std::u16string(twins.song) + u"|"), std::u16string::npos);

        // Only the title query reads the skimmed head: playback opens the file as it is.
        const std::unique_ptr<Source> playback(openSource(path.c_str(), OpenPurpose::Playback));
        ASSERT_TRUE(playback);
        EXPECT_EQ(dynamic_cast<SkimmedFileSource*>(playback.get()), nullptr);

        // The plain source holds the picture, but no field gives it.
        TitleFields record{path.c_str(), "x", "", "0", "0:05", plain.get()};
        for (const char16_t* name : {u"METADATA_BLOCK_PICTURE", u"coverart", u"_VORBIS_CoverArt",
                                     u"_vorbis_metadata_block_picture"}) {
            EXPECT_EQ(lookupTitleField(name, &record), nullptr);
        }
    }
}

TEST_F(PictureTitles, FilesWithSmallCommentsOpenAsPlainSources) {
    for (int fullbuf : {0, 1}) {
        settingFullBuffer.set(fullbuf);
        for (const char* fixture : {"picture_none.ogg", "comments.ogg", "chained.ogg", "picture_none.opus",
                                    "picture_chain_none.opus"}) {
            SCOPED_TRACE(std::string(fixture) + (fullbuf ? " fullbuf" : ""));
            const std::unique_ptr<Source> source(openSource(fixturePath(fixture).c_str(), OpenPurpose::TitleOnly));
            ASSERT_TRUE(source);
            EXPECT_EQ(dynamic_cast<SkimmedFileSource*>(source.get()), nullptr);
            EXPECT_EQ(dynamic_cast<MemorySource*>(source.get()) != nullptr, fullbuf == 1);
        }
    }
    // Damaged files answer as they always did.
    for (const char* fixture : {"notogg.ogg", "empty.ogg"}) {
        EXPECT_EQ(openSource(fixturePath(fixture).c_str(), OpenPurpose::TitleOnly), nullptr) << fixture;
    }
}

}  // namespace
}  // namespace fakehost
