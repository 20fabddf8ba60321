// The HTTP source as the decoder and the decode thread use it, against a scripted server on
// loopback inside this process: the stream's shape (length, seekability, name), ranged seeks,
// the request lines, prebuffering with its status lines, a head cut between CR and LF, chunked
// bodies, stops in every wait, failures with their status lines, and the decoder reading a
// fixture through it. Every source gets playback hooks whose stop test also fires a few seconds
// into the test, so that a wait that never ends fails the test instead of hanging the run.
#include <windows.h>

#include <gtest/gtest.h>

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "net/HttpProtocol.h"
#include "net/SocketLibrary.h"
#include "settings/Settings.h"
#include "source/HttpSource.h"
#include "source/Source.h"
#include "tests/win/FakeHost.h"
#include "tests/win/ScriptedServer.h"

namespace {

using scripted::End;
using scripted::Piece;
using scripted::Ranges;
using scripted::Reply;
using scripted::Server;

constexpr uint64_t kWatchdogMs = 15000;
constexpr const char* kCleared = "(status cleared)";

std::atomic<bool> stopFlag{false};
std::atomic<uint64_t> watchdogAt{0};
std::atomic<bool> watchdogFired{false};
std::mutex statusLock;
std::vector<std::string> statusLines;

bool hookStopRequested() {
    if (stopFlag) return true;
    const uint64_t at = watchdogAt.load();
    if (at != 0 && scripted::nowMs() > at) {
        watchdogFired = true;
        return true;
    }
    return false;
}

void hookShowStatus(const char* text) {
    std::lock_guard<std::mutex> guard(statusLock);
    statusLines.push_back(text ? text : kCleared);
}

PlaybackHooks testHooks() {
    PlaybackHooks hooks;
    hooks.stopRequested = hookStopRequested;
    hooks.showStatus = hookShowStatus;
    return hooks;
}

std::vector<std::string> takeStatusLines() {
    std::lock_guard<std::mutex> guard(statusLock);
    std::vector<std::string> lines;
    lines.swap(statusLines);
    return lines;
}

// The figure of a "prebuffering : N%" line, or -1 for any other line.
int prebufferPercent(const std::string& line) {
    int percent = -1;
    char sign = 0;
    if (std::sscanf(line.c_str(), "prebuffering : %d%c", &percent, &sign) != 2 || sign != '%') return -1;
    return std::string("prebuffering : " + std::to_string(percent) + "%") == line ? percent : -1;
}

std::string fixtureBytes(const char* name) {
    return scripted::readFile(fakehost::fixturePath(name));
}

// Reads until the source gives nothing more; the watchdog bounds the waits in between.
std::string readAll(Source& source) {
    std::string bytes;
    char block[4096];
    for (;;) {
        const uint32_t n = source.read(sizeof block, block);
        if (n == 0) return bytes;
        bytes.append(block, n);
    }
}

std::string readSome(Source& source, uint32_t count) {
    std::string bytes(count, '\0');
    bytes.resize(source.read(count, bytes.data()));
    return bytes;
}

// The offset of the first byte where two byte strings differ, for failure messages.
size_t firstDifference(const std::string& a, const std::string& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

#define EXPECT_SAME_BYTES(actual, expected)                                                          \
    EXPECT_TRUE((actual) == (expected)) << "lengths " << (actual).size() << " and " << (expected).size() \
                                        << ", first difference at byte " << firstDifference(actual, expected)

class HttpSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakehost::resetAllSettings();
        // No proxy of the player's may come between the client and the loopback server.
        settingProxyMode.set(0);
        stopFlag = false;
        watchdogFired = false;
        watchdogAt = scripted::nowMs() + kWatchdogMs;
        takeStatusLines();
    }

    void TearDown() override {
        EXPECT_FALSE(watchdogFired) << "a wait of the source lasted until the test's watchdog stopped it";
        watchdogAt = 0;
        stopFlag = false;
        fakehost::resetAllSettings();
    }

    static std::unique_ptr<Source> open(const std::string& url) {
        return std::unique_ptr<Source>(openHttpSource(url.c_str(), testHooks()));
    }

    // A responder that gives every request the same reply.
    static scripted::Responder always(Reply reply) {
        return [reply = std::move(reply)](const std::string&, int) { return reply; };
    }
};

// ---------------------------------------------------------------------------------------------
// The shape of the stream: its length, whether it can be sought and reconnected.

