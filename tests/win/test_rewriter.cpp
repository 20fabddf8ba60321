// The Ogg rewriter on real files: new comment headers per link and the seeking-info fix give
// files that vorbisfile reads with the same audio, and every fault (a file that is not what it
// claims, a target that is read-only, locked, deleted or replaced meanwhile) leaves the original
// byte for byte and no temporary file behind. The playing file is replaced through the decode
// thread, and playback goes on without losing or repeating a sample.
#include <windows.h>

#include <gtest/gtest.h>

#include <ogg/ogg.h>
#include <vorbis/vorbisfile.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "oggedit/OggFileRewriter.h"
#include "plugin/Playback.h"
#include "tests/win/FakeHost.h"

namespace {

using fakehost::fixturePath;
using fakehost::readFileBytes;

void writeAll(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

bool exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::u16string wide(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// What vorbisfile makes of a file: its 16-bit PCM, and per link the serial, the vendor and the
// comments.
struct Decoded {
    bool opened = false;
    std::string pcm;
    int64_t frames = 0;
    std::vector<long> serials;
    std::vector<std::string> vendors;
    std::vector<std::vector<std::string>> comments;
};

Decoded decode(const std::string& path) {
    Decoded d;
    OggVorbis_File vf;
    if (ov_fopen(path.c_str(), &vf) != 0) return d;
    d.opened = true;
    d.frames = ov_pcm_total(&vf, -1);
    for (int link = 0; link < ov_streams(&vf); ++link) {
        d.serials.push_back(ov_serialnumber(&vf, link));
        vorbis_comment* vc = ov_comment(&vf, link);
        d.vendors.push_back(vc && vc->vendor ? vc->vendor : "");
        std::vector<std::string> list;
        for (int i = 0; vc && i < vc->comments; ++i) list.emplace_back(vc->user_comments[i], vc->comment_lengths[i]);
        d.comments.push_back(list);
    }
    char buffer[8192];
    int section = 0;
    for (;;) {
        const long n = ov_read(&vf, buffer, sizeof buffer, 0, 2, 1, &section);
        if (n <= 0) break;
        d.pcm.append(buffer, static_cast<size_t>(n));
    }
    ov_clear(&vf);
    return d;
}

// Comment records the way a caller hands them over.
class Records {
public:
    explicit Records(const std::vector<std::vector<std::string>>& links) : texts_(links) {
        for (auto& link : texts_) {
            vorbis_comment vc;
            vorbis_comment_init(&vc);
            pointers_.emplace_back();
            for (auto& text : link) pointers_.back().push_back(text.data());
            records_.push_back(vc);
        }
        for (size_t i = 0; i < records_.size(); ++i) {
            records_[i].user_comments = pointers_[i].data();
            records_[i].comments = static_cast<int>(pointers_[i].size());
        }
    }
    const vorbis_comment* data() const { return records_.data(); }
    int count() const { return static_cast<int>(records_.size()); }

private:
    std::vector<std::vector<std::string>> texts_;
    std::vector<std::vector<char*>> pointers_;
    std::vector<vorbis_comment> records_;
};

class RewriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        char base[MAX_PATH];
        ASSERT_NE(GetTempPathA(MAX_PATH, base), 0u);
        folder_ = std::string(base) + "cvrw" + std::to_string(GetCurrentProcessId()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : folder_) {
            if (c == '/') c = '_';
        }
        CreateDirectoryA(folder_.c_str(), nullptr);
    }

    void TearDown() override {
        rewriterBeforeSwap = nullptr;
        WIN32_FIND_DATAA entry;
        HANDLE find = FindFirstFileA((folder_ + "\\*").c_str(), &entry);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const std::string path = folder_ + "\\" + entry.cFileName;
                SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(path.c_str());
            } while (FindNextFileA(find, &entry));
            FindClose(find);
        }
        RemoveDirectoryA(folder_.c_str());
    }

    std::string copyOf(const char* fixture, const char* as = "song.ogg") {
        const std::string path = folder_ + "\\" + as;
        EXPECT_TRUE(CopyFileA(fixturePath(fixture).c_str(), path.c_str(), FALSE));
        return path;
    }

    // Files left in the folder besides the given one.
    std::vector<std::string> others(const std::string& keep) {
        std::vector<std::string> found;
        WIN32_FIND_DATAA entry;
        HANDLE find = FindFirstFileA((folder_ + "\\*").c_str(), &entry);
        if (find == INVALID_HANDLE_VALUE) return found;
        do {
            const std::string path = folder_ + "\\" + entry.cFileName;
            if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && path != keep) found.push_back(entry.cFileName);
        } while (FindNextFileA(find, &entry));
        FindClose(find);
        return found;
    }

    static ReplaceResult rewrite(const std::string& path, const Records* records) {
        const std::u16string name = wide(path);
        return rewriteOggFile(name.c_str(), records ? records->data() : nullptr, records ? records->count() : 0);
    }

    std::string folder_;
};

