/*
 * Unit tests for the HTTP helpers of a streaming client: URL splitting, Base64, GET and CONNECT
 * request building, status-line and header parsing, redirect resolution, proxy selection and
 * chunked transfer decoding. Most tests are tables of inputs and expected outputs run in a loop,
 * with SCOPED_TRACE or streamed messages naming the failing row. Request building is fed by
 * splitUrl, as a caller would do, while the other helpers are tested on their own. The chunked
 * decoder is driven through decodeInPieces, which splits input and output in several ways, and
 * each table row must give the same result under every split.
 */
#include "net/HttpProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using http::ChunkedDecoder;
using Status = ChunkedDecoder::Status;

// Expected parts per URL: the scheme comes out lowercased while the host keeps its case, and a
// missing port takes 80 or 443 from the scheme. A port that is not a number or exceeds 65535 gives
// 0, but digits before trailing junk still count, so 8000abc gives 8000. An empty path becomes
// "/". Credentials end at the first "@", so "a@b@c" yields "a" and host "b@c", and an "@" after
// the path starts stays in the path. A URL without a scheme, as a proxy setting is written, leaves
// the scheme empty.
TEST(HttpProtocol, SplitUrlTable) {
    const struct {
        const char* url;
        const char* scheme;
        const char* credentials;
        const char* host;
        int32_t port;
        const char* path;
    } cases[] = {
        {"http://u:p@h:81/s.ogg", "http", "u:p", "h", 81, "/s.ogg"},
        {"http://radio.test", "http", "", "radio.test", 80, "/"},
        {"HTTP://Radio.Test:8000/live?x=1#top", "http", "", "Radio.Test", 8000, "/live?x=1#top"},
        {"hTtPs://radio.test/", "https", "", "radio.test", 443, "/"},
        {"https://radio.test:8443", "https", "", "radio.test", 8443, "/"},
        {"http://host:abc/x", "http", "", "host", 0, "/x"},
        {"http://host:/x", "http", "", "host", 0, "/x"},
        {"http://host:70000/", "http", "", "host", 0, "/"},
        {"http://host:99999999999999999999/", "http", "", "host", 0, "/"},
        {"http://host:65535/", "http", "", "host", 65535, "/"},
        {"http://host:8000abc/", "http", "", "host", 8000, "/"},
        {"http://h/a@b:c", "http", "", "h", 80, "/a@b:c"},
        {"http://a@b@c/", "http", "a", "b@c", 80, "/"},
        {"http://%41b/%20x", "http", "", "%41b", 80, "/%20x"},
        {"user:pw@proxy:3128", "", "user:pw", "proxy", 3128, "/"},
        {"proxy.test:3128", "", "", "proxy.test", 3128, "/"},
        {"proxy.test", "", "", "proxy.test", 80, "/"},
        {"", "", "", "", 80, "/"},
        {"http://", "http", "", "", 80, "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        http::UrlParts parts;
        // Fields are preset to other values so each row checks that splitUrl overwrites every
        // field, including setting the port to 0 or the scheme default, rather than keeping what
        // the struct held.
        parts.port = 1;
        parts.host.assign("left over");
        http::splitUrl(c.url, parts);
        EXPECT_STREQ(parts.scheme.data(), c.scheme);
        EXPECT_STREQ(parts.credentials.data(), c.credentials);
        EXPECT_STREQ(parts.host.data(), c.host);
        EXPECT_EQ(parts.port, c.port);
        EXPECT_STREQ(parts.path.data(), c.path);
    }
}

// Standard Base64 with "+", "/" and "=" padding over a zero-terminated string.
TEST(HttpProtocol, Base64Table) {
    const struct {
        const char* text;
        const char* encoded;
    } cases[] = {
        // The test vectors of RFC 4648.
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        // Bytes above 0x7F are taken as unsigned values.
        {"\xff", "/w=="},
        {"\xfb\xff", "+/8="},
        {"\xc3\xa9t\xc3\xa9:\x80", "w6l0w6k6gA=="},
    };
    // PrintToString shows the input with escapes, since the rows with high bytes are not printable
    // text.
    for (const auto& c : cases) {
        EXPECT_STREQ(http::base64(c.text).data(), c.encoded) << testing::PrintToString(std::string(c.text));
    }
    // A null pointer gives an empty result, the same as an empty string.
    EXPECT_STREQ(http::base64(nullptr).data(), "");
}

// Splits url, builds a GET request into a buffer that starts out non-empty, and returns the buffer
// as a string; any error from buildRequest fails the calling test.
std::string request(const char* url, bool viaProxy, const char* proxyCredentials, const char* extra) {
    http::UrlParts parts;
    http::splitUrl(url, parts);
    // Starting with text shows that buildRequest replaces the buffer's contents rather than
    // appending to them.
    TextBuffer text("stale");
    const char* error = http::buildRequest(url, parts, viaProxy, proxyCredentials, extra, text);
    EXPECT_EQ(error, nullptr);
    return text.data();
}

// Sent straight to the server, the request line carries only the path and query, and the Host line
// has no port. The URL's own credentials become an Authorization header, while an empty proxy
// credential adds nothing. The extra headers go in as given, before the closing blank line.
TEST(HttpProtocol, RequestToTheServerCarriesThePathAndTheTargetsCredentials) {
    EXPECT_EQ(request("http://u:p@radio.test:8000/live.ogg?x=1", false, "", "Icy-MetaData:1\r\nUser-Agent: t/1\r\n"),
              "GET /live.ogg?x=1 HTTP/1.1\r\n"
              "Host:radio.test\r\n"
              "Authorization: Basic dTpw\r\n"
              "Icy-MetaData:1\r\n"
              "User-Agent: t/1\r\n"
              "\r\n");
    // Null proxy credentials and null extra headers are allowed and give the minimal two-line
    // request.
    EXPECT_EQ(request("http://radio.test", false, nullptr, nullptr), "GET / HTTP/1.1\r\nHost:radio.test\r\n\r\n");
}

// Through a proxy, the request line carries the whole URL, credentials and port included, while
// Host still has the bare host. Non-empty proxy credentials add Proxy-Authorization after
// Authorization.
TEST(HttpProtocol, RequestThroughAProxyCarriesTheWholeUrl) {
    EXPECT_EQ(request("http://radio.test:81/a.ogg", true, "", nullptr),
              "GET http://radio.test:81/a.ogg HTTP/1.1\r\nHost:radio.test\r\n\r\n");
    EXPECT_EQ(request("http://me:pw@radio.test/a.ogg", true, "pu:pp", "X-One: 1\r\n"),
              "GET http://me:pw@radio.test/a.ogg HTTP/1.1\r\n"
              "Host:radio.test\r\n"
              "Authorization: Basic bWU6cHc=\r\n"
              "Proxy-Authorization: Basic cHU6cHA=\r\n"
              "X-One: 1\r\n"
              "\r\n");
}

TEST(HttpProtocol, UrlThatFillsTheRoomExactlyFitsAndOneByteMoreFails) {
    // The request line is "GET ", the URL or path, " HTTP/1.1" CR LF and a terminator; the
    // "Host:" line is "Host:", the host, CR LF and a terminator.
    const uint32_t pathRoom = http::kRequestLineRoom - 4 - 11 - 1;
    const uint32_t hostRoom = http::kRequestLineRoom - 5 - 2 - 1;
    const struct {
        std::string url;
        bool viaProxy;
        bool fits;
    } cases[] = {
        {"http://h/" + std::string(pathRoom - 1, 'p'), false, true},
        {"http://h/" + std::string(pathRoom, 'p'), false, false},
        {"http://h/" + std::string(pathRoom - 9, 'p'), true, true},
        {"http://h/" + std::string(pathRoom - 8, 'p'), true, false},
        {"http://" + std::string(hostRoom, 'h') + "/", false, true},
        {"http://" + std::string(hostRoom + 1, 'h') + "/", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "URL length " << c.url.size() << (c.viaProxy ? " via proxy" : ""));
        http::UrlParts parts;
        http::splitUrl(c.url.c_str(), parts);
        TextBuffer text("stale");
        // Proxy credentials and extra headers are null here, so only the request line and the Host
        // line can run out of room.
        const char* error = http::buildRequest(c.url.c_str(), parts, c.viaProxy, nullptr, nullptr, text);
        if (c.fits) {
            EXPECT_EQ(error, nullptr);
            const std::string expected = "GET " + (c.viaProxy ? c.url : std::string(parts.path.data())) +
                                         " HTTP/1.1\r\nHost:" + parts.host.data() + "\r\n\r\n";
            EXPECT_EQ(text.data(), expected);
        } else {
            EXPECT_STREQ(error, "URL too long");
            // On overflow the error text is returned and the buffer is left empty, holding neither
            // a partial request nor the earlier "stale" text.
            EXPECT_STREQ(text.data(), "");
        }
    }
}

// CONNECT names the host and port, filling in the scheme's default port, and repeats them in a
// Host header with a space after the colon. It leaves out the path and the URL's own credentials;
// only proxy credentials become a header.
TEST(HttpProtocol, ConnectRequestNamesHostAndPortAndCarriesOnlyTheProxysCredentials) {
    const struct {
        const char* url;
        const char* proxyCredentials;
        const char* expected;
    } cases[] = {
        {"https://radio.test/live.ogg", nullptr, "CONNECT radio.test:443 HTTP/1.1\r\nHost: radio.test:443\r\n\r\n"},
        {"https://me:pw@radio.test:8443/a?b", "pu:pp",
         "CONNECT radio.test:8443 HTTP/1.1\r\nHost: radio.test:8443\r\n"
         "Proxy-Authorization: Basic cHU6cHA=\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        http::UrlParts parts;
        http::splitUrl(c.url, parts);
        TextBuffer text("stale");
        EXPECT_EQ(http::buildConnectRequest(parts, c.proxyCredentials, text), nullptr);
        EXPECT_STREQ(text.data(), c.expected);
    }
    // "CONNECT ", the host, ":443", " HTTP/1.1" CR LF and a terminator fill the room exactly.
    const uint32_t hostRoom = http::kRequestLineRoom - 8 - 4 - 11 - 1;
    // The URL is https with no port, so the port written is ":443". hostRoom letters fill the room
    // exactly and must succeed, while one more letter must fail.
    for (const uint32_t length : {hostRoom, hostRoom + 1}) {
        http::UrlParts parts;
        http::splitUrl(("https://" + std::string(length, 'h') + "/").c_str(), parts);
        TextBuffer text;
        const char* error = http::buildConnectRequest(parts, nullptr, text);
        EXPECT_EQ(error == nullptr, length == hostRoom) << length;
    }
}

// The code is read from the token after the first run of spaces or tabs. It is accepted only as
// exactly three digits followed by whitespace or the end of the line. Both HTTP/1.x and ICY first
// words pass, but a line starting with a space fails. A later number on the line is ignored, so
// the 404 row keeps 404.
TEST(HttpProtocol, StatusCodeTable) {
    const struct {
        const char* line;
        int code;
    } cases[] = {
        {"HTTP/1.1 200 OK", 200},
        {"ICY 200 OK", 200},
        {"HTTP/1.0 302", 302},
        {"HTTP/1.1  206 Partial Content", 206},
        {"HTTP/1.1\t301\tMoved", 301},
        {"HTTP/1.1 404 Not Found 200", 404},
        {"HTTP/1.1 2000 x", -1},
        {"HTTP/1.1 20 OK", -1},
        {"HTTP/1.1 200OK", -1},
        {"HTTP/1.1 OK 200", -1},
        {" 200 OK", -1},
        {"HTTP/1.1", -1},
        {"HTTP/1.1 ", -1},
        {"garbage", -1},
        {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(http::statusCode(c.line), c.code) << '"' << c.line << '"';
    // A null line counts as unparseable and gives -1.
    EXPECT_EQ(http::statusCode(nullptr), -1);
}

// Among these codes, only 200 and 206 count as success, so 204 does not. Redirects are 301, 302,
// 303, 307 and 308, while 300 and 304 are neither.
TEST(HttpProtocol, SuccessAndRedirectCodes) {
    const struct {
        int code;
        bool success;
        bool redirect;
    } cases[] = {
        {200, true, false},  {206, true, false},  {204, false, false}, {301, false, true},  {302, false, true},
        {303, false, true},  {307, false, true},  {308, false, true},  {300, false, false}, {304, false, false},
        {404, false, false}, {-1, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::isSuccessStatus(c.code), c.success) << c.code;
        EXPECT_EQ(http::isRedirectStatus(c.code), c.redirect) << c.code;
    }
}

// A header block as the client keeps it: each line followed by a zero byte, one more at the end.
std::string headerBlock(const std::vector<std::string>& lines) {
    std::string block;
    for (const std::string& line : lines) block += line + '\0';
    // The final extra zero marks the end of the block, so an empty list gives a single zero byte
    // before the string's own terminator.
    return block + '\0';
}

// Names match case-insensitively, and a trailing colon on the name is accepted. Spaces and tabs
// after the header's colon are skipped, and the value is the rest of the line, colons included. A
// space before the colon, a partial name or an empty name gives no match.
TEST(HttpProtocol, FindHeaderTable) {
    // The two content-length lines, in different case, show that the first match wins. The "-X"
    // line checks that a name must be followed by the colon, not merely start the header.
    const std::string block = headerBlock({
        "Content-Length-X: 9",
        "Content-Type: audio/ogg",
        "content-length:  1234",
        "Content-Length: 99",
        "X-Tab:\t \tv",
        "Spaced : no",
        "Empty:",
        "icy-name:Radio: One",
    });
    const struct {
        const char* name;
        const char* value;  // null: no match
    } cases[] = {
        {"Content-Length", "1234"},
        {"content-length:", "1234"},
        {"CONTENT-LENGTH", "1234"},
        {"Content-Length-X", "9"},
        {"Content", nullptr},
        {"Content-Length-", nullptr},
        {"X-Tab", "v"},
        {"Spaced", nullptr},
        {"Empty", ""},
        {"ICY-NAME", "Radio: One"},
        {"Missing", nullptr},
        {"", nullptr},
        {":", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const char* value = http::findHeader(block.c_str(), c.name);
        if (c.value == nullptr) {
            EXPECT_EQ(value, nullptr);
        } else {
            ASSERT_NE(value, nullptr);
            EXPECT_STREQ(value, c.value);
            // The value points into the block.
            EXPECT_GE(value, block.data());
            EXPECT_LT(value, block.data() + block.size());
        }
    }
    // A null block or a null name gives null.
    EXPECT_EQ(http::findHeader(nullptr, "Content-Length"), nullptr);
    EXPECT_EQ(http::findHeader(block.c_str(), nullptr), nullptr);
    const std::string empty = headerBlock({});
    EXPECT_EQ(http::findHeader(empty.c_str(), "Content-Length"), nullptr);
}

// An absolute location is returned as is, scheme case untouched, and a "//" location takes the
// base scheme. An absolute path keeps the base's credentials and port. A relative path replaces
// what follows the last slash of the base path, dropping the base query and fragment. A query-only
// location keeps the base path and swaps the query. A base with no path acts as "/".
TEST(HttpProtocol, ResolveLocationTable) {
    const struct {
        const char* base;
        const char* location;
        const char* resolved;
    } cases[] = {
        {"http://a.test/x/y.ogg", "http://b.test/z.ogg", "http://b.test/z.ogg"},
        {"http://a.test/x/y.ogg", "HTTPS://b.test:8443/", "HTTPS://b.test:8443/"},
        {"https://a.test:8443/x", "//b.test/z", "https://b.test/z"},
        {"http://u:p@a.test:8000/x/y?q=1", "/other/path?z", "http://u:p@a.test:8000/other/path?z"},
        {"http://a.test/dir/file.ogg?q=/x/y", "next.ogg", "http://a.test/dir/next.ogg"},
        {"http://a.test/dir/file.ogg?q=1#f", "?q=2", "http://a.test/dir/file.ogg?q=2"},
        {"http://a.test/dir/", "sub/x", "http://a.test/dir/sub/x"},
        {"http://a.test", "stream", "http://a.test/stream"},
        {"http://a.test", "?x", "http://a.test/?x"},
        // Dot segments are worked out, never above the root; the query keeps its dots.
        {"http://a.test/dir/x", "../up", "http://a.test/up"},
        {"http://a.test/rdot/a/b", "../../files/F", "http://a.test/files/F"},
        {"http://a.test/a/b", "../../../../x", "http://a.test/x"},
        {"http://a.test/a/b", "./c/./d/..", "http://a.test/a/c/"},
        {"http://a.test/a/b", "/x/../y/.?q=../z", "http://a.test/y/?q=../z"},
        {"http://a.test/a/b", "..", "http://a.test/"},
        // A "://" further on, in a query, does not make the location absolute.
        {"http://a.test/go", "/r?to=http://b.test/", "http://a.test/r?to=http://b.test/"},
        {"http://a.test/dir/go", "r?to=http://b.test/", "http://a.test/dir/r?to=http://b.test/"},
        // A base without a scheme, as a user may type it, leaves the result without one.
        {"a.test/dir/x", "//b.test/y", "b.test/y"},
        {"a.test/dir/x", "y", "a.test/dir/y"},
        {"http://a.test/dir/", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.base << " + " << c.location);
        EXPECT_STREQ(http::resolveLocation(c.base, c.location).data(), c.resolved);
    }
    // A null location gives an empty result, as an empty one does.
    EXPECT_STREQ(http::resolveLocation("http://a.test/", nullptr).data(), "");
}

// Mode 2 sends every URL through the proxy, and mode 1 only URLs whose port is 80, written or
// implied; a leading zero, as in 080, still counts. Modes 0, 3 and -1 never use it, and neither
// does a null or empty proxy. In mode 1 the port is read from the host part only, after any
// credentials and before the path. An empty port after a colon does not count as 80.
TEST(HttpProtocol, ProxyAppliesTable) {
    const struct {
        const char* proxy;
        int mode;
        const char* url;
        bool applies;
    } cases[] = {
        {"", 2, "http://a.test/", false},
        {nullptr, 2, "http://a.test/", false},
        {"proxy:3128", 2, "http://a.test:81/", true},
        {"proxy:3128", 0, "http://a.test/", false},
        {"proxy:3128", 3, "http://a.test/", false},
        {"proxy:3128", -1, "http://a.test/", false},
        {"proxy:3128", 1, "http://a.test/", true},
        {"proxy:3128", 1, "http://a.test", true},
        {"proxy:3128", 1, "http://a.test:80/", true},
        {"proxy:3128", 1, "http://a.test:080/x", true},
        {"proxy:3128", 1, "a.test:80", true},
        {"proxy:3128", 1, "http://a.test:81/", false},
        {"proxy:3128", 1, "http://a.test:8080/", false},
        {"proxy:3128", 1, "http://a.test:800", false},
        {"proxy:3128", 1, "http://a.test:/x", false},
        {"proxy:3128", 1, "http://a.test/x:81", true},
        // Credentials have a colon of their own; the port is the host's.
        {"proxy:3128", 1, "http://u:p@a.test/", true},
        {"proxy:3128", 1, "http://u:p@a.test:81/", false},
        {"proxy:3128", 1, "http://a.test/path@x:81", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::proxyApplies(c.proxy, c.mode, c.url), c.applies)
            << (c.proxy ? c.proxy : "(null)") << " mode " << c.mode << " " << c.url;
    }
}

// Outcome of one decodeInPieces run: the last status, all output joined together, and the total
// input bytes the decoder took.
struct Decoded {
    Status status = Status::More;
    std::string body;
    size_t consumed = 0;
};

// Feeds `input` in pieces of `piece` bytes to one decoder with an output of `outRoom` bytes,
// calling again while a piece is not used up, as a client does.
Decoded decodeInPieces(const std::string& input, size_t piece, uint32_t outRoom) {
    // One decoder serves the whole run, so its state must carry across pieces split anywhere, even
    // inside a size line or a CRLF.
    ChunkedDecoder decoder;
    Decoded result;
    // The output buffer is reused for every call, so produced bytes are appended to the body
    // before the next call overwrites them.
    std::vector<uint8_t> out(outRoom);
    const auto* bytes = reinterpret_cast<const uint8_t*>(input.data());
    // The loop stops at the end of the input or as soon as the status leaves More, so bytes after
    // Done are never offered again.
    for (size_t start = 0; start < input.size() && result.status == Status::More; start += piece) {
        const uint32_t length = static_cast<uint32_t>(std::min(piece, input.size() - start));
        uint32_t used = 0;
        // A call may stop early when the output room runs out, so the rest of the piece is offered
        // again at the advanced position.
        while (result.status == Status::More && used < length) {
            uint32_t consumed = 0;
            uint32_t produced = 0;
            const uint8_t* in = bytes + start + used;
            result.status = decoder.decode(in, length - used, out.data(), outRoom, consumed, produced);
            EXPECT_LE(consumed, length - used);
            EXPECT_LE(produced, outRoom);
            // A call that takes nothing and gives nothing while still returning More would spin
            // here forever, so it is reported as a failure.
            if (consumed == 0 && produced == 0 && result.status == Status::More) {
                ADD_FAILURE() << "no progress at byte " << start + used;
                return result;
            }
            used += consumed;
            result.consumed += consumed;
            result.body.append(reinterpret_cast<const char*>(out.data()), produced);
        }
    }
    // The decoder's stored status must match what its last decode call returned.
    EXPECT_EQ(decoder.status(), result.status);
    return result;
}

// The consumed count stops after the final empty line. In "bytes after the end", the 6 bytes of
// the first chunk and the 5 of "0\r\n\r\n" make 11, leaving the following response unread. With
// More, all input given is taken, so "5\r\nabc" gives 6. Data produced before a Bad status is kept
// in the body.
TEST(HttpProtocol, ChunkedDecoderTable) {
    const struct {
        const char* what;
        std::string input;
        Status status;
        std::string body;
        size_t consumed;  // checked for Done and More only
    } cases[] = {
        {"chunks", "4\r\nabcd\r\n5\r\nefghi\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\n\r\n", Status::Done,
         "abcdefghi in\r\n\r\nchunks.", 43},
        {"extensions", "3;name=value\r\nabc\r\n2 ; x=\"y\"\r\nde\r\n0;last\r\n\r\n", Status::Done, "abcde", 44},
        {"trailers", "2\r\nhi\r\n0\r\nExpires: never\r\nX: y\r\n\r\n", Status::Done, "hi", 34},
        {"hex digits in both cases", "a\r\n0123456789\r\nA\r\nabcdefghij\r\n1f\r\n" + std::string(31, 'x') +
                                         "\r\n1F\r\n" + std::string(31, 'y') + "\r\n0\r\n\r\n",
         Status::Done, "0123456789abcdefghij" + std::string(31, 'x') + std::string(31, 'y'), 109},
        {"leading zeros", "0003\r\nabc\r\n000\r\n\r\n", Status::Done, "abc", 18},
        {"bytes after the end", "1\r\nx\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", Status::Done, "x", 11},
        {"body not complete yet", "5\r\nabc", Status::More, "abc", 6},
        {"size of 2^40 is allowed", "10000000000\r\nab", Status::More, "ab", 15},
        {"size above 2^40", "10000000001\r\n", Status::Bad, "", 0},
        {"very long size", "1000000000000000000000000000001\r\n", Status::Bad, "", 0},
        {"size line not hexadecimal", "x\r\n", Status::Bad, "", 0},
        {"empty size line", "\r\n", Status::Bad, "", 0},
        {"negative size", "-1\r\n", Status::Bad, "", 0},
        {"size line ended by LF alone", "3\nabc\r\n0\r\n\r\n", Status::Bad, "", 0},
        {"CR without LF after the size", "3\rabc", Status::Bad, "", 0},
        {"data longer than the size", "3\r\nabcd\r\n0\r\n\r\n", Status::Bad, "abc", 0},
        {"LF alone after the data", "3\r\nabc\n0\r\n\r\n", Status::Bad, "abc", 0},
        {"CR without LF after the data", "3\r\nabc\rX", Status::Bad, "abc", 0},
        {"trailer line ended by LF alone", "0\r\nX: y\n\r\n", Status::Bad, "", 0},
    };
    // Whole, byte by byte, into a one-byte output, and mixed sizes: the same outcome each time.
    const struct {
        size_t piece;
        uint32_t outRoom;
    } feeds[] = {{100000, 4096}, {1, 4096}, {100000, 1}, {1, 1}, {7, 3}};
    // Piece 100000 is longer than every input, so it hands over the whole input at once. Piece 1
    // splits between every byte, and output room 1 allows one data byte per call.
    for (const auto& c : cases) {
        for (const auto& feed : feeds) {
            SCOPED_TRACE(testing::Message() << c.what << ", pieces of " << feed.piece << ", output " << feed.outRoom);
            const Decoded decoded = decodeInPieces(c.input, feed.piece, feed.outRoom);
            EXPECT_EQ(decoded.status, c.status);
            EXPECT_EQ(decoded.body, c.body);
            if (c.status != Status::Bad) {
                EXPECT_EQ(decoded.consumed, c.consumed);
            }
        }
    }
}

TEST(HttpProtocol, ChunkedSizeLineLimit) {
    // The size line counts its digits and extension; 4096 bytes of them are the most allowed.
    const std::string longest = "1;" + std::string(4094, 'e');
    // "1;" plus 4094 bytes of extension is a 4096-byte size line and decodes; one more byte of
    // extension makes it Bad.
    EXPECT_EQ(decodeInPieces(longest + "\r\nz\r\n0\r\n\r\n", 1000, 16).body, "z");
    EXPECT_EQ(decodeInPieces(longest + "e\r\nz\r\n0\r\n\r\n", 1000, 16).status, Status::Bad);
    // 4096 zeros parse as a size of zero, so the following CRLF closes an empty trailer and the
    // body is Done. 4097 zeros exceed the limit even though the value is still zero.
    EXPECT_EQ(decodeInPieces(std::string(4096, '0') + "\r\n\r\n", 1000, 16).status, Status::Done);
    EXPECT_EQ(decodeInPieces(std::string(4097, '0') + "\r\n\r\n", 1000, 16).status, Status::Bad);
}

TEST(HttpProtocol, ChunkedDecoderStopsForGoodAfterDoneOrBad) {
    // sizeof counts the literal's terminating zero, hence "sizeof more - 1" in the calls below.
    const uint8_t more[] = "1\r\nx\r\n0\r\n\r\n";
    uint8_t out[16];
    uint32_t consumed = 0;
    uint32_t produced = 0;

    ChunkedDecoder done;
    const uint8_t body[] = "0\r\n\r\n";
    // Once "0\r\n\r\n" reaches Done, offering a full chunked body must leave consumed and produced
    // at zero and keep returning Done.
    ASSERT_EQ(done.decode(body, 5, out, sizeof out, consumed, produced), Status::Done);
    EXPECT_EQ(done.decode(more, sizeof more - 1, out, sizeof out, consumed, produced), Status::Done);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(produced, 0u);

    ChunkedDecoder bad;
    const uint8_t broken[] = "g\r\n";
    // "g" is not a hexadecimal digit, so the first call already returns Bad, and the state stays
    // Bad afterwards.
    ASSERT_EQ(bad.decode(broken, 3, out, sizeof out, consumed, produced), Status::Bad);
    EXPECT_EQ(bad.decode(more, sizeof more - 1, out, sizeof out, consumed, produced), Status::Bad);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(produced, 0u);
    EXPECT_EQ(bad.status(), Status::Bad);

    // Nothing given, nothing done; no room for output still takes the framing.
    ChunkedDecoder idle;
    // Null input and output with zero lengths are accepted, consume nothing and leave the status
    // at More.
    EXPECT_EQ(idle.decode(nullptr, 0, nullptr, 0, consumed, produced), Status::More);
    EXPECT_EQ(consumed, 0u);
    // The 3 bytes offered are the size line "1\r\n", which needs no output room, so all of them
    // are consumed and nothing is produced.
    EXPECT_EQ(idle.decode(more, 3, nullptr, 0, consumed, produced), Status::More);
    EXPECT_EQ(consumed, 3u);
    EXPECT_EQ(produced, 0u);
}

}  // namespace
