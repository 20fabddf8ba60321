// The system's TLS: the security support provider interface (secur32) and the certificate
// functions (crypt32), both loaded when the first https stream opens rather than linked, so
// that a player playing files or plain http streams never loads either. Protocol versions,
// ciphers and the trusted roots are the system's own and come with its updates.
#pragma once

#define SECURITY_WIN32
#include <windows.h>
#include <wincrypt.h>
#include <security.h>
#include <schannel.h>

struct TlsApi {
    // The provider's function table (InitializeSecurityContextW, EncryptMessage, ...).
    PSecurityFunctionTableW sspi;
    decltype(&::CertGetCertificateChain) getCertificateChain;
    decltype(&::CertVerifyCertificateChainPolicy) verifyCertificateChainPolicy;
    decltype(&::CertFreeCertificateChain) freeCertificateChain;
    decltype(&::CertFreeCertificateContext) freeCertificateContext;
};

// Valid while the libraries are loaded (after loadTlsLibrary succeeded).
extern TlsApi tlsApi;

// Loads both libraries and binds every entry; true at once when they are loaded. When anything
// is missing nothing stays loaded and the result is false.
bool loadTlsLibrary();
// Releases both libraries if they are loaded; at quit, when no TLS session is left.
void unloadTlsLibrary();
