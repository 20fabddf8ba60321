// The text side of the HTTP client, free of sockets and of Windows: URLs and their parts, the
// request text, status lines, header lookup, redirect targets, the proxy decision and the
// de-chunking of a chunked body. Everything a server sends is untrusted input here: every
// function is bounded by the sizes below and never reads past what it is given.
#pragma once

#include <cstdint>

#include "util/TextBuffer.h"

namespace http {

// A header line longer than this fails the request ("header line too long").
constexpr uint32_t kMaxHeaderLine = 8192;
// Header lines of one response, each counted with one byte for its end; past this the request
// fails ("header block too large").
constexpr uint32_t kMaxHeaderBlock = 65536;
// Redirects followed for one request; the next one fails it ("too many redirects").
constexpr int kMaxRedirects = 20;
// Room for the request line and for the "Host:" line, each with its CR LF and a terminator;
// a URL that does not fit fails ("URL too long") rather than being cut.
constexpr uint32_t kRequestLineRoom = 1024;

// A URL taken apart. Nothing is decoded: percent escapes, query and fragment stay in the path
// as written.
struct UrlParts {
    TextBuffer scheme;       // lower case, without "://"; empty when the text has none
    TextBuffer credentials;  // "user:password" before an "@", empty when none
    TextBuffer host;
    TextBuffer path;         // from the first "/" after the host; "/" when there is none
    int32_t port = 80;       // the digits after the host's first ":", 0 when there are none or
                             // the number is above 65535; when no port is given, 443 for the
                             // scheme "https" and 80 for any other
};

// The scheme of URLs that go through TLS.
constexpr char kSecureScheme[] = "https";

// Splits a URL or a proxy text ("host:port", "user:pass@host:port", "http://host/..."):
// 1. only what follows the first "://" is used; the scheme before it is kept, lower case;
// 2. the path starts at the first "/" of that rest ("/" when there is none);
// 3. the credentials are what comes before the first "@" of what is left, if it has one;
// 4. the host is the rest up to its first ":", the port the number after it (see UrlParts).
void splitUrl(const char* url, UrlParts& parts);

// Base64 of the bytes of `text` (up to its terminator) with the standard alphabet and "="
// padding, no line breaks.
TextBuffer base64(const char* text);

// The GET request for `url`, whose parts are `target`. With viaProxy the request line carries
// the whole URL unchanged, else the path. Lines, each ending in CR LF: "GET ... HTTP/1.1",
// "Host:" and the host name, "Authorization: Basic ..." when the target has credentials,
// "Proxy-Authorization: Basic ..." when proxyCredentials is not empty, then `extraHeaders`
// as they are (each line already ending in CR LF; null for none), then an empty line.
// Returns null with the request in `request`, or the error text ("URL too long") when the
// request line or the "Host:" line does not fit kRequestLineRoom.
const char* buildRequest(const char* url, const UrlParts& target, bool viaProxy, const char* proxyCredentials,
                         const char* extraHeaders, TextBuffer& request);

// The request that asks a proxy for a tunnel to the target's host and port (for a TLS
// connection through it): "CONNECT host:port HTTP/1.1", "Host: host:port", then
// "Proxy-Authorization: Basic ..." when proxyCredentials is not empty, then an empty line.
// Returns null with the request in `request`, or "URL too long" when a line does not fit
// kRequestLineRoom.
const char* buildConnectRequest(const UrlParts& target, const char* proxyCredentials, TextBuffer& request);

// The status code of a status line such as "HTTP/1.1 200 OK", "HTTP/1.0 302 Found" or
// "ICY 200 OK": the three digits that follow the first run of blanks after the first word,
// when a blank or the end of the line follows them; -1 when the line has no such code.
int statusCode(const char* line);
// 200 and 206.
bool isSuccessStatus(int code);
// 301, 302, 303, 307 and 308.
bool isRedirectStatus(int code);

// The value of the first header line in `block` whose name is `name` (a trailing ":" on the
// name is optional; ASCII letter case is ignored): what follows the colon and any blanks.
// `block` holds the lines in arrival order, each followed by a zero byte, and one more zero
// byte at the end. Null when the name is empty, the block null, or no line matches.
const char* findHeader(const char* block, const char* name);

// The absolute URL that a "Location:" value names, seen from `base`:
// - a value that starts with a scheme and "://" is used as it is (a "://" further on, as in
//   "/go?to=http://x", does not count);
// - "//host/..." takes the scheme of base;
// - "/path" keeps base's scheme, credentials, host and port;
// - anything else replaces what follows the last "/" of base's path (its query and fragment
//   cut off first); "?query" replaces only the query (and fragment);
// and in the last three cases "." and ".." path segments are worked out ("/a/b/../c" is
// "/a/c"), never above the root. Empty when the value is empty.
TextBuffer resolveLocation(const char* base, const char* location);

// Whether the proxy applies to `url` under "proxy_mode": never with an empty proxy text;
// mode 2 always; mode 1 when the URL names no port or port 80 (looking at the host part: what
// follows the first "://" and any "user:password@", up to the first ":" or "/"); mode 0 and
// any other value never.
bool proxyApplies(const char* proxyText, int mode, const char* url);

// Takes the framing out of a body sent with "Transfer-Encoding: chunked", bit by bit as the
// bytes arrive: chunk-size lines (hexadecimal; blanks and extensions after it ignored), the
// data, the CR LF after each chunk, the last chunk of size 0 and the trailer lines up to the
// empty line.
// The state is a few words; the decoder never allocates.
class ChunkedDecoder {
public:
    enum class Status {
        More,  // everything given was used, or the output is full; give more
        Done,  // the body is complete; bytes after it are not consumed
        Bad,   // the framing is broken: a size line longer than 4096 bytes or not hexadecimal,
               // a size above 2^40, a chunk not followed by CR LF, a size or trailer line not
               // ended by CR LF, a trailer line longer than kMaxHeaderLine
    };

    // Decodes from `in` into `out` until the input is used up, the output is full, the body
    // ends or the framing breaks. `consumed` and `produced` get the bytes used and written.
    // Once Done or Bad, it stays so and consumes nothing more.
    Status decode(const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t outRoom, uint32_t& consumed,
                  uint32_t& produced);

    Status status() const { return status_; }

private:
    enum class Phase : uint8_t { Size, SizeExtension, SizeLf, Data, DataCr, DataLf, Trailer, TrailerLf, Done };
    Phase phase_ = Phase::Size;
    Status status_ = Status::More;
    uint64_t remaining_ = 0;   // data bytes left in the current chunk
    uint32_t lineBytes_ = 0;   // bytes of the current size or trailer line so far
    bool sawDigit_ = false;
};

}  // namespace http
