// The fields that title formats reach, and the title query while a status line is shown.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "plugin/Playback.h"
#include "source/Source.h"
#include "tests/win/FakeHost.h"
#include "titlefmt/FileInfo.h"

namespace fakehost {
namespace {

struct PathCase {
    const char* path;
    const char* name;
};

TEST(FileNameOfPath, DropsDirectoryAndExtension) {
    const PathCase cases[] = {
        {"C:\\music\\Artist - Song.ogg", "Artist - Song"},
        {"C:\\dir.x\\song", "song"},
        {"http://radio.example/live.ogg", "live"},
        {"http://radio.example/", ""},
        {"a.b.c.ogg", "a.b.c"},
        {"C:song.ogg", "song"},
        {"/unix/style/track01.ogg", "track01"},
        {"", ""},
    };
    for (const PathCase& c : cases) {
        EXPECT_STREQ(fileNameOfPath(c.path).data(), c.name) << c.path;
    }
}

std::u16string lookup(TitleFields& fields, const char16_t* name) {
    char16_t* value = lookupTitleField(name, &fields);
    if (!value) return u"<null>";
    std::u16string text(value);
    releaseTitleField(value, &fields);
    return text;
}

TEST(TitleFields, SpecialFieldsComeFromTheRecordAndCommentsFromTheSource) {
    const std::string path = fixturePath("demo.ogg");
    std::unique_ptr<Source> source(openSource(path.c_str(), OpenPurpose::InfoOnly));
    ASSERT_TRUE(source);
    TitleFields fields{"C:\\x\\demo.ogg", "demo", "", "128", "0:08", source.get()};

    EXPECT_EQ(lookup(fields, u"FileName"), u"demo");
    EXPECT_EQ(lookup(fields, u"path"), u"C:\\x\\demo.ogg");
    EXPECT_EQ(lookup(fields, u"url"), u"C:\\x\\demo.ogg");
    EXPECT_EQ(lookup(fields, u"bitrate"), u"128");
    EXPECT_EQ(lookup(fields, u"duration"), u"0:08");
    // An empty special field is a value (shown as "?" by the engine), not a missing one.
    EXPECT_EQ(lookup(fields, u"streamtitle"), u"");
    EXPECT_EQ(lookup(fields, u"artist"), u"Corvalen Ensemble");
    EXPECT_EQ(lookup(fields, u"_vorbis_ARTIST"), u"Corvalen Ensemble");
    // With the prefix the special table is skipped: the file has no comment named PATH.
    EXPECT_EQ(lookup(fields, u"_VORBIS_path"), u"<null>");
    EXPECT_EQ(lookup(fields, u"no such comment"), u"<null>");
}

TEST(TitleFields, LengthOfAStreamWithoutTotalTimeHasNoValue) {
    const std::string path = fixturePath("demo.ogg");
    std::unique_ptr<Source> source(openSource(path.c_str(), OpenPurpose::InfoOnly));
    ASSERT_TRUE(source);
    // formatTitle leaves the length text empty when the decoder reports no total time.
    TitleFields fields{"http://radio.example/live", "live", "Radio", "96", "", source.get()};
    EXPECT_EQ(lookup(fields, u"length"), u"<null>");
    EXPECT_EQ(lookup(fields, u"DURATION"), u"<null>");

    char16_t* title = formatTitle(*source, u"[%length%]x");
    ASSERT_TRUE(title);
    EXPECT_EQ(std::u16string(title), u"0:08x");
    std::free(title);
}

TEST(TitleFields, LengthTextIsMinutesAndWholeSeconds) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {{187.9, "3:07"}, {0.0, "0:00"}, {59.999, "0:59"}, {3600.0, "60:00"}, {-131.0, ""}, {-1.0, ""}};
    for (const auto& c : cases) {
        char text[16];
        formatLengthText(c.seconds, text);
        EXPECT_STREQ(text, c.text) << c.seconds;
    }
}

TEST(TitleFields, HttpUrlThatIsNotPlayingHasNoTitleAndNoLength) {
    char title[256] = "unchanged";
    int length = 0;
    // No network access: a stream is never opened for information.
    pluginRecord.getFileInfo("http://127.0.0.1:9/live.ogg", title, &length);
    EXPECT_STREQ(title, "");
    EXPECT_EQ(length, -1);
}

class StatusTitle : public PlaybackTest {};

TEST_F(StatusTitle, StatusLineStandsInForThePlayingItemsTitle) {
    host.gateOpen = false;
    ASSERT_EQ(playFixture("mono.ogg"), 0);
    setStatusText("prebuffering : 50%");

    char title[256] = "unchanged";
    int length = 0;
    pluginRecord.getFileInfo(nullptr, title, &length);
    EXPECT_STREQ(title, "prebuffering : 50%");
    EXPECT_GT(length, 0);

    // Another item is answered for itself.
    pluginRecord.getFileInfo(fixturePath("notags.ogg").c_str(), title, nullptr);
    EXPECT_STREQ(title, "notags");

    setStatusText(nullptr);
    pluginRecord.getFileInfo(nullptr, title, nullptr);
    EXPECT_STREQ(title, "mono");
}

}  // namespace
}  // namespace fakehost