struct ShapeCase {
    const char* name;
    int httpSeek;
    bool withLength;
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpSourceShape : public HttpSourceTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(HttpSourceShape, LengthSeekabilityAndBytes) {
    const ShapeCase c = GetParam();
    const std::string body = fixtureBytes("demo.ogg");
    ASSERT_FALSE(body.empty());
    const std::vector<std::string> headers =
        c.withLength ? std::vector<std::string>{"Content-Length: " + std::to_string(body.size())}
                     : std::vector<std::string>{"Content-Type: application/ogg"};
    Server server(always({{{scripted::head("HTTP/1.0 200 OK", headers) + body}}}));
    ASSERT_TRUE(server.listening());
    settingHttpSeek.set(c.httpSeek);

    auto source = open(server.url("/demo.ogg"));
    ASSERT_NE(source, nullptr) << "status lines: " << ::testing::PrintToString(takeStatusLines());
    // The decoder's own view of the source.
    const DecoderIo& io = source->decoderIo();
    EXPECT_TRUE(source->isStream());
    EXPECT_EQ(source->size(), c.withLength ? body.size() : 0u);
    EXPECT_EQ(source->canReconnect(), !c.withLength);
    if (c.httpSeek && c.withLength) {
        EXPECT_EQ(source->tell(), 0u);
        // vorbisfile asks for the length by a seek to the end and a tell, before reading anything.
        EXPECT_EQ(io.seek(io.context, 0, SEEK_END), 0);
        EXPECT_EQ(io.tell(io.context), static_cast<int64_t>(body.size()));
        EXPECT_EQ(io.seek(io.context, 0, SEEK_SET), 0);
        EXPECT_EQ(io.tell(io.context), 0);
    } else {
        // vorbisfile takes a failing seek as the mark of a stream it cannot seek in.
        EXPECT_EQ(io.seek(io.context, 0, SEEK_CUR), -1);
        EXPECT_EQ(io.seek(io.context, 0, SEEK_SET), -1);
        EXPECT_EQ(io.seek(io.context, 0, SEEK_END), -1);
        EXPECT_EQ(io.tell(io.context), -1);
    }
    EXPECT_SAME_BYTES(readAll(*source), body);
    EXPECT_EQ(server.requestCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Http, HttpSourceShape,
                         ::testing::Values(ShapeCase{"NoLengthSeekOff", 0, false}, ShapeCase{"NoLengthSeekOn", 1, false},
                                           ShapeCase{"LengthSeekOff", 0, true}, ShapeCase{"LengthSeekOn", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Seeks with "httpseek2" on and a known length: from the bytes at hand, or by a new request.

struct SeekCase {
    const char* name;
    Ranges ranges;
    uint32_t readFirst;  // bytes read before the seek
    uint32_t target;
    int requests;        // requests the server has seen once the bytes after the seek are read
    int64_t range;       // the range start of the last request, -1 for none
};

void PrintTo(const SeekCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpSourceSeek : public HttpSourceTest, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(HttpSourceSeek, ReadsTheBytesAtTheTarget) {
    const SeekCase c = GetParam();
    // More than the receive ring holds (64 KB by default), so that a far target is not at hand.
    const std::string body = scripted::patternBytes(200000);
    Server server(scripted::fileResponder(body, c.ranges));
    ASSERT_TRUE(server.listening());
    settingHttpSeek.set(1);

    auto source = open(server.url("/pattern.bin"));
    ASSERT_NE(source, nullptr);
    // Fills the receive ring to the prebuf1 level (half of it), so that near targets are at hand.
    source->startPlayback();
    EXPECT_SAME_BYTES(readSome(*source, c.readFirst), body.substr(0, c.readFirst));

    ASSERT_EQ(source->seek(c.target, 0), 0);
    EXPECT_EQ(source->tell(), c.target);
    EXPECT_SAME_BYTES(readSome(*source, 3000), body.substr(c.target, 3000));
    EXPECT_EQ(source->tell(), c.target + 3000);

    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(static_cast<int>(requests.size()), c.requests);
    EXPECT_EQ(scripted::rangeStart(requests.back()), c.range) << requests.back();
    // The length stays the one of the first response, not the rest a 206 announces.
    EXPECT_EQ(source->size(), body.size());
}

INSTANTIATE_TEST_SUITE_P(
    Http, HttpSourceSeek,
    ::testing::Values(
        // 20,000 - 1,000 bytes ahead are in the ring: they are dropped, and nothing is asked again.
        SeekCase{"ForwardWithinReceived", Ranges::Honour, 1000, 20000, 1, -1},
        SeekCase{"Backward", Ranges::Honour, 20000, 5000, 2, 5000},
        // The start of the stream is asked for without a range.
        SeekCase{"BackToTheStart", Ranges::Honour, 20000, 0, 2, -1},
        SeekCase{"ForwardBeyondReceived", Ranges::Honour, 0, 150000, 2, 150000},
        // A server that ignores the range sends the whole stream again with 200; the bytes before
        // the target are skipped.
        SeekCase{"BackwardRangeIgnored", Ranges::Ignore, 20000, 5000, 2, 5000},
        SeekCase{"ForwardRangeIgnored", Ranges::Ignore, 0, 150000, 2, 150000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpSourceTest, SeekPositionsBeforeAnyRead) {
    const std::string body = scripted::patternBytes(50000);
    Server server(scripted::fileResponder(body, Ranges::Honour));
    ASSERT_TRUE(server.listening());
    settingHttpSeek.set(1);
    auto source = open(server.url("/pattern.bin"));
    ASSERT_NE(source, nullptr);

    EXPECT_EQ(source->seek(0, 2), 0);
    EXPECT_EQ(source->tell(), body.size()) << "the end of the stream, before any read";
    // "From the current position" counts from where the last seek went, as tell reports it.
    EXPECT_EQ(source->seek(-100, 1), 0);
    EXPECT_EQ(source->tell(), body.size() - 100) << "seek(-100, 1) right after seek(0, 2)";
    EXPECT_EQ(source->seek(1000, 0), 0);
    EXPECT_EQ(source->seek(-1000, 1), 0);
    EXPECT_EQ(source->tell(), 0u) << "seek(-1000, 1) right after seek(1000, 0)";

    // Back at the start without having moved: the first response serves the read.
    EXPECT_EQ(source->seek(0, 0), 0);
    EXPECT_SAME_BYTES(readSome(*source, 1000), body.substr(0, 1000));
    EXPECT_EQ(server.requestCount(), 1);
}

// ---------------------------------------------------------------------------------------------
// The request lines, of the first request and of one after a redirect.

TEST_F(HttpSourceTest, EveryRequestNamesTheHostAndTheClient) {
    const std::string body = scripted::patternBytes(3000);
    int port = 0;
    Server server([&](const std::string&, int index) {
        if (index == 0) {
            return Reply{{{scripted::head("HTTP/1.1 302 Found", {"Location: http://localhost:" + std::to_string(port) +
                                                                     "/moved/there.ogg?x=1",
                                                                 "Content-Length: 0"})}}};
        }
        return Reply{{{scripted::head("HTTP/1.0 200 OK") + body}}};
    });
    ASSERT_TRUE(server.listening());
    port = server.port();

    auto source = open(server.url("/start.ogg", "localhost"));
    ASSERT_NE(source, nullptr) << "status lines: " << ::testing::PrintToString(takeStatusLines());
    EXPECT_SAME_BYTES(readAll(*source), body);

    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const char* const paths[] = {"/start.ogg", "/moved/there.ogg?x=1"};
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i) + ":\n" + requests[i]);
        const std::vector<std::string> lines = scripted::requestLines(requests[i]);
        ASSERT_GE(lines.size(), 5u);
        EXPECT_EQ(lines[0], std::string("GET ") + paths[i] + " HTTP/1.1");
        EXPECT_EQ(lines.back(), "");
        int host = -1, agent = -1, accept = -1;
        for (size_t n = 1; n + 1 < lines.size(); ++n) {
            const std::string& line = lines[n];
            if (line.rfind("Host:", 0) == 0) {
                EXPECT_EQ(host, -1) << "a second Host line";
                host = static_cast<int>(n);
                EXPECT_TRUE(line == "Host:localhost" || line == "Host:localhost:" + std::to_string(port)) << line;
            } else if (line == "User-Agent:Tarvox") {
                EXPECT_EQ(agent, -1);
                agent = static_cast<int>(n);
            } else if (line == "Accept:*/*") {
                EXPECT_EQ(accept, -1);
                accept = static_cast<int>(n);
            } else {
                ADD_FAILURE() << "unexpected request line: " << line;
            }
        }
        EXPECT_NE(host, -1);
        EXPECT_NE(agent, -1);
        EXPECT_GT(accept, agent) << "User-Agent comes before Accept";
    }
}

// ---------------------------------------------------------------------------------------------
// The stream's title from the response headers.

struct TitleCase {
    const char* name;
    std::vector<std::string> headers;
    const char* title;
};

void PrintTo(const TitleCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpSourceTitle : public HttpSourceTest, public ::testing::WithParamInterface<TitleCase> {};

TEST_P(HttpSourceTitle, ComesFromTheNameHeader) {
    const TitleCase c = GetParam();
    Server server(always({{{scripted::head("HTTP/1.0 200 OK", c.headers) + "body"}}}));
    ASSERT_TRUE(server.listening());
    auto source = open(server.url("/radio"));
    ASSERT_NE(source, nullptr);
    EXPECT_STREQ(source->title.data(), c.title);
}

INSTANTIATE_TEST_SUITE_P(
    Http, HttpSourceTitle,
    ::testing::Values(TitleCase{"IceName", {"ice-name: Morning Radio"}, "Morning Radio"},
                      TitleCase{"IcyNameAlone", {"icy-name:Night Radio"}, "Night Radio"},
                      TitleCase{"IceNameWinsOverIcyName", {"icy-name: Icy", "ice-name: Ice"}, "Ice"},
                      TitleCase{"NameInUpperCase", {"ICE-NAME: Loud Radio"}, "Loud Radio"},
                      TitleCase{"NoName", {"Content-Type: application/ogg"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Prebuffering before playback and after an underrun.

TEST_F(HttpSourceTest, StartPlaybackShowsProgressAndReturnsAtThePrebuf1Level) {
    settingPrebuf1.set(25);  // 16,384 bytes of the 64 KB buffer
    const uint32_t level = 65536 / 4;
    const std::string body = scripted::patternBytes(60000);
    const std::string head = scripted::head("HTTP/1.0 200 OK");
    // Paced pieces up to 24 KB, then the rest only once the test opens the gate.
    Reply reply{{{head}}};
    for (Piece& piece : scripted::inPieces(body.substr(0, 24576), 2048, 15)) reply.pieces.push_back(piece);
    reply.pieces.push_back({body.substr(24576), 0, true});
    Server server(always(reply));
    ASSERT_TRUE(server.listening());

    auto source = open(server.url("/live"));
    ASSERT_NE(source, nullptr);
    takeStatusLines();
    source->startPlayback();
    const bool waitedForTheRest = server.gatePassed();
    const int64_t sentAtReturn = server.bytesSent();
    server.openGate();

    EXPECT_FALSE(waitedForTheRest) << "startPlayback waited for more than the prebuf1 level";
    EXPECT_GE(sentAtReturn, static_cast<int64_t>(head.size() + level)) << "startPlayback returned below the level";
    const std::vector<std::string> lines = takeStatusLines();
    ASSERT_GE(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), kCleared) << "the status line is cleared at the end";
    int last = -1;
    int distinct = 0;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        const int percent = prebufferPercent(lines[i]);
        EXPECT_GE(percent, 0) << "not a prebuffering line: " << lines[i];
        EXPECT_LE(percent, 100);
        EXPECT_GE(percent, last) << "the figure went down";
        if (percent != last) ++distinct;
        last = percent;
    }
    EXPECT_EQ(distinct, static_cast<int>(lines.size()) - 1) << "a figure was shown twice in a row";
    EXPECT_GE(distinct, 2) << "the progress was shown as it grew: " << ::testing::PrintToString(lines);
    EXPECT_EQ(source->rebufferOnUnderrun, 1);
    EXPECT_SAME_BYTES(readAll(*source), body);
}

// The server holds the connection open after the last byte, so a source that waited for more
// than the rest of a stream of known length would wait until the gate's time limit.
class HttpSourceNearTheEnd : public HttpSourceTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(HttpSourceNearTheEnd, PrebufferingStopsWhenTheRestHasArrived) {
    const uint32_t length = GetParam();
    const std::string body = scripted::patternBytes(length);
    Reply reply{{{scripted::head("HTTP/1.1 200 OK", {"Content-Length: " + std::to_string(length)})}}, End::Hold};
    for (Piece& piece : scripted::inPieces(body, 2000, 20)) reply.pieces.push_back(piece);
    reply.pieces.push_back({"", 0, true});
    Server server(always(reply));
    ASSERT_TRUE(server.listening());

    auto source = open(server.url("/file.ogg"));
    ASSERT_NE(source, nullptr);
    // Prebuf1 is half the buffer, 32 KB: more than the whole of the short stream.
    source->startPlayback();
    EXPECT_FALSE(server.gatePassed()) << "startPlayback waited past the end of the stream";
    // Reading it all underruns near the end, where prebuf2 (48 KB) is more than what is left.
    EXPECT_SAME_BYTES(readSome(*source, length), body);
    EXPECT_FALSE(server.gatePassed()) << "the read waited past the end of the stream";
    EXPECT_EQ(readSome(*source, 100), "");
    EXPECT_FALSE(server.gatePassed()) << "a read at the end waited for the connection to close";
    server.openGate();
}

INSTANTIATE_TEST_SUITE_P(Http, HttpSourceNearTheEnd, ::testing::Values(6000u, 40000u));

TEST_F(HttpSourceTest, AnUnderrunShowsPrebufferingAgainUntilThePrebuf2Level) {
    settingPrebuf1.set(10);  // 6,553 bytes
    settingPrebuf2.set(50);  // 32,768 bytes
    const uint32_t level1 = 65536 / 10;
    const uint32_t level2 = 65536 / 2;
    const std::string body = scripted::patternBytes(90000);
    const std::string head = scripted::head("HTTP/1.0 200 OK");
    // 8 KB at once, a pause long enough for the reader to run dry, then paced pieces.
    Reply reply{{{head + body.substr(0, 8192)}}};
    std::vector<Piece> rest = scripted::inPieces(body.substr(8192), 4096, 10);
    rest.front().pauseBeforeMs = 300;
    reply.pieces.insert(reply.pieces.end(), rest.begin(), rest.end());
    Server server(always(reply));
    ASSERT_TRUE(server.listening());

    auto source = open(server.url("/live"));
    ASSERT_NE(source, nullptr);
    source->startPlayback();
    takeStatusLines();

    EXPECT_SAME_BYTES(readSome(*source, 20000), body.substr(0, 20000));
    // The read had at most what the server had sent: the bytes at hand after startPlayback, then
    // the prebuf2 level after the underrun.
    EXPECT_GE(server.bytesSent(), static_cast<int64_t>(head.size() + level1 + level2))
        << "the read went on before the prebuf2 level was reached";
    const std::vector<std::string> lines = takeStatusLines();
    ASSERT_GE(lines.size(), 2u) << "no prebuffering after the underrun";
    EXPECT_GE(prebufferPercent(lines.front()), 0) << lines.front();
    EXPECT_EQ(lines.back(), kCleared);
    EXPECT_SAME_BYTES(readAll(*source), body.substr(20000));
}

// ---------------------------------------------------------------------------------------------
// A head cut between two sends, right after a CR.

struct SplitCase {
    const char* name;
    const char* cutAfter;  // the first send ends right after this text of the head
    bool bodyStartsWithLf;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpSourceSplitHead : public HttpSourceTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(HttpSourceSplitHead, LeavesTheBodyUnchanged) {
    const SplitCase c = GetParam();
    const std::string head = scripted::head("HTTP/1.0 200 OK", {"Content-Type: application/ogg", "ice-name: Split"});
    const std::string body = (c.bodyStartsWithLf ? std::string("\n") : std::string()) + fixtureBytes("demo.ogg");
    const size_t cut = head.find(c.cutAfter);
    ASSERT_NE(cut, std::string::npos);
    const size_t split = cut + std::strlen(c.cutAfter);
    Server server(always({{{head.substr(0, split)}, {head.substr(split) + body, 150}}}));
    ASSERT_TRUE(server.listening());

    auto source = open(server.url("/split.ogg"));
    ASSERT_NE(source, nullptr) << "status lines: " << ::testing::PrintToString(takeStatusLines());
    EXPECT_STREQ(source->title.data(), "Split");
    EXPECT_SAME_BYTES(readAll(*source), body);
}

INSTANTIATE_TEST_SUITE_P(
    Http, HttpSourceSplitHead,
    ::testing::Values(SplitCase{"InTheEmptyLine", "Split\r\n\r", false},
                      SplitCase{"InTheEmptyLineBeforeALineFeedByte", "Split\r\n\r", true},
                      SplitCase{"AfterTheEmptyLine", "Split\r\n\r\n", false},
                      SplitCase{"AfterTheEmptyLineBeforeALineFeedByte", "Split\r\n\r\n", true},
                      SplitCase{"InAHeaderLine", "application/ogg\r", false},
                      SplitCase{"InTheStatusLine", "200 OK\r", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A chunked body.

// The body framed in chunks of odd sizes, with a size in upper and in lower case, an extension
// and a trailer line.
std::string chunkedWire(const std::string& body) {
    static const size_t sizes[] = {1, 7, 333, 4095, 10007, 2, 40000, 19};
    std::string wire;
    size_t at = 0;
    for (int i = 0; at < body.size(); ++i) {
        const size_t n = std::min(sizes[i % (sizeof sizes / sizeof sizes[0])], body.size() - at);
        char line[40];
        std::snprintf(line, sizeof line, i % 2 ? "%zx" : "%zX", n);
        wire += line;
        if (i == 3) wire += ";name=value";
        wire += "\r\n" + body.substr(at, n) + "\r\n";
        at += n;
    }
    return wire + "0\r\nX-Trailer: yes\r\n\r\n";
}

TEST_F(HttpSourceTest, AChunkedBodyArrivesWithoutItsFraming) {
    // Larger than the 64 KB body ring, so that the de-chunking waits for room as well.
    const std::string body = fixtureBytes("six.ogg");
    ASSERT_GT(body.size(), 65536u);
    Reply reply{{{scripted::head("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked", "ice-name: Chunks"})}}, End::Hold};
    // Pieces of 997 bytes cut through size lines, data and the CR LF after the data.
    for (Piece& piece : scripted::inPieces(chunkedWire(body), 997, 1)) reply.pieces.push_back(piece);
    // The connection stays open after the last chunk, as a server that keeps it alive does.
    reply.pieces.push_back({"", 0, true});
    Server server(always(reply));
    ASSERT_TRUE(server.listening());

    auto source = open(server.url("/chunks"));
    ASSERT_NE(source, nullptr) << "status lines: " << ::testing::PrintToString(takeStatusLines());
    EXPECT_EQ(source->size(), 0u);
    EXPECT_TRUE(source->canReconnect());
    EXPECT_STREQ(source->title.data(), "Chunks");
    EXPECT_SAME_BYTES(readAll(*source), body);
    EXPECT_FALSE(server.gatePassed()) << "the end was taken from the close, not from the last chunk";
    server.openGate();
}

// ---------------------------------------------------------------------------------------------
// A stop in each wait of the source.

enum class Stage { Connect, StartPlayback, Read };

struct StopCase {
    const char* name;
    std::string reply;  // sent at once; the connection then stays open
    Stage stage;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpSourceStop : public HttpSourceTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(HttpSourceStop, EndsTheWaitSoonAfterTheStopFlag) {
    const StopCase c = GetParam();
    Server server(always({{{c.reply}}, End::Hold}));
    ASSERT_TRUE(server.listening());
    ASSERT_TRUE(loadSocketLibrary());
    startSocketsOnce();
    const std::string url = server.url("/never");
    HttpSource source(url.c_str(), testHooks());
    if (c.stage != Stage::Connect) {
        ASSERT_TRUE(source.connect());
    }

    std::atomic<uint64_t> stoppedAt{0};
    std::thread stopper([&] {
        Sleep(300);
        stoppedAt = scripted::nowMs();
        stopFlag = true;
    });
    char block[5000];
    bool connected = true;
    uint32_t got = 0;
    switch (c.stage) {
    case Stage::Connect:
        connected = source.connect();
        break;
    case Stage::StartPlayback:
        source.startPlayback();
        break;
    case Stage::Read:
        got = source.read(sizeof block, block);
        break;
    }
    const uint64_t returnedAt = scripted::nowMs();
    stopper.join();
    const int64_t late = static_cast<int64_t>(returnedAt) - static_cast<int64_t>(stoppedAt.load());
    std::printf("[ stop     ] %s: returned %lld ms after the stop flag was set\n", c.name,
                static_cast<long long>(late));

    EXPECT_GE(late, 0) << "returned before the stop flag was set";
    // A guard against a hang, not a measure of speed: the waits poll every millisecond.
    EXPECT_LT(late, 2000);
    if (c.stage == Stage::Connect) {
        EXPECT_FALSE(connected);
    }
    if (c.stage == Stage::Read) {
        EXPECT_LE(got, 1000u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Http, HttpSourceStop,
    ::testing::Values(StopCase{"SilentServer", "", Stage::Connect},
                      StopCase{"StatusLineOnly", "HTTP/1.0 200 OK\r\n", Stage::Connect},
                      StopCase{"HeadOnly", "HTTP/1.0 200 OK\r\n\r\n", Stage::StartPlayback},
                      StopCase{"SomeOfTheBody", "HTTP/1.0 200 OK\r\n\r\n" + std::string(1000, 'x'), Stage::Read}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Failures, each with the status line that says why.

struct FailureCase {
    const char* name;
    std::string reply;  // to every request; empty: no server at all
    const char* status;
    int requests;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpSourceFailure : public HttpSourceTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HttpSourceFailure, OpenFailsWithTheReasonAsStatus) {
    const FailureCase c = GetParam();
    Server server(always({{{c.reply}}}));
    ASSERT_TRUE(server.listening());
    const std::string url =
        c.reply.empty() ? "http://127.0.0.1:" + std::to_string(scripted::closedPort()) + "/file.ogg" : server.url("/file.ogg");

    EXPECT_EQ(open(url), nullptr);
    const std::vector<std::string> lines = takeStatusLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.status) << ::testing::PrintToString(lines);
    EXPECT_EQ(server.requestCount(), c.requests);
}

std::string longHeaderBlock() {
    std::string text = "HTTP/1.0 200 OK\r\n";
    for (int i = 0; i < 80; ++i) text += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
    return text + "\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Http, HttpSourceFailure,
    ::testing::Values(
        FailureCase{"NotFound", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 404 Not Found", 1},
        FailureCase{"ClosedInTheHead", "HTTP/1.0 200 OK\r\nContent-Ty",
                    "connection closed before the response headers ended", 1},
        FailureCase{"HeaderLineTooLong", "HTTP/1.0 200 OK\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n",
                    "header line too long", 1},
        FailureCase{"HeaderBlockTooLarge", longHeaderBlock(), "header block too large", 1},
        FailureCase{"RedirectWithoutLocation", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n",
                    "redirect without a location", 1},
        // The first request and kMaxRedirects redirects are sent; the next redirect fails.
        FailureCase{"EndlessRedirects", "HTTP/1.1 302 Found\r\nLocation: /again\r\n\r\n", "too many redirects",
                    http::kMaxRedirects + 1},
        FailureCase{"NothingListens", "", "connecting to host", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The time limits, at their smallest (1 s): each ends its wait with the status line that names
// it, also when the server keeps sending a trickle that never completes the headers. A stream
// that stops in its body first hands over what arrived, then ends.

struct TimeLimitCase {
    const char* name;
    Reply reply;
    const char* status;
    // Body bytes the source hands over before it ends; -1: the open fails.
    int bodyBytes;
};

void PrintTo(const TimeLimitCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpSourceTimeLimit : public HttpSourceTest, public ::testing::WithParamInterface<TimeLimitCase> {};

TEST_P(HttpSourceTimeLimit, EndsTheWaitWithTheStatusOfItsLimit) {
    const TimeLimitCase& c = GetParam();
    settingTimeoutConnect.set(1);
    settingTimeoutAnswer.set(1);
    settingTimeoutStall.set(1);
    Server server(always(c.reply));
    ASSERT_TRUE(server.listening());
    std::unique_ptr<Source> source = open(server.url("/live.ogg"));
    if (c.bodyBytes < 0) {
        EXPECT_EQ(source, nullptr);
    } else {
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(readAll(*source).size(), static_cast<size_t>(c.bodyBytes));
        // Once ended, it stays ended, and says so again to nobody.
        char byte = 0;
        EXPECT_EQ(source->read(1, &byte), 0u);
    }
    const std::vector<std::string> lines = takeStatusLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.status) << ::testing::PrintToString(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(c.status)), 1) << ::testing::PrintToString(lines);
}

Reply trickledHeaders() {
    // A header line every 200 ms for 6 s: the headers never end within the limit, though bytes
    // keep coming.
    Reply reply;
    reply.pieces.push_back({"HTTP/1.0 200 OK\r\n"});
    for (int i = 0; i < 30; ++i) reply.pieces.push_back({"X-Line-" + std::to_string(i) + ": x\r\n", 200});
    reply.end = End::Hold;
    return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Http, HttpSourceTimeLimit,
    ::testing::Values(
        TimeLimitCase{"NoAnswer", Reply{{}, End::Hold}, "no answer from the server", -1},
        TimeLimitCase{"StatusLineOnly", Reply{{{"HTTP/1.0 200 OK\r\n"}}, End::Hold}, "no answer from the server", -1},
        TimeLimitCase{"HeadersTrickleForEver", trickledHeaders(), "no answer from the server", -1},
        TimeLimitCase{"BodyStops", Reply{{{"HTTP/1.0 200 OK\r\n\r\n" + std::string(1000, 'x')}}, End::Hold},
                      "the stream stopped sending", 1000},
        TimeLimitCase{"BodyStopsShortOfItsLength",
                      Reply{{{"HTTP/1.0 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(1000, 'x')}},
                            End::Hold},
                      "the stream stopped sending", 1000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpSourceTest, AWholeBodyHeldOpenIsNoStall) {
    // The stated length has all arrived; the server keeps the connection open as a keep-alive
    // server does. The body is complete: nothing is owed, and no stall is reported.
    settingTimeoutStall.set(1);
    Server server(always(Reply{{{"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x')}},
                               End::Hold}));
    ASSERT_TRUE(server.listening());
    std::unique_ptr<Source> source = open(server.url("/file.ogg"));
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(readAll(*source).size(), 1000u);
    // Past the limit, as a player whose output is full would pump it meanwhile.
    const uint64_t until = scripted::nowMs() + 1500;
    while (scripted::nowMs() < until) source->idle();
    const std::vector<std::string> lines = takeStatusLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("the stream stopped sending")), 0)
        << ::testing::PrintToString(lines);
}

// ---------------------------------------------------------------------------------------------
// The decoder reading a fixture through the source gives the PCM of the local file.

enum class Transport { Length, LengthRangesIgnored, Stream, Chunked };

struct DecodeCase {
    const char* name;
    const char* fixture;
    int httpSeek;
    Transport transport;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

struct Decoded {
    std::vector<float> samples;                // interleaved
    std::vector<std::pair<long, int>> formats;  // rate and channels at each change
};

// Blocks of at most 1024 frames from `read` (frames, 0 at the end, negative on an error), whose
// rate and channels `format` gives.
template <class Read, class Format>
Decoded decodeBlocks(int64_t frameLimit, Read read, Format format) {
    Decoded out;
    int64_t frames = 0;
    while (frames < frameLimit) {
        float** pcm = nullptr;
        const long n = read(pcm);
        if (n == OV_HOLE) continue;
        if (n <= 0) break;
        const std::pair<long, int> now = format();
        if (out.formats.empty() || out.formats.back() != now) out.formats.push_back(now);
        for (long i = 0; i < n; ++i) {
            for (int ch = 0; ch < now.second; ++ch) out.samples.push_back(pcm[ch][i]);
        }
        frames += n;
    }
    return out;
}

Decoded decode(OggVorbis_File* file, int64_t frameLimit) {
    return decodeBlocks(
        frameLimit, [&](float**& pcm) { return ov_read_float(file, &pcm, 1024, nullptr); },
        [&] {
            const vorbis_info* info = ov_info(file, -1);
            return std::pair<long, int>{info->rate, info->channels};
        });
}

Decoded decode(Decoder& decoder, int64_t frameLimit) {
    return decodeBlocks(
        frameLimit, [&](float**& pcm) { return decoder.read(pcm, 1024, Holes::PassOver); },
        [&] {
            LinkInfo info;
            decoder.linkInfo(-1, info);
            return std::pair<long, int>{static_cast<long>(info.rate), static_cast<int>(info.channels)};
        });
}

void expectSamePcm(const Decoded& http, const Decoded& local) {
    EXPECT_EQ(http.formats, local.formats);
    ASSERT_EQ(http.samples.size(), local.samples.size());
    size_t i = 0;
    while (i < http.samples.size() && http.samples[i] == local.samples[i]) ++i;
    EXPECT_EQ(i, http.samples.size()) << "the first differing sample is number " << i;
}

class HttpSourceDecode : public HttpSourceTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(HttpSourceDecode, GivesThePcmOfTheLocalFile) {
    const DecodeCase c = GetParam();
    const std::string path = fakehost::fixturePath(c.fixture);
    const std::string body = scripted::readFile(path);
    ASSERT_FALSE(body.empty()) << path;
    scripted::Responder responder;
    switch (c.transport) {
    case Transport::Length:
        responder = scripted::fileResponder(body, Ranges::Honour);
        break;
    case Transport::LengthRangesIgnored:
        responder = scripted::fileResponder(body, Ranges::Ignore);
        break;
    case Transport::Stream:
        responder = always({{{scripted::head("HTTP/1.0 200 OK", {"icy-name: Fixture"}) + body}}});
        break;
    case Transport::Chunked:
        responder = always({{{scripted::head("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}) + chunkedWire(body)}}});
        break;
    }
    Server server(responder);
    ASSERT_TRUE(server.listening());
    settingHttpSeek.set(c.httpSeek);

    const std::string url = server.url((std::string("/") + c.fixture).c_str());
    std::unique_ptr<Source> source(openSource(url.c_str(), OpenPurpose::Playback, testHooks()));
    ASSERT_NE(source, nullptr) << "status lines: " << ::testing::PrintToString(takeStatusLines());
    OggVorbis_File local{};
    ASSERT_EQ(ov_fopen(path.c_str(), &local), 0);

    const bool seekable = c.httpSeek && (c.transport == Transport::Length || c.transport == Transport::LengthRangesIgnored);
    EXPECT_EQ(source->decoder->seekable(), seekable);
    if (seekable) {
        EXPECT_EQ(source->decoder->links(), ov_streams(&local));
        EXPECT_EQ(source->decoder->totalFrames(-1), ov_pcm_total(&local, -1));
    }
    expectSamePcm(decode(*source->decoder, INT64_MAX), decode(&local, INT64_MAX));
    if (seekable) {
        // A seek into the middle: a ranged request (or a skip) and the same PCM from there.
        const int64_t middle = ov_pcm_total(&local, -1) / 2 + 123;
        EXPECT_EQ(source->decoder->pcmSeek(middle), 0);
        EXPECT_EQ(ov_pcm_seek(&local, middle), 0);
        expectSamePcm(decode(*source->decoder, 20000), decode(&local, 20000));
    }
    std::printf("[ requests ] %s: %d\n", c.name, server.requestCount());
    ov_clear(&local);
}

INSTANTIATE_TEST_SUITE_P(
    Http, HttpSourceDecode,
    ::testing::Values(DecodeCase{"Stereo44SeekOff", "stereo44.ogg", 0, Transport::Length},
                      DecodeCase{"Stereo44SeekOn", "stereo44.ogg", 1, Transport::Length},
                      DecodeCase{"Stereo44SeekOnRangesIgnored", "stereo44.ogg", 1, Transport::LengthRangesIgnored},
                      DecodeCase{"ChainedSeekOn", "chained.ogg", 1, Transport::Length},
                      DecodeCase{"ChainedStream", "chained.ogg", 0, Transport::Stream},
                      DecodeCase{"SixChannelsChunked", "six.ogg", 1, Transport::Chunked}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The socket library's bookkeeping. The test process imports the library itself (for the
// scripted server), so whether the plug-in loads it only with the first stream cannot be seen
// here; what can is that loading and shutting down are safe to repeat.

TEST_F(HttpSourceTest, SocketLibraryLoadAndShutdownAreSafeToRepeat) {
    const std::string body = scripted::patternBytes(5000);
    Server server(scripted::fileResponder(body, Ranges::Honour));
    ASSERT_TRUE(server.listening());

    ASSERT_TRUE(loadSocketLibrary());
    EXPECT_TRUE(loadSocketLibrary()) << "a second load";
    HMODULE pinned = pinSocketLibrary();
    EXPECT_NE(pinned, nullptr) << "no pin while the library is loaded";
    if (pinned) FreeLibrary(pinned);
    startSocketsOnce();
    startSocketsOnce();

    shutdownNetwork();
    shutdownNetwork();
    pinned = pinSocketLibrary();
    EXPECT_EQ(pinned, nullptr) << "the library still counts as loaded after shutdownNetwork";
    if (pinned) FreeLibrary(pinned);

    // The next stream loads and starts everything again.
    auto source = open(server.url("/again.bin"));
    ASSERT_NE(source, nullptr) << "status lines: " << ::testing::PrintToString(takeStatusLines());
    EXPECT_SAME_BYTES(readAll(*source), body);
}

}  // namespace
