// One outgoing TCP connection driven entirely by polling. It owns a non-blocking socket, a send
// ring and a receive ring; the owner queues bytes to send and takes received bytes out at any
// time, and all network input and output happens in run, which the owner calls repeatedly and
// which never blocks. run also carries the connection through name resolution and connecting.
// A failure puts the connection in the Error state with a short text saying at which step.
//
// A connection may carry TLS: after startTls the rings hold plaintext as before, and the bytes
// on the socket are the TLS session's (see TlsChannel).
#pragma once

#include <cstdint>
#include <memory>

#include "net/ByteRing.h"

class Resolver;
class TlsChannel;

enum class ConnectionState {
    Error,       // failed; errorText() says at which step
    Idle,        // constructed, never opened
    Resolving,   // socket created, waiting for the host's address
    Connecting,  // non-blocking connect in progress
    Securing,    // TLS handshake in progress
    Connected,   // data flows
    Closing,     // close requested; queued bytes are still going out
    Closed,      // closed by the owner or the peer, or broken
};

class Connection {
public:
    // With a null resolver the connection makes one of its own and owns it; otherwise the one
    // given is used and stays the caller's. Both rings are allocated here; valid() tells whether
    // that worked.
    Connection(Resolver* resolver, uint32_t sendSize, uint32_t receiveSize);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool valid() const;

    // Starts over: closes at once, then creates a socket and begins resolving the host (a host
    // name of at most 255 characters; longer ones are cut).
    void open(const char* host, int port);
    // Puts TLS on the connection for a server of that name: at once when it is connected (bytes
    // received before are dropped: a TLS server never speaks first), else as soon as it is.
    // Queued bytes wait until the handshake is done. The TLS library must be loaded.
    void startTls(const char* serverName);
    // One non-blocking step. A negative maximum means the whole ring. The out counts (optional)
    // get what this call moved.
    void run(int32_t maxSend = -1, int32_t maxReceive = -1, int32_t* sent = nullptr, int32_t* received = nullptr);
    // Not immediately: a connected connection first sends what is queued (Closing), one still
    // resolving or connecting closes at once, otherwise nothing. Immediately: Closed now, with
    // the socket closed and both rings emptied; the error text stays.
    void close(bool immediately);

    uint32_t sendSpace() const { return send_.space(); }
    // 0, or -1 (nothing queued) when the bytes do not fit the free send space.
    int queueBytes(const void* bytes, uint32_t count);
    int queueText(const char* text);

    // The received bytes not yet taken out; they stay readable after the peer closed.
    ByteRing& received() { return receive_; }
    const ByteRing& received() const { return receive_; }
    uint32_t receivedCount() const { return receive_.count(); }
    uint32_t receiveBytes(void* destination, uint32_t count) { return receive_.take(destination, count); }

    ConnectionState state() const { return state_; }
    const char* errorText() const { return errorText_; }

private:
    void fail(const char* text);
    void closeSocket();
    void runResolving();
    void runConnecting();
    void runTransfer(int32_t maxSend, int32_t maxReceive, int32_t* sent, int32_t* received);
    void runSecure(int32_t* received);
    // Connected, or Securing when TLS is wanted.
    void becomeConnected();

    uintptr_t socket_;
    uint16_t port_ = 0;
    ByteRing send_;
    ByteRing receive_;
    uint32_t address_ = 0;  // IPv4, network byte order
    char host_[256] = {};
    Resolver* resolver_;
    std::unique_ptr<Resolver> ownResolver_;
    std::unique_ptr<TlsChannel> tls_;
    // The server went away while TLS still held bytes for the receive ring.
    bool peerGone_ = false;
    ConnectionState state_ = ConnectionState::Idle;
    const char* errorText_ = "";
};