// ---------------------------------------------------------------------------------------------
// New comment headers.

TEST_F(RewriterTest, EveryLinkGetsItsRecordAndTheAudioStaysTheSame) {
    const std::string big(100 * 1024, 'x');
    struct Case {
        const char* fixture;
        std::vector<std::vector<std::string>> records;
    } cases[] = {
        {"stereo44.ogg",
         {{"TITLE=Caf\xc3\xa9 \xf0\x9f\x8e\xb5 live", "ARTIST=One", "ARTIST=Two", "COMMENT=a=b=c", "NOTES=" + big}}},
        {"comments.ogg", {{}}},
        // Three links: each gets its own record; with two records the third keeps its header.
        {"chained.ogg", {{"TITLE=first"}, {"TITLE=second"}, {"TITLE=third"}}},
        {"chained.ogg", {{"TITLE=first"}, {"TITLE=second"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " with " + std::to_string(c.records.size()) + " records");
        const std::string path = copyOf(c.fixture);
        const Decoded before = decode(path);
        ASSERT_TRUE(before.opened);
        Records records(c.records);
        const ReplaceResult result = rewrite(path, &records);
        ASSERT_TRUE(result.ok) << result.message.data();
        EXPECT_TRUE(others(path).empty());

        const Decoded after = decode(path);
        ASSERT_TRUE(after.opened);
        EXPECT_EQ(after.serials, before.serials);
        EXPECT_EQ(after.vendors, before.vendors);
        EXPECT_EQ(after.frames, before.frames);
        EXPECT_TRUE(after.pcm == before.pcm) << "the audio changed";
        ASSERT_EQ(after.comments.size(), before.comments.size());
        for (size_t link = 0; link < after.comments.size(); ++link) {
            EXPECT_EQ(after.comments[link], link < c.records.size() ? c.records[link] : before.comments[link])
                << "link " << link;
        }
    }
}

TEST_F(RewriterTest, TheFixOfANormalFileChangesNoPosition) {
    for (const char* fixture : {"stereo44.ogg", "chained.ogg"}) {
        SCOPED_TRACE(fixture);
        const std::string path = copyOf(fixture);
        const Decoded before = decode(path);
        ASSERT_TRUE(rewrite(path, nullptr).ok);
        const Decoded after = decode(path);
        EXPECT_EQ(after.frames, before.frames);
        EXPECT_EQ(after.comments, before.comments);
        EXPECT_TRUE(after.pcm == before.pcm);
    }
}

// The pages of a file, cut by their structure alone (a page whose checksum is wrong stays), and a
// file made of pages.
std::vector<std::string> pagesOf(const std::string& bytes) {
    std::vector<std::string> pages;
    size_t at = 0;
    while (at + 27 <= bytes.size() && bytes.compare(at, 4, "OggS") == 0) {
        const size_t segments = static_cast<unsigned char>(bytes[at + 26]);
        if (at + 27 + segments > bytes.size()) break;
        size_t body = 0;
        for (size_t i = 0; i < segments; ++i) body += static_cast<unsigned char>(bytes[at + 27 + i]);
        const size_t length = 27 + segments + body;
        if (at + length > bytes.size()) break;
        pages.push_back(bytes.substr(at, length));
        at += length;
    }
    return pages;
}

int64_t granuleOf(const std::string& page) {
    int64_t g = 0;
    for (int i = 7; i >= 0; --i) g = (g << 8) | static_cast<unsigned char>(page[6 + i]);
    return g;
}

// Renumbers the pages from 0 and sets their checksums, as a recorder that saved them would.
std::string joinPages(std::vector<std::string> pages) {
    std::string out;
    for (size_t i = 0; i < pages.size(); ++i) {
        std::string& p = pages[i];
        const uint32_t sequence = static_cast<uint32_t>(i);
        for (int b = 0; b < 4; ++b) p[18 + b] = static_cast<char>(sequence >> (8 * b));
        ogg_page page;
        const size_t headerLength = 27 + static_cast<unsigned char>(p[26]);
        page.header = reinterpret_cast<unsigned char*>(p.data());
        page.header_len = static_cast<long>(headerLength);
        page.body = reinterpret_cast<unsigned char*>(p.data() + headerLength);
        page.body_len = static_cast<long>(p.size() - headerLength);
        ogg_page_checksum_set(&page);
        out += p;
    }
    return out;
}

TEST_F(RewriterTest, TheFixRebasesAFileSavedFromTheMiddleOfAStream) {
    // The header pages of stereo44.ogg, then its audio pages from 4 s on: what a recorder that
    // joined a broadcast there saved.
    const std::vector<std::string> pages = pagesOf(readFileBytes(fixturePath("stereo44.ogg")));
    ASSERT_GE(pages.size(), 8u);
    std::vector<std::string> cut(pages.begin(), pages.begin() + 2);
    int64_t firstKept = -1;
    int64_t beforeFirstKept = 0;
    for (size_t i = 2; i < pages.size(); ++i) {
        if (granuleOf(pages[i]) > 3 * 44100) {
            if (firstKept < 0) {
                firstKept = granuleOf(pages[i]);
                beforeFirstKept = granuleOf(pages[i - 1]);
            }
            cut.push_back(pages[i]);
        }
    }
    const std::string path = folder_ + "\\cut.ogg";
    writeAll(path, joinPages(cut));
    const int64_t lastGranule = granuleOf(cut.back());

    ASSERT_TRUE(rewrite(path, nullptr).ok);
    const Decoded after = decode(path);
    ASSERT_TRUE(after.opened);
    // The packet that ends the first kept page now ends at position 0, and the rest follow by
    // the same amount; the packets before it on that page come before 0. The length is what
    // decodes, and no more than the kept pages hold.
    EXPECT_EQ(after.frames, static_cast<int64_t>(after.pcm.size() / 4));
    EXPECT_GE(after.frames, lastGranule - firstKept);
    EXPECT_LE(after.frames, lastGranule - beforeFirstKept);
    OggVorbis_File vf;
    ASSERT_EQ(ov_fopen(path.c_str(), &vf), 0);
    const int64_t target = after.frames / 2;
    EXPECT_EQ(ov_pcm_seek(&vf, target), 0);
    EXPECT_EQ(ov_pcm_tell(&vf), target);
    ov_clear(&vf);
}

// ---------------------------------------------------------------------------------------------
// Faults: the original stays byte for byte, nothing is left behind, and the result says so.

TEST_F(RewriterTest, FaultsLeaveTheOriginalAndNoTemporaryFile) {
    struct Fault {
        const char* name;
        const char* fixture;
        std::function<std::string(const std::string&)> damage;  // makes the file's bytes
        std::function<void(const std::string&)> before;         // done to the file before the call
        void (*beforeSwap)(const char16_t*);
        const char* message;
    };
    static std::string replacement;
    const std::string stereo = readFileBytes(fixturePath("stereo44.ogg"));
    const std::string mono = readFileBytes(fixturePath("mono.ogg"));
    auto interleave = [&](const std::string&) {
        const std::vector<std::string> a = pagesOf(stereo);
        const std::vector<std::string> b = pagesOf(mono);
        std::string out;
        for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
            if (i < a.size()) out += a[i];
            if (i < b.size()) out += b[i];
        }
        return out;
    };
    auto vendorPastPacket = [&](const std::string& bytes) {
        // The vendor length of the comment header made larger than the packet.
        std::string damaged = bytes;
        const size_t at = damaged.find("\x03vorbis");
        damaged[at + 10] = '\x7f';
        std::vector<std::string> pages = pagesOf(damaged);
        return joinPages(pages);
    };
    const Fault faults[] = {
        {"not Ogg", "notogg.ogg", nullptr, nullptr, nullptr, "the file holds no Ogg stream"},
        {"empty", "empty.ogg", nullptr, nullptr, nullptr, "the file holds no Ogg stream"},
        {"headers cut off", "cutheaders.ogg", nullptr, nullptr, nullptr, "lacks its Vorbis headers"},
        {"interleaved streams", "stereo44.ogg", interleave, nullptr, nullptr, "interleaved"},
        {"vendor length past the packet", "stereo44.ogg", vendorPastPacket, nullptr, nullptr,
         "comment header of the file is damaged"},
        {"read-only target", "stereo44.ogg", nullptr,
         [](const std::string& p) { SetFileAttributesA(p.c_str(), FILE_ATTRIBUTE_READONLY); }, nullptr,
         "cannot be replaced"},
        {"deleted before the swap", "stereo44.ogg", nullptr, nullptr,
         [](const char16_t* name) { DeleteFileW(reinterpret_cast<const wchar_t*>(name)); }, "changed by someone else"},
        {"replaced before the swap", "stereo44.ogg", nullptr, nullptr,
         [](const char16_t* name) {
             HANDLE f = CreateFileW(reinterpret_cast<const wchar_t*>(name), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                                    nullptr);
             DWORD written = 0;
             WriteFile(f, replacement.data(), static_cast<DWORD>(replacement.size()), &written, nullptr);
             CloseHandle(f);
         },
         "changed by someone else"},
    };
    replacement = "another program's file";
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        const std::string path = copyOf(f.fixture);
        if (f.damage) writeAll(path, f.damage(readFileBytes(path)));
        if (f.before) f.before(path);
        rewriterBeforeSwap = f.beforeSwap;
        Records records({{"TITLE=new"}});
        const ReplaceResult result = rewrite(path, &records);
        rewriterBeforeSwap = nullptr;
        const std::string expected = f.beforeSwap == faults[7].beforeSwap ? replacement : "";
        EXPECT_FALSE(result.ok);
        EXPECT_NE(std::string(result.message.data()).find(f.message), std::string::npos)
            << "message: " << result.message.data();
        EXPECT_TRUE(result.keptCopy.empty());
        EXPECT_TRUE(others(path).empty()) << others(path).front();
        SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (f.beforeSwap == faults[6].beforeSwap) {
            EXPECT_FALSE(exists(path)) << "a file came back where it was deleted";
        } else if (!expected.empty()) {
            EXPECT_EQ(readFileBytes(path), expected);
        } else {
            const std::string original = f.damage ? f.damage(readFileBytes(fixturePath(f.fixture))) : readFileBytes(fixturePath(f.fixture));
            EXPECT_TRUE(readFileBytes(path) == original) << "the original changed";
        }
        DeleteFileA(path.c_str());
    }
}

