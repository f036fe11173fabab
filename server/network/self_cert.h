#pragma once
// The loopback service's own certificate: a self-signed leaf for localhost, 127.0.0.1 and ::1,
// made at the first start of a user's service. No CA is made, so no key exists that could
// sign a certificate for any other name; the program trusts exactly this certificate.

#include <string>

namespace zelvora::server {

// Makes `cert_file` and `key_file` (the key readable by its owner only) when either is
// missing, or when the certificate has expired. Returns true when it made them. Throws
// std::runtime_error naming the file and the fault.
bool ensure_self_signed_certificate(const std::string &cert_file, const std::string &key_file);

} // namespace zelvora::server
