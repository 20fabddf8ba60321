// Fetches one URL with an HTTP/1.1 GET request over a Connection, optionally through a proxy,
// with Basic authentication for the server and for the proxy. An https URL goes through TLS,
// through a proxy by way of a tunnel the proxy opens for a CONNECT request. It reads the status line and the
// header lines, follows redirects, and then hands the body to its owner as it arrives, with the
// framing of a chunked body taken out. Like the connection it is driven by polling: the owner
// calls run in a loop and reads the body between calls.
//
// Everything the server sends is bounded here: header lines, the header block and the number
// of redirects have caps, and past them the request fails with an error text. So is the time it
// takes, once the owner sets limits: each connection (name, proxy tunnel and TLS handshake
// included) must be made within the connect limit, and the response headers must have ended
// within the answer limit after that, however the server paces them.
#pragma once

#include <cstdint>
#include <memory>

#include "net/ByteRing.h"
#include "net/Connection.h"
#include "net/HttpProtocol.h"
#include "net/TimeLimits.h"
#include "util/TextBuffer.h"

class Resolver;

class HttpClient {
public:
    enum class State {
        Failed,           // errorText() says why
        AwaitingTunnel,   // CONNECT sent to the proxy; reading its answer
        AwaitingStatus,   // request sent or on its way; no status line yet
        Redirected,       // a redirect status came: looking for its "Location:"
        ReadingHeaders,   // status accepted; header lines follow
        Body,             // the header block is complete; the body follows
    };

    // resolver: shared by every connection of the client, or null for each connection to make
    // its own. receiveSize: the owner's wish for the receive ring. proxyText: "[user:pw@]host[:port]"
    // or null/empty for none.
    HttpClient(Resolver* resolver, uint32_t receiveSize, const char* proxyText);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Extra request lines, sent in the order added with every request (also after a redirect).
    // A line containing CR or LF is ignored.
    void addHeader(const char* line);
    void clearHeaders();

    // Limits for every later connection, in ms; 0 (the default) is none. Past the first the
    // request fails with "connection timed out", past the second with "no answer from the server".
    void setTimeLimits(uint32_t connectMs, uint32_t answerMs);

    // Starts a new request; the outcome shows in state() and errorText().
    void open(const char* url);
    // One polling step: -1 failed, 0 in progress or fine, 1 the response has ended (connection
    // closed, or the last chunk of a chunked body arrived); what was received can still be read.
    int run();

    // Bytes received over every connection of this client so far; it only ever grows, so a change
    // says that something arrived.
    uint64_t bytesReceived() const { return bytesReceived_; }
    // True when the receive buffer has no room left, so that nothing can arrive until the owner
    // reads: a silence then is the owner's, not the server's.
    bool receiveFull() const;

    // Body bytes ready to read (0 before the header block is complete).
    uint32_t bodyAvailable() const;
    // Takes up to count body bytes into destination (null: discards them); returns the number.
    uint32_t readBody(void* destination, uint32_t count);

    State state() const { return state_; }
    // The status code of the final response, -1 before one.
    int statusCode() const { return status_; }
    // True when the body comes with "Transfer-Encoding: chunked" (its length is then unknown).
    bool chunked() const { return chunked_ != nullptr; }
    // The response's header lines, each followed by a zero byte, and one more zero at the end.
    const char* headerBlock() const;
    // The value of the named response header, or null.
    const char* header(const char* name) const;
    const char* errorText() const { return errorText_.data(); }

private:
    enum class LineResult { None, Line, TooLong };

    // Starts the request for `url` as redirect number `hops` of the owner's request.
    void start(const char* url, int hops);
    void fail(const char* text);
    void reset();
    // The polling step itself, without the time limits.
    int step();
    // Fails the request when the phase it is in has run past its limit; -1 then, else 0.
    int checkTimeLimits();
    // Pumps the connection; -1 failed, 1 closed, 0 fine.
    int pump();
    // Drops the LF still owed by a line that ended in a CR at the end of the bytes received, once
    // the next byte is there; false while it is not.
    bool settleOwedLf();
    // Takes one header line into line_ when a whole one is there.
    LineResult readLine();
    // Works through the lines received so far; -1 failed, 0 fine, 2 a redirect was started.
    int readHeaders();
    // Takes one line of the proxy's answer to CONNECT; -1 failed, 0 fine.
    int readTunnelLine();
    // The proxy's answer has ended: TLS starts inside the tunnel and the request follows.
    int openTunnel();
    void beginBody();
    // Moves what has arrived of a chunked body through the decoder into the body ring.
    void decodeChunks();

    Resolver* resolver_;
    uint32_t receiveSize_;
    std::unique_ptr<Connection> connection_;
    State state_ = State::AwaitingStatus;
    int status_ = -1;
    int hops_ = 0;
    TextBuffer url_;
    http::UrlParts target_;
    http::UrlParts proxy_;
    bool hasProxy_ = false;
    TextBuffer extraHeaders_;
    TextBuffer headerBlock_;
    uint32_t headerBytes_ = 0;  // header bytes of this response so far, for the cap
    TextBuffer line_;
    bool skipLf_ = false;       // the last line ended in a CR that was the last byte received
    // The proxy's answer to CONNECT has ended, but the LF of its last line is still owed.
    bool tunnelEnding_ = false;
    TextBuffer tunnelledRequest_;  // the request that goes through the tunnel once it is open
    std::unique_ptr<http::ChunkedDecoder> chunked_;
    std::unique_ptr<ByteRing> body_;  // the de-chunked body
    TextBuffer errorText_;
    uint32_t connectLimitMs_ = 0;
    uint32_t answerLimitMs_ = 0;
    // Per connection: the connect deadline starts with it, the answer deadline once it is made.
    Deadline connectDeadline_;
    Deadline answerDeadline_;
    uint64_t bytesReceived_ = 0;
};

// The proxy text for `url` under the player's proxy and the setting "proxy_mode"; empty when
// none applies.
TextBuffer chooseProxy(const char* url);
