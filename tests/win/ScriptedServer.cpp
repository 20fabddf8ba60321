/*
 * Runs the scripted HTTP server. The constructor binds a loopback listener and starts acceptLoop,
 * which gives each accepted socket to serve on a thread of its own. serve reads the request up to
 * the empty line, records it and asks the responder, then sends the reply's pieces through
 * sendAll, with gates and pauses, and waits for the client to close. Every wait is cut into slices
 * that look at stopping_ again, so the destructor, which sets it first, can join the acceptor and
 * then each handler. The free functions build heads, pieces, ranged file replies and test bytes.
 */
#include "tests/win/ScriptedServer.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>

namespace scripted {

namespace {

// A guard against a client that neither reads nor closes: no connection is served longer.
constexpr uint64_t kConnectionLimitMs = 20000;
// More connections than any test makes; later ones are closed at once.
constexpr int kMaxConnections = 400;
// The slice of every wait, after which the stop flag is looked at again.
constexpr long kSliceUs = 10000;

// With the socket non-blocking, accept, recv and send return WSAEWOULDBLOCK instead of blocking,
// and callers wait through waitReady, so no call can outlast a stop.
void setNonBlocking(SOCKET s) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}

// Waits one slice for the socket to become readable (or writable); true when it did.
bool waitReady(SOCKET s, bool forWriting) {
    // A timeout or an error both give false, so callers simply loop and check stopping_ and their
    // deadline again.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval slice{0, kSliceUs};
    const int n = forWriting ? select(0, nullptr, &set, nullptr, &slice) : select(0, &set, nullptr, nullptr, &slice);
    return n > 0;
}

}  // namespace

// If any step fails, port_ stays 0, so listening() is false and no acceptor starts; the destructor
// still releases what was obtained.
Server::Server(Responder responder) : responder_(std::move(responder)) {
    WSADATA data;
    socketsStarted_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    if (!socketsStarted_) return;
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener_ == INVALID_SOCKET) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below writes the chosen one back into
    // address.
    address.sin_port = 0;
    int length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, SOMAXCONN) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    setNonBlocking(listener_);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// stopping_ is set first so every loop ends within a slice or a 2 ms sleep. The acceptor is the
// only thread that appends to handlers_, so it must be joined before handlers_ is walked.
Server::~Server() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    // The acceptor has ended, so no handler is added any more.
    for (std::thread& handler : handlers_) handler.join();
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
    if (socketsStarted_) WSACleanup();
}

std::string Server::url(const char* path, const char* host) const {
    return "http://" + std::string(host) + ":" + std::to_string(port_) + path;
}

int Server::requestCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(requests_.size());
}

std::vector<std::string> Server::requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

// accepted also counts refused connections, so everything past the kMaxConnections-th is closed at
// once.
void Server::acceptLoop() {
    int accepted = 0;
    while (!stopping_) {
        if (!waitReady(listener_, false)) continue;
        SOCKET client = accept(listener_, nullptr, nullptr);
        if (client == INVALID_SOCKET) continue;
        if (++accepted > kMaxConnections) {
            closesocket(client);
            continue;
        }
        setNonBlocking(client);
        handlers_.emplace_back([this, client] { serve(client); });
    }
}

// Sleeps in 2 ms steps so that a stopping server cuts the pause short.
void Server::pause(int ms) {
    const uint64_t until = nowMs() + static_cast<uint64_t>(ms);
    while (!stopping_ && nowMs() < until) Sleep(2);
}

// Returns false on stop, on a passed deadline or on a send error; the caller then skips the
// remaining pieces and the shutdown.
bool Server::sendAll(SOCKET s, const std::string& bytes, uint64_t deadline) {
    size_t done = 0;
    while (done < bytes.size()) {
        if (stopping_ || nowMs() > deadline) return false;
        // Counted before the call: the client may read the bytes before this thread runs again,
        // and the count must never be below what it can have seen. What was not taken comes off.
        const int wanted = static_cast<int>(bytes.size() - done);
        bytesSent_ += wanted;
        const int n = send(s, bytes.data() + done, wanted, 0);
        // For example, with 1000 bytes wanted and 600 taken, the count rose by 1000 and now drops
        // by 400; on a failed send the whole 1000 comes off again.
        bytesSent_ -= wanted - (n > 0 ? n : 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
            waitReady(s, true);
        } else {
            // The client has gone (it closes the connection when it asks again elsewhere).
            return false;
        }
    }
    return true;
}

// Bytes the client sends are read and thrown away. Only an orderly close (recv returning 0) counts
// in peerCloses_; any other error ends the wait without counting.
void Server::waitForPeerClose(SOCKET s, uint64_t deadline) {
    char sink[4096];
    while (!stopping_ && nowMs() < deadline) {
        const int n = recv(s, sink, sizeof sink, 0);
        if (n == 0) ++peerCloses_;
        if (n == 0 || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK)) return;
        if (n < 0) waitReady(s, false);
    }
}

