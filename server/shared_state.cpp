/*
 * Sets up the server's TLS context once, at construction, and builds client contexts on demand,
 * one per CA path, kept as long as the state lives so that returned references stay valid.
 */
#include "shared_state.h"

namespace zelvora::server {

SharedState::SharedState(Api &a, const std::string &cert_file, const std::string &key_file)
    : api(a) {
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    tls.use_certificate_chain_file(cert_file);
    tls.use_private_key_file(key_file, ssl::context::pem);
}

ssl::context &SharedState::client_context(const std::string &ca_file) {
    std::lock_guard lock(_client_tls_mutex);
    // An empty path is a key too: the context with the system's trust alone.
    auto &slot = _client_tls[ca_file];
    if (!slot) {
        auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
        ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1);
        ctx->set_default_verify_paths();
        if (!ca_file.empty())
            ctx->load_verify_file(ca_file);
        ctx->set_verify_mode(ssl::verify_peer);
        // Stored last: if a load above throws, the slot stays null and the next call tries again.
        slot = std::move(ctx);
    }
    return *slot;
}

} // namespace zelvora::server
