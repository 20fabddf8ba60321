// A small HTTP server inside the test process, for the tests of the network client. It listens
// on 127.0.0.1 at a port the system picks, serves every connection on a thread of its own, keeps
// the text of each request, and answers it with the reply the test scripts: bytes in pieces,
// pauses between them, a gate the test opens, and an end that closes the connection or holds it
// open. Every wait is bounded, and destroying the server joins every thread it started.
//
// The server uses the socket library through its import library; the plug-in's code under test
// loads the same library at run time on its own.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace scripted {

struct Piece {
    std::string bytes;
    int pauseBeforeMs = 0;
    // Waits, before the pause and the bytes, until the test opens the gate (or kGateLimitMs
    // has passed).
    bool waitForGate = false;
};

enum class End {
    Close,  // the server closes its side after the last piece
    Hold,   // the connection stays open until the client closes it or the server stops
};

struct Reply {
    std::vector<Piece> pieces;
    End end = End::Close;
};

// Called once per request with its text (up to and including the empty line) and the number of
// requests answered before it; calls never overlap.
using Responder = std::function<Reply(const std::string& request, int index)>;

class Server {
public:
    // How long a gate stays shut at most: a client that waits for more than the bytes before a
    // gate shows up as gatePassed() before the test opens it.
    static constexpr int kGateLimitMs = 5000;

    explicit Server(Responder responder);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool listening() const { return port_ != 0; }
    int port() const { return port_; }
    // "http://HOST:PORT" + path.
    std::string url(const char* path, const char* host = "127.0.0.1") const;

    int requestCount() const;
    std::vector<std::string> requests() const;
    // Every byte handed to the socket so far (heads included), over all connections; a piece
    // counts from the moment it is handed over, so the count is never below what the client can
    // have read.
    int64_t bytesSent() const { return bytesSent_.load(); }

    // Connections the client closed (seen as the end of its bytes) before the server stopped.
    int peerCloses() const { return peerCloses_.load(); }

    void openGate() { gateOpen_ = true; }
    // True once a connection went on past a gate, opened or timed out.
    bool gatePassed() const { return gatePassed_.load(); }

private:
    void acceptLoop();
    void serve(SOCKET socket);
    bool sendAll(SOCKET socket, const std::string& bytes, uint64_t deadline);
    // Waits until the peer closes, the server stops or the deadline passes.
    void waitForPeerClose(SOCKET socket, uint64_t deadline);
    void pause(int ms);

    Responder responder_;
    bool socketsStarted_ = false;
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> gateOpen_{false};
    std::atomic<bool> gatePassed_{false};
    std::atomic<int64_t> bytesSent_{0};
    std::atomic<int> peerCloses_{0};
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
    std::vector<std::thread> handlers_;
    std::mutex responderLock_;
    std::thread acceptor_;
};

// Milliseconds of a steady clock, for bounding waits.
uint64_t nowMs();

// A response head: the status line, each header line, the empty line, all ending in CR LF.
std::string head(const std::string& statusLine, const std::vector<std::string>& headers = {});
// `bytes` cut into pieces of `size` bytes, each after the first preceded by a pause of `pauseMs`.
std::vector<Piece> inPieces(const std::string& bytes, size_t size, int pauseMs);
// The start offset of a "Range: bytes=N-" line of a request, or -1 when it has none.
int64_t rangeStart(const std::string& request);
// The request's lines without their CR LF, the empty line at the end included.
std::vector<std::string> requestLines(const std::string& request);

enum class Ranges { Honour, Ignore };

// A responder for a file served with its length: with Honour a ranged request gets 206 and the
// bytes from the offset (416 past the end), with Ignore every request gets 200 and the whole file.
Responder fileResponder(std::string body, Ranges ranges, std::vector<std::string> extraHeaders = {});

// A loopback port where nothing listens: one the system picked for a socket now closed.
int closedPort();

// The bytes of a file, empty when it cannot be read.
std::string readFile(const std::string& path);
// `length` bytes of a fixed pseudo-random pattern, in which a misplaced offset shows at once.
std::string patternBytes(size_t length);

}  // namespace scripted