// Reading stops at the first empty line, on close, on error, on stop or at the deadline. Whatever
// was read, even a cut-short request, is recorded and answered.
void Server::serve(SOCKET s) {
    const uint64_t deadline = nowMs() + kConnectionLimitMs;
    std::string request;
    char buffer[4096];
    while (!stopping_ && nowMs() < deadline && request.find("\r\n\r\n") == std::string::npos) {
        const int n = recv(s, buffer, sizeof buffer, 0);
        if (n > 0) {
            request.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
            break;
        } else {
            waitReady(s, false);
        }
    }
    Reply reply;
    {
        // The index is taken and the request stored under lock_ while responderLock_ is held, so
        // indexes follow the order of responder calls and those calls never overlap.
        std::lock_guard<std::mutex> guard(responderLock_);
        int index = 0;
        {
            std::lock_guard<std::mutex> records(lock_);
            index = static_cast<int>(requests_.size());
            requests_.push_back(request);
        }
        reply = responder_(request, index);
    }
    bool sending = true;
    for (const Piece& piece : reply.pieces) {
        // The gate wait is bounded by kGateLimitMs, and gatePassed_ is set whether the gate opened
        // or the wait timed out.
        if (piece.waitForGate) {
            const uint64_t limit = nowMs() + kGateLimitMs;
            while (!gateOpen_ && !stopping_ && nowMs() < limit) Sleep(2);
            gatePassed_ = true;
        }
        if (piece.pauseBeforeMs > 0) pause(piece.pauseBeforeMs);
        if (!sendAll(s, piece.bytes, deadline)) {
            sending = false;
            break;
        }
    }
    // Closing only once the client has closed too (or the server stops) keeps the end of the
    // reply from being cut by a reset.
    if (sending && reply.end == End::Close) shutdown(s, SD_SEND);
    // With End::Hold no shutdown was sent, so this wait is what keeps the connection open until
    // the client closes, the server stops or the deadline passes.
    waitForPeerClose(s, deadline);
    closesocket(s);
}

uint64_t nowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// For example, head("HTTP/1.1 200 OK", {"A: b"}) gives "HTTP/1.1 200 OK\r\nA: b\r\n\r\n".
std::string head(const std::string& statusLine, const std::vector<std::string>& headers) {
    std::string text = statusLine + "\r\n";
    for (const std::string& line : headers) text += line + "\r\n";
    return text + "\r\n";
}

// For example, 10 bytes with size 4 give pieces of 4, 4 and 2 bytes, with pauses of 0, pauseMs and
// pauseMs; empty bytes give no pieces.
std::vector<Piece> inPieces(const std::string& bytes, size_t size, int pauseMs) {
    std::vector<Piece> pieces;
    for (size_t at = 0; at < bytes.size(); at += size) {
        pieces.push_back({bytes.substr(at, size), pieces.empty() ? 0 : pauseMs});
    }
    return pieces;
}

// The header name is matched case-blind and only the dash after the number is checked. "Range:
// bytes=100-" and "bytes=100-199" both give 100, and "bytes=-500" gives -1.
int64_t rangeStart(const std::string& request) {
    for (const std::string& line : requestLines(request)) {
        unsigned long long start = 0;
        char dash = 0;
        if (_strnicmp(line.c_str(), "Range:", 6) == 0 &&
            std::sscanf(line.c_str() + 6, " bytes=%llu%c", &start, &dash) == 2 && dash == '-') {
            return static_cast<int64_t>(start);
        }
    }
    return -1;
}

// Text after the last CR LF is dropped, and the empty line that ends a head comes out as an empty
// string.
std::vector<std::string> requestLines(const std::string& request) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (;;) {
        const size_t end = request.find("\r\n", at);
        if (end == std::string::npos) break;
        lines.push_back(request.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// For example, with a 1000-byte body and a range from 400, the reply is 206 with "Content-Range:
// bytes 400-999/1000" and a Content-Length of 600. A range from 1000 or more gets 416, without the
// extra headers.
Responder fileResponder(std::string body, Ranges ranges, std::vector<std::string> extraHeaders) {
    return [body = std::move(body), ranges, extraHeaders = std::move(extraHeaders)](const std::string& request, int) {
        const int64_t start = ranges == Ranges::Honour ? rangeStart(request) : -1;
        const int64_t size = static_cast<int64_t>(body.size());
        if (start >= size) {
            return Reply{{{head("HTTP/1.1 416 Range Not Satisfiable",
                                {"Content-Range: bytes */" + std::to_string(size), "Content-Length: 0"})}}};
        }
        std::vector<std::string> headers = extraHeaders;
        if (start >= 0) {
            headers.push_back("Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" +
                              std::to_string(size));
            headers.push_back("Content-Length: " + std::to_string(size - start));
            return Reply{{{head("HTTP/1.1 206 Partial Content", headers) + body.substr(static_cast<size_t>(start))}}};
        }
        headers.push_back("Content-Length: " + std::to_string(size));
        return Reply{{{head("HTTP/1.1 200 OK", headers) + body}}};
    };
}

// Makes its own WSAStartup and WSACleanup pair so it works without a Server. The socket is bound
// to port 0 but never listens, and the port read back is returned after the socket is closed; 0 is
// returned when sockets cannot start.
int closedPort() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    closesocket(s);
    WSACleanup();
    return ntohs(address.sin_port);
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A linear congruential generator keeps the top byte of each state. The seed is fixed, so every
// call with the same length returns the same bytes.
std::string patternBytes(size_t length) {
    std::string bytes(length, '\0');
    uint32_t state = 0x2545F491u;
    for (size_t i = 0; i < length; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

}  // namespace scripted
