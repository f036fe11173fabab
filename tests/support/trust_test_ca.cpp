// Not a test: puts the test CA into the system's trusted roots of a Wine prefix, or takes it
// out again (scripts/test-windows, around the suites). Under Wine 8 Qt's Schannel backend can't
// load a CA bundle of its own (its certificate-only PKCS#12 is refused by the prefix's
// PFXImportCertStore), so a socket reaches the test service only through the system's trust.
// Usage: trust_test_ca add|remove CA.pem

#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 3 || (std::string(argv[1]) != "add" && std::string(argv[1]) != "remove")) {
        std::fprintf(stderr, "usage: trust_test_ca add|remove CA.pem\n");
        return 2;
    }
    const bool add = std::string(argv[1]) == "add";
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream pem;
    pem << in.rdbuf();
    const std::string text = pem.str();
    DWORD size = 0;
    if (text.empty() ||
        !CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
        std::fprintf(stderr, "trust_test_ca: %s holds no PEM certificate\n", argv[2]);
        return 1;
    }
    std::vector<BYTE> der(size);
    CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                         der.data(), &size, nullptr, nullptr);
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (!store) {
        std::fprintf(stderr, "trust_test_ca: the Root store does not open (%lu)\n", GetLastError());
        return 1;
    }
    bool done = false;
    if (add) {
        done = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    } else {
        PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
        PCCERT_CONTEXT found = wanted
                                   ? CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                                CERT_FIND_EXISTING, wanted, nullptr)
                                   : nullptr;
        // Not there is as good as taken out.
        done = !found || CertDeleteCertificateFromStore(found);
        if (wanted)
            CertFreeCertificateContext(wanted);
    }
    if (!done)
        std::fprintf(stderr, "trust_test_ca: %s failed (%lu)\n", argv[1], GetLastError());
    CertCloseStore(store, 0);
    return done ? 0 : 1;
}