TEST_F(RewriterTest, AFileOpenedWithoutSharingIsLeftAlone) {
    const std::string path = copyOf("stereo44.ogg");
    HANDLE locked = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(locked, INVALID_HANDLE_VALUE);
    Records records({{"TITLE=new"}});
    const ReplaceResult result = rewrite(path, &records);
    CloseHandle(locked);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(std::string(result.message.data()).find("cannot be opened"), std::string::npos);
    EXPECT_TRUE(others(path).empty());
    EXPECT_TRUE(readFileBytes(path) == readFileBytes(fixturePath("stereo44.ogg")));
}

// ---------------------------------------------------------------------------------------------
// The playing file.

class ReplacePlaying : public fakehost::PlaybackTest {
protected:
    void SetUp() override {
        PlaybackTest::SetUp();
        char base[MAX_PATH];
        ASSERT_NE(GetTempPathA(MAX_PATH, base), 0u);
        path_ = std::string(base) + "cvrp" + std::to_string(GetCurrentProcessId()) + ".ogg";
        ASSERT_TRUE(CopyFileA(fixturePath("stereo44.ogg").c_str(), path_.c_str(), FALSE));
    }
    void TearDown() override {
        PlaybackTest::TearDown();
        DeleteFileA(path_.c_str());
        DeleteFileA((path_ + ".tmp").c_str());
    }

