/*
 * Makes a self-signed TLS certificate for localhost and its private key, unless a usable pair is
 * already on disk. A new pair is built in memory, signed, turned into PEM text and then written to
 * the two files. Failures in building or writing go through fail(), which throws
 * std::runtime_error, so the caller gets either a result or an exception.
 */
#include "network/self_cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace zelvora::server {

namespace {

// The free function is part of the type, so the owning pointers below need no stored deleter and
// release their objects when fail() throws.
template <typename T, void (*Free)(T *)> struct Deleter {
    void operator()(T *p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void fail(const std::string &what) {
    throw std::runtime_error(what);
}

// Whether the certificate can still be used for another while.
bool still_valid(const std::string &cert_file) {
    std::FILE *f = std::fopen(cert_file.c_str(), "r");
    if (!f)
        return false;
    // Null when the file holds no readable PEM certificate, which then counts as not valid.
    Cert cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    // The comparison gives 0 for a date it can't read, so that also leads to a new certificate.
    return cert && X509_cmp_current_time(X509_get0_notAfter(cert.get())) > 0;
}

void add_extension(X509 *cert, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both issuer and subject here, as it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || !X509_add_ext(cert, ext, -1))
        fail("the certificate's extensions could not be made");
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

// Writes `text` to `path` through a temporary file that has `mode` from its creation on, so
// that the key is never readable by others, not even for a moment.
void write_file(const std::string &path, const std::string &text, mode_t mode) {
    // The temporary file is next to the target, so the rename stays on one file system and
    // replaces the old file in one step.
    const std::string temp = path + ".new";
    ::unlink(temp.c_str());
    // O_EXCL refuses an existing file, whose old mode would otherwise remain; hence the unlink of
    // any leftover first.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        fail(path + ": cannot be written");
    // A short write counts as a failure. The data is synced before the rename, so the final name
    // isn't given to contents still unwritten.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        fail(path + ": cannot be written");
    }
}

template <typename Write> std::string pem(Write write) {
    std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new(BIO_s_mem()));
    if (!bio || !write(bio.get()))
        fail("the certificate could not be written out");
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    // Copies the text out, because the buffer belongs to the BIO and goes with it on return.
    return std::string(data, static_cast<std::size_t>(n));
}

} // namespace

bool ensure_self_signed_certificate(const std::string &cert_file, const std::string &key_file) {
    std::error_code ec;
    // Both files must be there; an error while looking for the key counts as missing. False means
    // the pair was kept, true that a new one was written.
    if (std::filesystem::exists(key_file, ec) && still_valid(cert_file))
        return false;
    Key key(EVP_EC_gen("P-256"));
    if (!key)
        fail("no key could be made for the certificate");
    Cert cert(X509_new());
    if (!cert)
        fail("no certificate could be made");
    // Versions count from zero: 2 means X.509 v3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    std::FILE *random = std::fopen("/dev/urandom", "rb");
    if (!random || std::fread(serial, 1, sizeof serial, random) != sizeof serial) {
        if (random)
            std::fclose(random);
        fail("/dev/urandom cannot be read");
    }
    std::fclose(random);
    serial[0] &= 0x7f; // a positive number
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starts an hour back, so that a client whose clock runs a little slow accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60L * 60);
    // 3650 days are 315,360,000 seconds, which fits even a 32-bit long.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 3650);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    // A leaf, not a CA: nothing chains to it.
    add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), NID_ext_key_usage, "serverAuth");
    // Clients match the host they connect to against these names, so reaching the service under
    // another name fails that check.
    add_extension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    // Hashes the certificate's public key, so the key must have been set before.
    add_extension(cert.get(), NID_subject_key_identifier, "hash");
    // The signature covers all the fields above; a change after it would make it invalid.
    if (!X509_sign(cert.get(), key.get(), EVP_sha256()))
        fail("the certificate could not be signed");
    // The key is written without a passphrase, so the 0600 mode is what keeps other users from
    // reading it.
    write_file(key_file, pem([&](BIO *b) {
                   return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr,
                                                   nullptr);
               }),
               0600);
    write_file(cert_file, pem([&](BIO *b) { return PEM_write_bio_X509(b, cert.get()); }), 0644);
    return true;
}

} // namespace zelvora::server
