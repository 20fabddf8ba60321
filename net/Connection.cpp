/*
 * Moves one IPv4 TCP connection from socket creation through name lookup, a non-blocking connect
 * and an optional TLS handshake to data transfer, all in short steps taken by run. open and
 * startTls only set up state; each run call dispatches on state_ to one step function, which
 * advances state_ or records a failure through fail. Plain transfer copies between the socket and
 * the two rings directly, while with TLS the socket bytes pass through the TlsChannel and the
 * rings hold plaintext. close either lets queued bytes go out first (Closing) or tears everything
 * down at once.
 */
#include "net/Connection.h"

#include <winsock2.h>

#include <cstring>

#include "net/Resolver.h"
#include "net/SocketLibrary.h"
#include "net/TlsChannel.h"

namespace {

// On the non-blocking socket this is the code for an operation that would have to wait; run treats
// it as nothing to do yet rather than as a failure.
constexpr int kWouldBlock = WSAEWOULDBLOCK;

// select rewrites each set it is given to hold only the ready sockets, so runConnecting builds
// three fresh one-socket sets on every call.
fd_set setOf(SOCKET s) {
    fd_set set;
    set.fd_count = 1;
    set.fd_array[0] = s;
    return set;
}

}  // namespace

Connection::Connection(Resolver* resolver, uint32_t sendSize, uint32_t receiveSize)
    : socket_(INVALID_SOCKET), send_(sendSize), receive_(receiveSize), resolver_(resolver) {
    if (!resolver_) {
        ownResolver_.reset(new Resolver());
        resolver_ = ownResolver_.get();
    }
}

Connection::~Connection() {
    closeSocket();
}

bool Connection::valid() const {
    return send_.size() > 0 && receive_.size() > 0;
}

void Connection::fail(const char* text) {
    errorText_ = text;
    state_ = ConnectionState::Error;
}

void Connection::closeSocket() {
    if (socket_ == INVALID_SOCKET) return;
    // socket_ is reset to INVALID_SOCKET afterwards, so closing again, as the destructor does
    // after close, does nothing.
    socketApi.shutdown(socket_, SD_BOTH);
    socketApi.closesocket(socket_);
    socket_ = INVALID_SOCKET;
}

void Connection::open(const char* host, int port) {
    // Closing at once first means any earlier socket, TLS session and ring contents are gone
    // before the new attempt.
    close(true);
    port_ = static_cast<uint16_t>(port);
    socket_ = socketApi.socket(AF_INET, SOCK_STREAM, 0);
    if (socket_ == INVALID_SOCKET) {
        fail("creating socket");
        return;
    }
    u_long nonBlocking = 1;
    socketApi.ioctlsocket(socket_, FIONBIO, &nonBlocking);
    const size_t length = std::strlen(host);
    // At most sizeof host_ - 1, that is 255, characters are kept, so the terminator always fits.
    const size_t kept = length < sizeof host_ - 1 ? length : sizeof host_ - 1;
    std::memcpy(host_, host, kept);
    host_[kept] = '\0';
    address_ = 0;
    if (kept == 0) {
        fail("empty hostname");
        return;
    }
    state_ = ConnectionState::Resolving;
    // inet_addr gives the value directly for a dotted IPv4 address; runResolving asks the resolver
    // only while address_ equals kNoAddress.
    address_ = socketApi.inet_addr(host_);
}

void Connection::startTls(const char* serverName) {
    tls_.reset(new TlsChannel(serverName));
    peerGone_ = false;
    if (tls_->status() == TlsChannel::Status::Failed) {
        fail(tls_->errorText());
        return;
    }
    if (state_ == ConnectionState::Connected) {
        receive_.clear();
        state_ = ConnectionState::Securing;
    }
}

void Connection::becomeConnected() {
    state_ = tls_ ? ConnectionState::Securing : ConnectionState::Connected;
}

