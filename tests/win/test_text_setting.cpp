// Text settings read on one thread while another thread replaces them, as the decode thread and
// the player's title query read "format" and "separate" while the configuration dialog assigns
// them.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "settings/Settings.h"
#include "tests/win/FakeHost.h"
#include "titlefmt/FileInfo.h"

namespace fakehost {
namespace {

std::u16string textOf(const WideTextBuffer& text) {
    return std::u16string(text.data(), text.length());
}

// The assignments alternate between a text that fits the first buffer and one that needs a block
// of 20 KB, so that nearly every assignment replaces the block a reader may be copying. A reader
// that saw the text while it was being replaced would get a mixture of both, or freed memory.
TEST(TextSetting, ReadersGetOneWholeValueWhileAnotherThreadAssignsIt) {
    const std::u16string shortFormat = u"%artist%";
    const std::u16string longFormat = u"%artist%" + std::u16string(10000 - 8, u'x');
    ASSERT_EQ(longFormat.size(), 10000u);

    const std::string path = fixturePath("demo.ogg");
    const std::string shortTitle = "Corvalen Ensemble";
    // The player's title holds at most 255 characters.
    const std::string longTitle = (shortTitle + std::string(10000 - 8, 'x')).substr(0, 255);

    settingFormat.set(shortFormat.c_str());
    std::atomic<bool> writerStarted{false};
    std::atomic<bool> readerDone{false};
    int wrongCopies = 0;
    int wrongTitles = 0;
    int copies = 0;
    int titles = 0;
    std::thread reader([&] {
        while (!writerStarted) std::this_thread::yield();
        for (int i = 0; i < 20000; ++i) {
            const std::u16string copy = textOf(settingFormat.copy());
            ++copies;
            if (copy != shortFormat && copy != longFormat) ++wrongCopies;
            if (i % 100 != 0) continue;
            char title[256] = "unset";
            getFileInfo(path.c_str(), title, nullptr);
            ++titles;
            if (title != shortTitle && title != longTitle) ++wrongTitles;
        }
        readerDone = true;
    });

    // Bounded, as a guard against a reader that never finishes.
    for (int i = 0; !readerDone && i < 50000000; ++i) {
        settingFormat.set((i % 2 == 0 ? longFormat : shortFormat).c_str());
        writerStarted = true;
    }
    reader.join();
    settingFormat.resetToDefault();

    EXPECT_EQ(copies, 20000);
    EXPECT_EQ(titles, 200);
    EXPECT_EQ(wrongCopies, 0);
    EXPECT_EQ(wrongTitles, 0);
}

}  // namespace
}  // namespace fakehost
