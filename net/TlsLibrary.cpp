#include "net/TlsLibrary.h"

TlsApi tlsApi{};

namespace {

HMODULE securityLibrary = nullptr;
HMODULE certificateLibrary = nullptr;

template <typename Entry>
bool bind(HMODULE library, const char* name, Entry& entry) {
    entry = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(library, name)));
    return entry != nullptr;
}

}  // namespace

bool loadTlsLibrary() {
    if (securityLibrary) return true;
    HMODULE security = LoadLibraryA("SECUR32.DLL");
    HMODULE certificates = LoadLibraryA("CRYPT32.DLL");
    TlsApi bound{};
    INIT_SECURITY_INTERFACE_W initialize = nullptr;
    const bool complete = security && certificates && bind(security, "InitSecurityInterfaceW", initialize) &&
                          bind(certificates, "CertGetCertificateChain", bound.getCertificateChain) &&
                          bind(certificates, "CertVerifyCertificateChainPolicy", bound.verifyCertificateChainPolicy) &&
                          bind(certificates, "CertFreeCertificateChain", bound.freeCertificateChain) &&
                          bind(certificates, "CertFreeCertificateContext", bound.freeCertificateContext) &&
                          (bound.sspi = initialize()) != nullptr;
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
    tlsApi = TlsApi{};
}