void Connection::close(bool immediately) {
    if (!immediately) {
        if (state_ == ConnectionState::Resolving || state_ == ConnectionState::Connecting ||
            state_ == ConnectionState::Securing) {
            immediately = true;
        } else if (state_ == ConnectionState::Connected) {
            state_ = ConnectionState::Closing;
            return;
        } else {
            return;
        }
    }
    state_ = ConnectionState::Closed;
    closeSocket();
    tls_.reset();
    peerGone_ = false;
    send_.clear();
    receive_.clear();
    port_ = 0;
    host_[0] = '\0';
    address_ = 0;
}

int Connection::queueBytes(const void* bytes, uint32_t count) {
    return send_.put(bytes, count) ? 0 : -1;
}

int Connection::queueText(const char* text) {
    return queueBytes(text, static_cast<uint32_t>(std::strlen(text)));
}

void Connection::run(int32_t maxSend, int32_t maxReceive, int32_t* sent, int32_t* received) {
    if (sent) *sent = 0;
    if (received) *received = 0;
    switch (state_) {
    case ConnectionState::Resolving:
        runResolving();
        break;
    case ConnectionState::Connecting:
        runConnecting();
        break;
    case ConnectionState::Securing:
    case ConnectionState::Connected:
    case ConnectionState::Closing:
        // With TLS the rings never meet the socket directly, and the send and receive maximums are
        // not applied.
        if (tls_) {
            runSecure(received);
        } else {
            runTransfer(maxSend, maxReceive, sent, received);
        }
        break;
    default:
        break;
    }
}

