/*
 * Loads the system's TLS provider and certificate functions at run time into tlsApi, and releases
 * them. Loading is all or nothing: entries are bound into a local table and published only when
 * every step succeeds, and securityLibrary serves as the loaded flag for both functions.
 */
#include "net/TlsLibrary.h"

#include "util/LibraryEntry.h"

TlsApi tlsApi{};

namespace {

HMODULE securityLibrary = nullptr;
HMODULE certificateLibrary = nullptr;

}  // namespace

bool loadTlsLibrary() {
    if (securityLibrary) return true;
    HMODULE security = LoadLibraryA("SECUR32.DLL");
    HMODULE certificates = LoadLibraryA("CRYPT32.DLL");
    TlsApi bound{};
    INIT_SECURITY_INTERFACE_W initialize = nullptr;
    // The && chain stops at the first failure, so initialize() runs only after every entry has
    // been bound.
    const bool complete = security && certificates && bindLibraryEntry(security, "InitSecurityInterfaceW", initialize) &&
                          bindLibraryEntry(certificates, "CertGetCertificateChain", bound.getCertificateChain) &&
                          bindLibraryEntry(certificates, "CertVerifyCertificateChainPolicy", bound.verifyCertificateChainPolicy) &&
                          bindLibraryEntry(certificates, "CertFreeCertificateChain", bound.freeCertificateChain) &&
                          bindLibraryEntry(certificates, "CertFreeCertificateContext", bound.freeCertificateContext) &&
                          (bound.sspi = initialize()) != nullptr;
    // Nothing is published, so a later call tries again from scratch.
    if (!complete) {
        if (certificates) FreeLibrary(certificates);
        if (security) FreeLibrary(security);
        return false;
    }
    tlsApi = bound;
    securityLibrary = security;
    certificateLibrary = certificates;
    return true;
}

void unloadTlsLibrary() {
    if (!securityLibrary) return;
    FreeLibrary(certificateLibrary);
    FreeLibrary(securityLibrary);
    certificateLibrary = nullptr;
    securityLibrary = nullptr;
    // Clears the table so that no pointer into the freed libraries remains.
    tlsApi = TlsApi{};
}
