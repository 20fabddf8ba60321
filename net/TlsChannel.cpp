#include "net/TlsChannel.h"

#include <cstdio>
#include <cstring>

namespace {

// Room for bytes from the server: a whole record of the largest size (16 KB of data plus the
// protocol's allowance for padding and authentication) several times over, so that a
// handshake flight with a long certificate chain fits too.
constexpr uint32_t kInputSize = 49152;

// The record types a server may open its answer with.
constexpr uint8_t kAlertRecord = 21;
constexpr uint8_t kHandshakeRecord = 22;

// Rounds of the handshake one process call may run: each consumes a message or produces one.
constexpr int kHandshakeRounds = 8;

constexpr ULONG kRequestFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                ISC_REQ_MANUAL_CRED_VALIDATION;

// Chain states that only a revocation check sets (none is asked for: it would wait on the
// network inside the handshake), and one that current systems no longer treat as an error.
constexpr DWORD kIgnoredChainErrors =
    CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION | CERT_TRUST_IS_NOT_TIME_NESTED;

const char* policyReason(DWORD error) {
    switch (error) {
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
        return "issued by an authority this system does not trust";
    case static_cast<DWORD>(CERT_E_CHAINING):
        return "the chain to a trusted authority is incomplete";
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
        return "issued for another host name";
    case static_cast<DWORD>(CERT_E_EXPIRED):
        return "expired or not yet valid";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
        return "not issued for a web server";
    case static_cast<DWORD>(CRYPT_E_REVOKED):
        return "revoked";
    case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE):
    case static_cast<DWORD>(TRUST_E_BAD_DIGEST):
        return "its signature is not valid";
    default:
        return nullptr;
    }
}