void Connection::runResolving() {
    if (address_ == kNoAddress) {
        const int answer = resolver_ ? resolver_->lookup(host_, address_) : -1;
        // An answer of 1 means the lookup is still going; the state stays Resolving, so the next
        // run asks again. On 0 the connect uses the address_ the lookup left.
        if (answer == 1) return;
        if (answer != 0) {
            fail("resolving hostname");
            return;
        }
    }
    sockaddr_in remote;
    std::memset(&remote, 0, sizeof remote);
    remote.sin_family = AF_INET;
    remote.sin_port = socketApi.htons(port_);
    remote.sin_addr.s_addr = address_;
    // A non-blocking connect normally reports WSAEWOULDBLOCK here; its outcome is then polled in
    // runConnecting.
    if (socketApi.connect(socket_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
        becomeConnected();
    } else if (socketApi.lastError() == kWouldBlock) {
        state_ = ConnectionState::Connecting;
    } else {
        fail("connecting to host");
    }
}

void Connection::runConnecting() {
    fd_set readable = setOf(socket_);
    fd_set writable = setOf(socket_);
    fd_set failed = setOf(socket_);
    timeval poll{0, 0};
    // A zero timeout makes select a poll that returns at once; Winsock ignores its first argument.
    if (socketApi.select(0, &readable, &writable, &failed, &poll) == SOCKET_ERROR) {
        fail("connecting to host (calling select())");
    } else if (socketApi.isInSet(socket_, &writable)) {
        becomeConnected();
    } else if (socketApi.isInSet(socket_, &failed)) {
        fail("connecting to host");
    }
}

void Connection::runTransfer(int32_t maxSend, int32_t maxReceive, int32_t* sent, int32_t* received) {
    // Send: at most two calls, for the part before and after the end of the ring.
    for (int piece = 0; piece < 2 && send_.count() > 0 && maxSend != 0; ++piece) {
        uint32_t run = 0;
        const uint8_t* at = send_.readRun(run);
        // A negative maximum takes the whole run; maxSend 100 with a run of 300 sends 100, and the
        // second piece then gets what is left of the 100.
        const uint32_t n = maxSend < 0 ? run : (static_cast<uint32_t>(maxSend) < run ? maxSend : run);
        const int went = socketApi.send(socket_, reinterpret_cast<const char*>(at), static_cast<int>(n), 0);
        // A failed send is not acted on: a broken connection shows itself in recv.
        if (went <= 0) break;
        send_.drop(static_cast<uint32_t>(went));
        if (maxSend > 0) maxSend -= went;
        if (sent) *sent += went;
        // A short send means the socket's buffer is full for now, so the wrapped part waits for a
        // later run.
        if (static_cast<uint32_t>(went) < n) break;
    }
    // Receive: the same, into the free part of the ring.
    for (int piece = 0; piece < 2 && maxReceive != 0; ++piece) {
        uint32_t run = 0;
        uint8_t* at = receive_.writeRun(run);
        const uint32_t n = maxReceive < 0 ? run : (static_cast<uint32_t>(maxReceive) < run ? maxReceive : run);
        // n is 0 when the ring is full or the budget is spent; recv with length 0 would return 0
        // and look like a closed peer.
        if (n == 0) break;
        const int got = socketApi.recv(socket_, reinterpret_cast<char*>(at), static_cast<int>(n), 0);
        if (got == 0 || (got < 0 && socketApi.lastError() != kWouldBlock)) {
            // The peer closed or the link broke; what was received stays readable.
            state_ = ConnectionState::Closed;
            return;
        }
        if (got < 0) break;
        receive_.commit(static_cast<uint32_t>(got));
        if (maxReceive > 0) maxReceive -= got;
        if (received) *received += got;
        if (static_cast<uint32_t>(got) < n) break;
    }
    // A requested close completes only once every queued byte has gone out.
    if (state_ == ConnectionState::Closing && send_.count() == 0) {
        state_ = ConnectionState::Closed;
        closeSocket();
    }
}

void Connection::runSecure(int32_t* received) {
    const uint32_t before = receive_.count();
    // Sends what the TLS session has for the server: handshake messages and encrypted records,
    // a few records per step at most.
    auto flush = [this] {
        for (int record = 0; record < 4 && !peerGone_; ++record) {
            // Each pass lets the session work on both rings before its pending output is fetched
            // and sent.
            tls_->process(send_, receive_);
            uint32_t count = 0;
            const uint8_t* bytes = tls_->output(count);
            if (count == 0) return;
            const int went = socketApi.send(socket_, reinterpret_cast<const char*>(bytes), static_cast<int>(count), 0);
            // As without TLS, a broken connection shows itself in recv.
            if (went <= 0) return;
            tls_->outputSent(static_cast<uint32_t>(went));
            // A short send leaves the rest in the session's output; outputSent has recorded only
            // what went.
            if (static_cast<uint32_t>(went) < count) return;
        }
    };
    flush();
    if (!peerGone_) {
        uint32_t room = 0;
        // Socket bytes are received straight into the session's input room and never pass through
        // receive_.
        uint8_t* at = tls_->inputRoom(room);
        if (room > 0) {
            const int got = socketApi.recv(socket_, reinterpret_cast<char*>(at), static_cast<int>(room), 0);
            if (got == 0 || (got < 0 && socketApi.lastError() != kWouldBlock)) {
                peerGone_ = true;
            } else if (got > 0) {
                tls_->inputAdded(static_cast<uint32_t>(got));
            }
        }
    }
    // A second flush sends, in the same step, any output the new input led to.
    flush();
    tls_->process(send_, receive_);
    // received is the growth of the receive ring during the step: 100 held before and 612 after
    // gives 512.
    if (received) *received = static_cast<int32_t>(receive_.count() - before);

    const TlsChannel::Status status = tls_->status();
    if (status == TlsChannel::Status::Failed) {
        fail(tls_->errorText());
        return;
    }
    if (status == TlsChannel::Status::Open && state_ == ConnectionState::Securing) state_ = ConnectionState::Connected;
    if (peerGone_ || status == TlsChannel::Status::Closed) {
        if (state_ == ConnectionState::Securing) {
            fail("connection closed during the TLS handshake");
            return;
        }
        // What the session still holds goes into the receive ring first, as the owner reads.
        if (!tls_->hasPendingInput()) {
            state_ = ConnectionState::Closed;
            closeSocket();
        }
        return;
    }
    uint32_t unsent = 0;
    tls_->output(unsent);
    // With TLS, Closing ends only when both the plaintext queue and the session's own output are
    // empty.
    if (state_ == ConnectionState::Closing && send_.count() == 0 && unsent == 0) {
        state_ = ConnectionState::Closed;
        closeSocket();
    }
}
