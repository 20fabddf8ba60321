// One TLS session of a client over a byte stream that someone else moves: the system's TLS
// provider does the protocol, this class does the bookkeeping around it. The owner (the
// connection) puts the bytes that came from the server into inputRoom, sends what output
// holds, and calls process, which drives the handshake, checks the server's certificate once
// the handshake ends, decrypts records into the plaintext ring and encrypts queued plaintext.
// Nothing here blocks or touches a socket, so a server that stalls can never hold the caller.
//
// The certificate is checked here rather than by the provider (which, depending on the
// system, may not check it at all): the chain must lead to a trusted root of the system with
// no error of any kind, and it must name the host that was asked for. A failure ends the
// session with a text that says why in plain words.
#pragma once

#include <cstdint>
#include <vector>

#include "net/ByteRing.h"
#include "net/TlsLibrary.h"

class TlsChannel {
public:
    enum class Status {
        Handshaking,  // the handshake is under way (also when the server asks for a new one)
        Open,         // application data flows both ways
        Closed,       // the server ended the session (close notify)
        Failed,       // errorText() says why
    };

    // serverName: the host name the certificate must be issued for (at most 255 characters).
    // The TLS library must be loaded. Nothing is sent until the first process call.
    explicit TlsChannel(const char* serverName);
    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    // Free room for bytes from the server, and how many were put there.
    uint8_t* inputRoom(uint32_t& room);
    void inputAdded(uint32_t count);

    // Bytes for the server, and how many of them went out.
    const uint8_t* output(uint32_t& count) const;
    void outputSent(uint32_t count);

    // One step: continues the handshake with what has arrived, or decrypts whole records into
    // `plain` as far as it has room, and encrypts plaintext from `toSend` while the output is
    // empty. Call it again after every move of bytes.
    void process(ByteRing& toSend, ByteRing& plain);

    // Decrypted bytes not yet in the plaintext ring, or a whole record not yet decrypted: a
    // connection whose server has gone keeps being processed until this is false.
    bool hasPendingInput() const;

    Status status() const { return status_; }
    const char* errorText() const { return errorText_; }

private:
    void handshake();
    void decrypt(ByteRing& plain);
    void encrypt(ByteRing& toSend);
    void deliver(ByteRing& plain);
    void checkCertificate();
    void appendOutput(const void* bytes, uint32_t count);
    void fail(const char* text);
    void failWithCode(const char* what, long code);

    wchar_t serverName_[256] = {};
    CredHandle credentials_{};
    CtxtHandle context_{};
    bool haveCredentials_ = false;
    bool haveContext_ = false;
    bool renegotiating_ = false;
    bool answered_ = false;  // the server's first bytes have been seen
    Status status_ = Status::Handshaking;

    // Bytes from the server: [0, plainAt_) used up, [plainAt_, plainAt_ + plainLeft_) decrypted
    // and not yet delivered, [cipherAt_, inputEnd_) not yet decrypted, the rest free.
    std::vector<uint8_t> input_;
    uint32_t plainAt_ = 0;
    uint32_t plainLeft_ = 0;
    uint32_t cipherAt_ = 0;
    uint32_t inputEnd_ = 0;
    // The last attempt found no whole record in [cipherAt_, inputEnd_); cleared by new input.
    bool needMore_ = false;

    std::vector<uint8_t> output_;
    uint32_t outputAt_ = 0;

    SecPkgContext_StreamSizes sizes_{};
    char errorText_[160] = "";
};