const char* chainReason(DWORD errors) {
    if (errors & CERT_TRUST_IS_PARTIAL_CHAIN) return "the chain to a trusted authority is incomplete";
    if (errors & CERT_TRUST_IS_UNTRUSTED_ROOT) return "issued by an authority this system does not trust";
    if (errors & CERT_TRUST_IS_NOT_TIME_VALID) return "expired or not yet valid";
    if (errors & CERT_TRUST_IS_REVOKED) return "revoked";
    if (errors & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "its signature is not valid";
    if (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "not issued for a web server";
    return nullptr;
}

}  // namespace

TlsChannel::TlsChannel(const char* serverName) : input_(kInputSize) {
    const int written = MultiByteToWideChar(CP_ACP, 0, serverName, -1, serverName_, 256);
    if (written <= 0) serverName_[255] = L'\0';
    if (!tlsApi.sspi) {
        fail("TLS is not available on this system");
        return;
    }
    SCHANNEL_CRED settings{};
    settings.dwVersion = SCHANNEL_CRED_VERSION;
    // The certificate is checked by checkCertificate, the same way on every system; no client
    // certificate is ever offered.
    settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    TimeStamp expiry;
    const SECURITY_STATUS result = tlsApi.sspi->AcquireCredentialsHandleW(
        nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &settings, nullptr, nullptr,
        &credentials_, &expiry);
    if (result != SEC_E_OK) {
        failWithCode("TLS is not available on this system", result);
        return;
    }
    haveCredentials_ = true;
}

TlsChannel::~TlsChannel() {
    if (haveContext_) tlsApi.sspi->DeleteSecurityContext(&context_);
    if (haveCredentials_) tlsApi.sspi->FreeCredentialsHandle(&credentials_);
}

void TlsChannel::fail(const char* text) {
    status_ = Status::Failed;
    std::snprintf(errorText_, sizeof errorText_, "%s", text);
}

void TlsChannel::failWithCode(const char* what, long code) {
    status_ = Status::Failed;
    const char* reason = nullptr;
    switch (code) {
    case SEC_E_INVALID_TOKEN:
    case SEC_E_ILLEGAL_MESSAGE:
    case SEC_E_MESSAGE_ALTERED:
    case SEC_E_DECRYPT_FAILURE:
        reason = "the server's answer is not valid TLS";
        break;
    case SEC_E_ALGORITHM_MISMATCH:
    case SEC_E_UNSUPPORTED_FUNCTION:
        reason = "no protocol version or cipher in common with the server";
        break;
    default:
        break;
    }
    if (reason) {
        std::snprintf(errorText_, sizeof errorText_, "%s: %s", what, reason);
    } else {
        std::snprintf(errorText_, sizeof errorText_, "%s (error 0x%08lX)", what, static_cast<unsigned long>(code));
    }
}

uint8_t* TlsChannel::inputRoom(uint32_t& room) {
    // Decrypted bytes live in the buffer until delivered, so only then can it be packed.
    if (plainLeft_ == 0 && cipherAt_ > 0) {
        std::memmove(input_.data(), input_.data() + cipherAt_, inputEnd_ - cipherAt_);
        inputEnd_ -= cipherAt_;
        cipherAt_ = 0;
        plainAt_ = 0;
    }
    room = static_cast<uint32_t>(input_.size()) - inputEnd_;
    return input_.data() + inputEnd_;
}

void TlsChannel::inputAdded(uint32_t count) {
    inputEnd_ += count;
    if (count > 0) needMore_ = false;
}

const uint8_t* TlsChannel::output(uint32_t& count) const {
    count = static_cast<uint32_t>(output_.size()) - outputAt_;
    return output_.data() + outputAt_;
}

void TlsChannel::outputSent(uint32_t count) {
    outputAt_ += count;
    if (outputAt_ >= output_.size()) {
        output_.clear();
        outputAt_ = 0;
    }
}

void TlsChannel::appendOutput(const void* bytes, uint32_t count) {
    if (outputAt_ > 0) {
        output_.erase(output_.begin(), output_.begin() + outputAt_);
        outputAt_ = 0;
    }
    const auto* from = static_cast<const uint8_t*>(bytes);
    output_.insert(output_.end(), from, from + count);
}

bool TlsChannel::hasPendingInput() const {
    return plainLeft_ > 0 || (status_ == Status::Open && cipherAt_ < inputEnd_ && !needMore_);
}

void TlsChannel::process(ByteRing& toSend, ByteRing& plain) {
    if (status_ == Status::Handshaking) handshake();
    if (status_ == Status::Open) {
        decrypt(plain);
        encrypt(toSend);
    } else if (status_ == Status::Closed) {
        deliver(plain);
    }
}

void TlsChannel::handshake() {
    for (int round = 0; round < kHandshakeRounds && status_ == Status::Handshaking; ++round) {
        const bool first = !haveContext_;
        // A handshake the server started after the first one may continue without input.
        if (!first && !renegotiating_ && (needMore_ || cipherAt_ == inputEnd_)) return;
        renegotiating_ = false;
        // A server's first answer is a handshake record or an alert. Anything else (an HTTP
        // error page from a plain server on this port, say) is said so at once rather than
        // when the server closes.
        if (!first && !answered_) {
            const uint8_t type = input_[cipherAt_];
            if (type != kAlertRecord && type != kHandshakeRecord) {
                fail("TLS handshake failed: the server's answer is not TLS");
                return;
            }
            answered_ = true;
        }
        SecBuffer inBuffers[2] = {
            {inputEnd_ - cipherAt_, SECBUFFER_TOKEN, input_.data() + cipherAt_},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc in{SECBUFFER_VERSION, 2, inBuffers};
        SecBuffer outBuffers[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc out{SECBUFFER_VERSION, 1, outBuffers};
        ULONG attributes = 0;
        const SECURITY_STATUS result = tlsApi.sspi->InitializeSecurityContextW(
            &credentials_, first ? nullptr : &context_, serverName_, kRequestFlags, 0, 0, first ? nullptr : &in, 0,
            &context_, &out, &attributes, nullptr);
        if (first && (result == SEC_E_OK || result == SEC_I_CONTINUE_NEEDED)) haveContext_ = true;
        if (outBuffers[0].pvBuffer) {
            if (outBuffers[0].cbBuffer > 0 && result != SEC_E_INCOMPLETE_MESSAGE) {
                appendOutput(outBuffers[0].pvBuffer, outBuffers[0].cbBuffer);
            }
            tlsApi.sspi->FreeContextBuffer(outBuffers[0].pvBuffer);
        }
        switch (result) {
        case SEC_E_INCOMPLETE_MESSAGE:
            needMore_ = true;
            if (cipherAt_ == 0 && inputEnd_ == input_.size()) {
                fail("TLS handshake failed: a message from the server is too large");
            }
            return;
        case SEC_I_CONTINUE_NEEDED:
        case SEC_E_OK:
            if (!first) {
                cipherAt_ = inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer <= inputEnd_ - cipherAt_
                                ? inputEnd_ - inBuffers[1].cbBuffer
                                : inputEnd_;
            }
            if (result == SEC_E_OK) {
                checkCertificate();
                if (status_ != Status::Handshaking) return;
                const SECURITY_STATUS sized =
                    tlsApi.sspi->QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
                if (sized != SEC_E_OK || sizes_.cbMaximumMessage == 0) {
                    failWithCode("TLS handshake failed", sized);
                    return;
                }
                status_ = Status::Open;
            }
            break;
        case SEC_I_INCOMPLETE_CREDENTIALS:
            // The server asks for a client certificate; there is none, and the next round says
            // so to the server.
            break;
        default:
            failWithCode("TLS handshake failed", result);
            return;
        }
    }
}

void TlsChannel::checkCertificate() {
    PCCERT_CONTEXT certificate = nullptr;
    if (tlsApi.sspi->QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) != SEC_E_OK ||
        !certificate) {
        fail("certificate not trusted: the server sent none");
        return;
    }
    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA request{};
    request.cbSize = sizeof request;
    request.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    request.RequestedUsage.Usage.cUsageIdentifier = 1;
    request.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // Only what the server sent and the system's stores make the chain: fetching a missing
    // certificate from the network would block here, with the player waiting.
    const BOOL built = tlsApi.getCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore, &request,
                                                  CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, nullptr, &chain);
    tlsApi.freeCertificateContext(certificate);
    if (!built || !chain) {
        fail("certificate not trusted: no chain can be built for it");
        return;
    }
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA server{};
    server.cbSize = sizeof server;
    server.dwAuthType = AUTHTYPE_SERVER;
    server.pwszServerName = serverName_;
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &server;
    CERT_CHAIN_POLICY_STATUS outcome{};
    outcome.cbSize = sizeof outcome;
    const BOOL verified = tlsApi.verifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &outcome);
    // The policy check may pass a chain that stops short of a root; the chain's own state
    // tells that, and any other error of the chain is refused as well.
    const DWORD chainErrors = chain->TrustStatus.dwErrorStatus & ~kIgnoredChainErrors;
    tlsApi.freeCertificateChain(chain);

    char text[sizeof errorText_];
    const char* reason = nullptr;
    if (!verified) {
        reason = "it cannot be checked";
    } else if (outcome.dwError != 0) {
        reason = policyReason(outcome.dwError);
        if (!reason) {
            std::snprintf(text, sizeof text, "certificate not trusted: error 0x%08lX",
                          static_cast<unsigned long>(outcome.dwError));
            fail(text);
            return;
        }
    } else if (chainErrors != 0) {
        reason = chainReason(chainErrors);
        if (!reason) reason = "its chain is not valid";
    }
    if (reason) {
        std::snprintf(text, sizeof text, "certificate not trusted: %s", reason);
        fail(text);
    }
}

