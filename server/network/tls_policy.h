#pragma once
// The service's own TLS policy for the connections it accepts, so that what a client may
// negotiate doesn't depend on the host's OpenSSL configuration: TLS 1.2 and 1.3 only; in
// TLS 1.2 only forward-secret (ECDHE) key exchange with AEAD ciphers, chosen in the service's
// order; named groups X25519, P-256 and P-384. TLS 1.3's suites are OpenSSL's (all AEAD).

#include "network/net.h"

namespace zelvora::server {

// The TLS 1.2 cipher list, in the order the service prefers.
extern const char *const TLS12_CIPHERS;
// The key exchange groups, in order.
extern const char *const TLS_GROUPS;

// Applies the policy to a server context; throws std::runtime_error when OpenSSL refuses it.
void apply_tls_policy(ssl::context &context);

} // namespace zelvora::server
