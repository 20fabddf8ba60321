// trust_root adds a certificate to the current user's "Root" system store. The https tests run
// it under Wine to trust their throwaway test CA in the build's own prefix, and nowhere else.
//
//   trust_root FILE.der
//
// Running it again with the same file changes nothing. A certificate of the same subject but
// other bytes (a test root made anew after its folder was lost) is removed first: two roots of
// one name and different keys would leave chain building to pick one. Exit status 0 on success;
// otherwise a message on stderr and 1 for a bad argument or file, 2 when the store refuses.

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kBadInput = 1;
constexpr int kStoreFailure = 2;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct StoreCloser {
    void operator()(void* store) const { CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;

struct CertificateFreer {
    void operator()(const CERT_CONTEXT* certificate) const { CertFreeCertificateContext(certificate); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;

int fail(int code, const char* what) {
    std::fprintf(stderr, "trust_root: %s (error 0x%08lx)\n", what, GetLastError());
    return code;
}

// The whole file, or false when it cannot be read. A certificate is a few kilobytes; anything
// past a megabyte is not one.
bool readFile(const wchar_t* path, std::vector<BYTE>& data) {
    File file(_wfopen(path, L"rb"));
    if (!file) {
        return false;
    }
    constexpr size_t kLimit = 1 << 20;
    BYTE block[4096];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file.get())) > 0) {
        data.insert(data.end(), block, block + got);
        if (data.size() > kLimit) {
            return false;
        }
    }
    return !std::ferror(file.get());
}

bool sameEncoding(const CERT_CONTEXT* a, const CERT_CONTEXT* b) {
    return a->cbCertEncoded == b->cbCertEncoded &&
           std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

// Deletes every certificate of the store that has the subject of wanted but is not wanted.
// They are collected first: deleting while the search still walks the store would cut the walk
// short.
bool removeStaleNamesakes(HCERTSTORE store, const CERT_CONTEXT* wanted) {
    std::vector<Certificate> stale;
    const CERT_CONTEXT* found = nullptr;
    while ((found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_NAME,
                                               &wanted->pCertInfo->Subject, found)) != nullptr) {
        if (!sameEncoding(found, wanted)) {
            stale.emplace_back(CertDuplicateCertificateContext(found));
        }
    }
    bool removed = true;
    for (Certificate& certificate : stale) {
        // The call frees the context it is given, even when it fails.
        removed = CertDeleteCertificateFromStore(certificate.release()) && removed;
    }
    return removed;
}

int run(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: trust_root FILE.der\n");
        return kBadInput;
    }
    std::vector<BYTE> der;
    if (!readFile(argv[1], der) || der.empty()) {
        std::fprintf(stderr, "trust_root: cannot read %ls as a certificate file\n", argv[1]);
        return kBadInput;
    }
    Certificate certificate(
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
    if (!certificate) {
        return fail(kBadInput, "the file is not a DER-encoded X.509 certificate");
    }
    Store store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root"));
    if (!store) {
        return fail(kStoreFailure, "cannot open the current user's Root store");
    }
    if (!removeStaleNamesakes(store.get(), certificate.get())) {
        return fail(kStoreFailure, "cannot remove an older certificate of the same subject");
    }
    if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
        return fail(kStoreFailure, "the Root store refused the certificate");
    }
    // Wine writes a registry-backed store back when its last reference goes, and a deletion
    // keeps one alive past CertCloseStore: without the commit, nothing of this run would stay.
    if (!CertControlStore(store.get(), 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
        return fail(kStoreFailure, "cannot write the Root store back");
    }
    return 0;
}

}  // namespace

// wmain: the path arrives in wide form, whatever the code page.
int wmain(int argc, wchar_t** argv) {
    return run(argc, argv);
}