void TlsChannel::deliver(ByteRing& plain) {
    if (plainLeft_ == 0) return;
    const uint32_t n = plain.space() < plainLeft_ ? plain.space() : plainLeft_;
    if (n == 0) return;
    plain.put(input_.data() + plainAt_, n);
    plainAt_ += n;
    plainLeft_ -= n;
}

void TlsChannel::decrypt(ByteRing& plain) {
    while (status_ == Status::Open) {
        deliver(plain);
        if (plainLeft_ > 0) return;  // the ring is full
        if (needMore_ || cipherAt_ == inputEnd_) return;
        uint8_t* const begin = input_.data() + cipherAt_;
        const uint32_t length = inputEnd_ - cipherAt_;
        SecBuffer buffers[4] = {
            {length, SECBUFFER_DATA, begin},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS result = tlsApi.sspi->DecryptMessage(&context_, &message, 0, nullptr);
        if (result == SEC_E_INCOMPLETE_MESSAGE) {
            needMore_ = true;
            if (cipherAt_ == 0 && inputEnd_ == input_.size()) fail("TLS error: a record from the server is too large");
            return;
        }
        if (result != SEC_E_OK && result != SEC_I_RENEGOTIATE && result != SEC_I_CONTEXT_EXPIRED) {
            failWithCode("TLS error while receiving", result);
            return;
        }
        // The record is decrypted in place: the data lies inside what was given, and the bytes
        // of the next record, if any, are at its end.
        uint32_t next = inputEnd_;
        for (int i = 1; i < 4; ++i) {
            const SecBuffer& buffer = buffers[i];
            if (buffer.BufferType == SECBUFFER_DATA && buffer.pvBuffer && buffer.cbBuffer > 0) {
                const auto* at = static_cast<const uint8_t*>(buffer.pvBuffer);
                if (at < begin || at + buffer.cbBuffer > begin + length) {
                    fail("TLS error: decrypted data outside the record");
                    return;
                }
                plainAt_ = static_cast<uint32_t>(at - input_.data());
                plainLeft_ = buffer.cbBuffer;
            } else if (buffer.BufferType == SECBUFFER_EXTRA && buffer.cbBuffer <= length) {
                next = inputEnd_ - buffer.cbBuffer;
            }
        }
        if (next == cipherAt_ && plainLeft_ == 0 && result == SEC_E_OK) {
            // Nothing was taken: wait for more rather than ask again about the same bytes.
            needMore_ = true;
            return;
        }
        cipherAt_ = next;
        if (result == SEC_I_CONTEXT_EXPIRED) {
            status_ = Status::Closed;
            deliver(plain);
            return;
        }
        if (result == SEC_I_RENEGOTIATE) {
            // The server starts a new handshake (or, with newer protocol versions, sends
            // post-handshake messages): it runs on what follows, then data flows again.
            status_ = Status::Handshaking;
            renegotiating_ = true;
            handshake();
        }
    }
}

void TlsChannel::encrypt(ByteRing& toSend) {
    if (status_ != Status::Open || outputAt_ < output_.size() || toSend.count() == 0) return;
    const uint32_t n = toSend.count() < sizes_.cbMaximumMessage ? toSend.count() : sizes_.cbMaximumMessage;
    output_.assign(sizes_.cbHeader + n + sizes_.cbTrailer, 0);
    outputAt_ = 0;
    uint8_t* const record = output_.data();
    toSend.take(record + sizes_.cbHeader, n);
    SecBuffer buffers[4] = {
        {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record},
        {n, SECBUFFER_DATA, record + sizes_.cbHeader},
        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record + sizes_.cbHeader + n},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS result = tlsApi.sspi->EncryptMessage(&context_, 0, &message, 0);
    if (result != SEC_E_OK) {
        output_.clear();
        failWithCode("TLS error while sending", result);
        return;
    }
    output_.resize(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
}
