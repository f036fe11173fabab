#include "network/tls_policy.h"

#include <openssl/ssl.h>

#include <stdexcept>

namespace zelvora::server {

// AES-GCM first (hardware AES on every machine the service runs on), ChaCha20 for clients
// without it; ECDSA before RSA, so either kind of certificate works.
const char *const TLS12_CIPHERS = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                  "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                  "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
const char *const TLS_GROUPS = "X25519:P-256:P-384";

void apply_tls_policy(ssl::context &context) {
    SSL_CTX *ctx = context.native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        throw std::runtime_error("TLS: the lowest version can't be set");
    if (SSL_CTX_set_cipher_list(ctx, TLS12_CIPHERS) != 1)
        throw std::runtime_error("TLS: the cipher list is not usable");
    if (SSL_CTX_set1_groups_list(ctx, TLS_GROUPS) != 1)
        throw std::runtime_error("TLS: the group list is not usable");
    // The service's order, not the client's: a client listing a weaker suite first still
    // gets the first one here that it offers.
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
}

} // namespace zelvora::server
