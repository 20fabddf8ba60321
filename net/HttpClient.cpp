/*
 * Fetches one URL over HTTP or HTTPS on top of a Connection, optionally through a proxy, and
 * follows redirects by starting over with the new address. start builds the request and opens the
 * connection; the owner then calls run repeatedly, which pumps the connection, reads header lines
 * out of its receive ring, acts on the state they reach and checks the connect and answer time
 * limits. For HTTPS through a proxy a CONNECT request goes first and TLS starts on the same socket
 * once the proxy agrees. After the headers the body is read either straight from the receive ring
 * or, for chunked encoding, from body_, which decodeChunks fills.
 */
#include "net/HttpClient.h"

#include <windows.h>

#include <cstring>

#include "net/TlsLibrary.h"
#include "settings/Settings.h"

namespace {

// Connections get at least this much receive room, so that a header line up to the cap fits.
constexpr uint32_t kMinReceiveSize = http::kMaxHeaderLine + 1024;

// Only ASCII letters are compared without case, and the walk stops at the end of the prefix; a
// text shorter than the prefix meets its zero and fails.
bool startsWithNoCase(const char* text, const char* prefix) {
    for (; *prefix; ++text, ++prefix) {
        char a = *text, b = *prefix;
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

bool containsNoCase(const char* text, const char* word) {
    for (; *text; ++text) {
        if (startsWithNoCase(text, word)) return true;
    }
    return false;
}

}  // namespace

HttpClient::HttpClient(Resolver* resolver, uint32_t receiveSize, const char* proxyText)
    : resolver_(resolver), receiveSize_(receiveSize < kMinReceiveSize ? kMinReceiveSize : receiveSize) {
    if (proxyText && *proxyText) {
        // A proxy counts only when its URL yields a host; empty proxy text, which chooseProxy
        // returns when none applies, means a direct connection.
        http::splitUrl(proxyText, proxy_);
        hasProxy_ = !proxy_.host.empty();
    }
}

HttpClient::~HttpClient() = default;

void HttpClient::addHeader(const char* line) {
    // A line holding CR or LF is dropped whole, since it would put more than one line into the
    // request.
    if (std::strpbrk(line, "\r\n")) return;
    extraHeaders_.append(line);
    extraHeaders_.append("\r\n");
}

void HttpClient::clearHeaders() {
    extraHeaders_.clear();
}

void HttpClient::setTimeLimits(uint32_t connectMs, uint32_t answerMs) {
    connectLimitMs_ = connectMs;
    answerLimitMs_ = answerMs;
}

void HttpClient::open(const char* url) {
    start(url, 0);
}

bool HttpClient::receiveFull() const {
    return connection_ && connection_->received().space() == 0;
}

// hops_, the added headers, the time limits and bytesReceived_ survive a reset, so they carry
// across redirect hops.
void HttpClient::reset() {
    connection_.reset();
    state_ = State::AwaitingStatus;
    status_ = -1;
    headerBlock_.clear();
    headerBytes_ = 0;
    skipLf_ = false;
    tunnelEnding_ = false;
    tunnelledRequest_.clear();
    chunked_.reset();
    body_.reset();
    errorText_.clear();
    connectDeadline_.stop();
    answerDeadline_.stop();
}

void HttpClient::fail(const char* text) {
    state_ = State::Failed;
    errorText_.assign(text);
    // Nothing more is read from a failed request; the socket goes now.
    connection_.reset();
}

void HttpClient::start(const char* url, int hops) {
    // The URL may point into the old response's header block, which reset releases.
    TextBuffer target(url);
    reset();
    hops_ = hops;
    url_ = std::move(target);
    http::splitUrl(url_.data(), target_);
    const bool secure = std::strcmp(target_.scheme.data(), http::kSecureScheme) == 0;
    // An empty scheme is accepted and handled as plain HTTP; any other scheme must be http or the
    // secure one.
    if (!target_.scheme.empty() && std::strcmp(target_.scheme.data(), "http") != 0 && !secure) {
        fail("unsupported protocol");
        return;
    }
    if (target_.host.empty() || target_.port == 0) {
        fail("invalid URL");
        return;
    }
    if (secure && !loadTlsLibrary()) {
        fail("TLS is not available on this system");
        return;
    }
    // Through a tunnel the proxy sees only the CONNECT request, which carries its credentials;
    // the request inside is the one a server gets directly.
    const bool tunnel = secure && hasProxy_;
    TextBuffer request;
    // The proxy flag and the proxy's credentials go into the request only when it travels through
    // the proxy unencrypted.
    const char* error = http::buildRequest(url_.data(), target_, hasProxy_ && !secure,
                                           secure ? nullptr : proxy_.credentials.data(),
                                           extraHeaders_.empty() ? nullptr : extraHeaders_.data(), request);
    TextBuffer connectRequest;
    if (!error && tunnel) error = http::buildConnectRequest(target_, proxy_.credentials.data(), connectRequest);
    if (error) {
        fail(error);
        return;
    }
    // Each hop of a redirect is a connection of its own, with a limit of its own.
    if (connectLimitMs_ > 0) connectDeadline_.start(GetTickCount(), connectLimitMs_);
    // The send ring is sized to the larger of the two requests plus 4 bytes, so either one fits
    // when queued into it.
    const uint32_t sendSize = (request.length() > connectRequest.length() ? request.length() : connectRequest.length()) + 4;
    connection_.reset(new Connection(resolver_, sendSize, receiveSize_));
    if (!connection_->valid()) {
        fail("could not create connection object");
        return;
    }
    if (hasProxy_) {
        // With a proxy the socket always goes to the proxy, tunnel or not.
        connection_->open(proxy_.host.data(), proxy_.port);
    } else {
        connection_->open(target_.host.data(), target_.port);
    }
    if (tunnel) {
        state_ = State::AwaitingTunnel;
        tunnelledRequest_ = std::move(request);
        connection_->queueText(connectRequest.data());
        return;
    }
    // Calling startTls before the connect completes makes the connection enter Securing once
    // connected, and the queued request waits for the handshake.
    if (secure) connection_->startTls(target_.host.data());
    connection_->queueText(request.data());
}

int HttpClient::pump() {
    int32_t received = 0;
    // No send or receive maximum: everything queued may go out and the receive ring fills as far
    // as it can.
    connection_->run(-1, -1, nullptr, &received);
    if (received > 0) bytesReceived_ += static_cast<uint32_t>(received);
    switch (connection_->state()) {
    case ConnectionState::Error:
        errorText_.assign(connection_->errorText());
        state_ = State::Failed;
        return -1;
    case ConnectionState::Closed:
        // Closed is not a failure here; step decides whether it ends the body or cuts off the
        // headers.
        return 1;
    default:
        return 0;
    }
}

int HttpClient::run() {
    const int result = step();
    if (result == 0 && checkTimeLimits() < 0) return -1;
    return result;
}

int HttpClient::checkTimeLimits() {
    if (state_ == State::Body || state_ == State::Failed || !connection_) return 0;
    const uint32_t now = GetTickCount();
    const ConnectionState link = connection_->state();
    // Until the proxy's tunnel is open and TLS is up, the request has not reached the server:
    // all of that is connecting.
    const bool connecting = state_ == State::AwaitingTunnel || link == ConnectionState::Resolving ||
                            link == ConnectionState::Connecting || link == ConnectionState::Securing;
    if (connecting) {
        // connectDeadline_ was started in start, and only when connectLimitMs_ is above 0.
        if (!connectDeadline_.expired(now)) return 0;
        fail("connection timed out");
        return -1;
    }
    // The request goes out as soon as the connection is made, so the answer is owed from now.
    if (!answerDeadline_.running() && answerLimitMs_ > 0) answerDeadline_.start(now, answerLimitMs_);
    // reset stops this deadline, so each hop starts its own once past connecting.
    if (!answerDeadline_.expired(now)) return 0;
    fail("no answer from the server");
    return -1;
}

int HttpClient::step() {
    if (state_ == State::Failed || !connection_) return -1;
    // At most three pumps per run keep one call short while data keeps arriving.
    for (int pumps = 0; pumps < 3; ++pumps) {
        const int32_t before = static_cast<int32_t>(connection_->receivedCount());
        const int pumped = pump();
        if (pumped < 0) return -1;
        if (state_ != State::Body) {
            const int headers = readHeaders();
            if (headers < 0) return -1;
            // 2 means a redirect replaced the connection; the new one gets its first pump on the
            // next run.
            if (headers == 2) return 0;
            if (state_ != State::Body) {
                // Closed while headers are still being read leaves the response incomplete.
                if (pumped == 1) {
                    fail("connection closed before the response headers ended");
                    return -1;
                }
                // Pump once more only when this pump brought bytes but no whole line.
                if (static_cast<int32_t>(connection_->receivedCount()) == before) return 0;
                continue;
            }
        }
        // Bytes arrive only here, so once this has run no owed LF sits before the body.
        settleOwedLf();
        if (chunked_) {
            decodeChunks();
            if (chunked_->status() == http::ChunkedDecoder::Status::Bad) {
                errorText_.assign("broken chunked body");
                return -1;
            }
            // A finished chunked body reports 1 even while the connection may still be open.
            if (chunked_->status() == http::ChunkedDecoder::Status::Done) return 1;
        }
        // Without chunked encoding the body ends when the connection closes, which pump reports as
        // 1.
        return pumped;
    }
    return 0;
}

bool HttpClient::settleOwedLf() {
    if (!skipLf_) return true;
    ByteRing& ring = connection_->received();
    // An empty ring cannot tell yet whether the LF came; the debt stays and the caller waits for
    // more bytes.
    if (ring.count() == 0) return false;
    if (ring.peekByte(0) == '\n') ring.drop(1);
    skipLf_ = false;
    return true;
}

HttpClient::LineResult HttpClient::readLine() {
    if (!settleOwedLf()) return LineResult::None;
    ByteRing& ring = connection_->received();
    // Searching kMaxHeaderLine + 1 bytes still finds the line end that follows a line of the full
    // allowed length.
    const int64_t end = ring.findLineEnd(http::kMaxHeaderLine + 1);
    if (end < 0) {
        // With no line end, more than kMaxHeaderLine bytes held, or a full ring that can never
        // receive the end, means the line is too long; otherwise more bytes may still come.
        return ring.count() > http::kMaxHeaderLine || ring.space() == 0 ? LineResult::TooLong : LineResult::None;
    }
    line_.clear();
    line_.reserve(static_cast<uint32_t>(end) + 1);
    char piece[256];
    for (uint32_t left = static_cast<uint32_t>(end); left > 0;) {
        // The line moves into line_ in pieces of up to 256 bytes through a stack buffer.
        const uint32_t n = ring.take(piece, left < sizeof piece ? left : sizeof piece);
        // A zero byte would end the line early inside the header block.
        for (uint32_t i = 0; i < n; ++i) {
            if (piece[i] == '\0') piece[i] = ' ';
        }
        line_.append(piece, n);
        left -= n;
    }
    char terminator = 0;
    ring.take(&terminator, 1);
    if (terminator == '\r') {
        if (ring.count() == 0) {
            // A CR as the last held byte may be followed by LF in the next receive; skipLf_ owes
            // that LF until settleOwedLf sees the next byte.
            skipLf_ = true;
        } else if (ring.peekByte(0) == '\n') {
            ring.drop(1);
        }
    }
    return LineResult::Line;
}

int HttpClient::readTunnelLine() {
    if (status_ < 0) {
        if (line_.empty()) return 0;
        status_ = http::statusCode(line_.data());
        if (status_ < 200 || status_ > 299) {
            // "HTTP/1.1 407 Proxy Authentication Required" says it best.
            TextBuffer text(line_.data());
            text.truncate(200);
            fail(text.data());
            return -1;
        }
        return 0;
    }
    // After the status line, the proxy's other lines are ignored until the blank line that ends
    // its answer.
    if (line_.empty()) tunnelEnding_ = true;
    return 0;
}

int HttpClient::openTunnel() {
    tunnelEnding_ = false;
    // The header counters start over because the server's own response now follows, inside TLS.
    state_ = State::AwaitingStatus;
    status_ = -1;
    headerBytes_ = 0;
    // On a connection that is Connected this empties the receive ring and moves it to Securing;
    // the queued request then waits in the send ring for the handshake.
    connection_->startTls(target_.host.data());
    connection_->queueText(tunnelledRequest_.data());
    tunnelledRequest_.clear();
    if (connection_->state() == ConnectionState::Error) {
        fail(connection_->errorText());
        return -1;
    }
    return 0;
}

int HttpClient::readHeaders() {
    for (;;) {
        if (tunnelEnding_) {
            // Every byte after the proxy's answer belongs to TLS, so its last LF must be out of
            // the way first.
            if (!settleOwedLf()) return 0;
            return openTunnel();
        }
        const LineResult got = readLine();
        if (got == LineResult::None) return 0;
        if (got == LineResult::TooLong) {
            fail("header line too long");
            return -1;
        }
        // Each line counts its length plus one for its end toward the kMaxHeaderBlock cap.
        headerBytes_ += line_.length() + 1;
        if (headerBytes_ > http::kMaxHeaderBlock) {
            fail("header block too large");
            return -1;
        }
        switch (state_) {
        case State::AwaitingTunnel:
            if (readTunnelLine() < 0) return -1;
            break;
        case State::AwaitingStatus: {
            // Blank lines before the status line are tolerated.
            if (line_.empty()) break;
            const int code = http::statusCode(line_.data());
            status_ = code;
            if (http::isSuccessStatus(code)) {
                state_ = State::ReadingHeaders;
            } else if (http::isRedirectStatus(code)) {
                state_ = State::Redirected;
            } else {
                // The status line says best what went wrong ("HTTP/1.1 404 Not Found").
                TextBuffer text(line_.data());
                text.truncate(200);
                fail(text.data());
                return -1;
            }
            break;
        }
        case State::Redirected: {
            if (line_.empty()) {
                fail("redirect without a location");
                return -1;
            }
            // Other headers before Location are skipped; 9 is the length of "Location:".
            if (!startsWithNoCase(line_.data(), "Location:")) break;
            const char* value = line_.data() + 9;
            while (*value == ' ' || *value == '\t') ++value;
            if (!*value) break;
            if (hops_ >= http::kMaxRedirects) {
                fail("too many redirects");
                return -1;
            }
            // The value is resolved against url_, the URL of this hop.
            const TextBuffer next = http::resolveLocation(url_.data(), value);
            // start resets this object, so nothing of the old response may be used after it.
            start(next.data(), hops_ + 1);
            return state_ == State::Failed ? -1 : 2;
        }
        case State::ReadingHeaders:
            if (line_.empty()) {
                // A blank line ends the headers; beginBody can still fail on allocation, which is
                // reported as -1.
                beginBody();
                return state_ == State::Failed ? -1 : 0;
            }
            headerBlock_.append(line_.data(), line_.length());
            // Each line is stored followed by a zero byte, so the block is a run of
            // zero-terminated lines.
            headerBlock_.append("", 1);
            break;
        default:
            return 0;
        }
    }
}

void HttpClient::beginBody() {
    state_ = State::Body;
    const char* encoding = header("Transfer-Encoding");
    // chunked anywhere in the value, in any case, selects the decoder; otherwise body bytes are
    // read raw from the connection.
    if (encoding && containsNoCase(encoding, "chunked")) {
        chunked_.reset(new http::ChunkedDecoder());
        // The decoded body gets a ring of its own, as large as the receive ring.
        body_.reset(new ByteRing(receiveSize_));
        if (body_->size() == 0) fail("error allocating memory");
    }
}

void HttpClient::decodeChunks() {
    ByteRing& raw = connection_->received();
    for (;;) {
        uint32_t inLength = 0;
        const uint8_t* in = raw.readRun(inLength);
        uint32_t room = 0;
        uint8_t* out = body_->writeRun(room);
        // Each pass works on one contiguous run of input and one of output room, so wrapping in
        // either ring takes another pass.
        if (inLength == 0 || room == 0) return;
        uint32_t consumed = 0;
        uint32_t produced = 0;
        const auto status = chunked_->decode(in, inLength, out, room, consumed, produced);
        raw.drop(consumed);
        body_->commit(produced);
        // The loop stops on any status but More, or when a pass moved nothing, which keeps it from
        // spinning.
        if (status != http::ChunkedDecoder::Status::More || (consumed == 0 && produced == 0)) return;
    }
}

uint32_t HttpClient::bodyAvailable() const {
    if (state_ != State::Body || !connection_) return 0;
    // With chunked encoding only decoded bytes count; without it the raw received bytes are the
    // body.
    return body_ ? body_->count() : connection_->receivedCount();
}

uint32_t HttpClient::readBody(void* destination, uint32_t count) {
    if (state_ != State::Body || !connection_) return 0;
    if (body_) {
        const uint32_t n = body_->take(destination, count);
        // Room made in the body ring lets more of the raw bytes through.
        decodeChunks();
        return n;
    }
    return connection_->receiveBytes(destination, count);
}

const char* HttpClient::headerBlock() const {
    // With no stored lines two zero bytes stand in, so callers get an empty list instead of null.
    static const char kEmpty[2] = {0, 0};
    return headerBlock_.empty() ? kEmpty : headerBlock_.data();
}

const char* HttpClient::header(const char* name) const {
    // nullptr means no header lines at all were stored.
    return headerBlock_.empty() ? nullptr : http::findHeader(headerBlock_.data(), name);
}

TextBuffer chooseProxy(const char* url) {
    // The host proxy text is used only when proxyApplies accepts it for this URL and mode;
    // otherwise the empty buffer means no proxy.
    return http::proxyApplies(hostProxy.data(), settingProxyMode.value(), url) ? TextBuffer(hostProxy.data())
                                                                              : TextBuffer();
}