    // Plays the copy to its end, calling `during` once `atWrites` blocks were written, and
    // returns every byte the output received.
    std::vector<uint8_t> playWith(int atWrites, const std::function<void()>& during) {
        host.reset();
        // The output stops taking blocks there, so that the file is sure to play when `during`
        // comes; opening the gate is up to `during`.
        if (during) host.closeGateAfterWrites = atWrites;
        EXPECT_EQ(pluginRecord.play(path_.c_str()), 0);
        if (during) {
            EXPECT_TRUE(host.waitFor([&] { return host.dataWrites() >= atWrites; }));
            during();
        }
        EXPECT_TRUE(waitForEndMessage());
        pluginRecord.stop();
        return host.written();
    }

    std::string path_;
};

TEST_F(ReplacePlaying, PlaybackGoesOnFromTheNewFileWithoutALostOrRepeatedSample) {
    const std::vector<uint8_t> plain = playWith(0, nullptr);
    ASSERT_FALSE(plain.empty());
    struct Case {
        const char* name;
        bool paused;
    } cases[] = {{"while decoding", false}, {"while paused", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(CopyFileA(fixturePath("stereo44.ogg").c_str(), path_.c_str(), FALSE));
        ReplaceResult result;
        // The output takes blocks again while the writer waits for the decode thread.
        const std::vector<uint8_t> swapped = playWith(40, [&] {
            if (c.paused) pluginRecord.pause();
            std::thread writer([&] {
                Records records({{"TITLE=swapped while playing"}});
                const std::u16string name = wide(path_);
                result = rewriteOggFile(name.c_str(), records.data(), records.count());
            });
            Sleep(50);
            host.closeGateAfterWrites = -1;
            host.gateOpen = true;
            writer.join();
            if (c.paused) pluginRecord.unpause();
        });
        EXPECT_TRUE(result.ok) << result.message.data();
        EXPECT_EQ(swapped.size(), plain.size());
        EXPECT_TRUE(swapped == plain) << "the output differs from a play without the swap";
        EXPECT_EQ(decode(path_).comments, std::vector<std::vector<std::string>>{{"TITLE=swapped while playing"}});
        EXPECT_FALSE(exists(path_ + ".tmp"));
        // The title refresh comes from the hand-over through the decode thread only.
        EXPECT_EQ(host.countMessages(WM_USER, 0, kTitleRefreshParam), 1);
    }
}

// Paused while the thread waits for the last link's audio to play out before the output opens
// in the next link's format: the output never drains, yet the writer is served.
TEST_F(ReplacePlaying, PausedAtAChangeOfFormatTheWriterIsServed) {
    ASSERT_TRUE(CopyFileA(fixturePath("chained.ogg").c_str(), path_.c_str(), FALSE));
    const std::vector<uint8_t> plain = playWith(0, nullptr);
    host.reset();
    host.holdPlaying = true;
    ASSERT_EQ(pluginRecord.play(path_.c_str()), 0);
    // The first link is written and the thread polls the output until it has drained.
    ASSERT_TRUE(host.waitFor([&] { return host.isPlayingPolls() > 20; }));
    pluginRecord.pause();
    Records records({{"TITLE=at the change"}});
    const std::u16string name = wide(path_);
    const ReplaceResult result = rewriteOggFile(name.c_str(), records.data(), records.count());
    pluginRecord.unpause();
    host.holdPlaying = false;
    EXPECT_TRUE(result.ok) << result.message.data();
    ASSERT_TRUE(waitForEndMessage());
    pluginRecord.stop();
    EXPECT_TRUE(host.written() == plain) << "the output differs from a play without the swap";
    EXPECT_EQ(decode(path_).comments.front(), std::vector<std::string>{"TITLE=at the change"});
}

TEST_F(ReplacePlaying, AfterTheEndBeforeStopTheFileIsReplacedAtOnce) {
    ASSERT_EQ(pluginRecord.play(path_.c_str()), 0);
    ASSERT_TRUE(waitForEndMessage());
    Records records({{"TITLE=after the end"}});
    const std::u16string name = wide(path_);
    const ReplaceResult result = rewriteOggFile(name.c_str(), records.data(), records.count());
    pluginRecord.stop();
    EXPECT_TRUE(result.ok) << result.message.data();
    EXPECT_EQ(decode(path_).comments, std::vector<std::vector<std::string>>{{"TITLE=after the end"}});
}

}  // namespace
