#pragma once
// Where the program's requests go and what it trusts there, settled once at start-up from
// the backend address in the settings: this user's own service on this machine (trusted by
// its own certificate alone, its requests carrying the user's access key), or a hosted
// service (verified against the build's CA bundle, by default the system's trust store).

#include <QString>

namespace zelvora {

class ServiceHome;

struct BackendEndpoint {
    bool local = false; // this user's own service, which the program runs
    QString base_url;   // https://host[:port], no path
    QString ws_url;     // wss://host[:port]
    QString ca_bundle;  // empty: the system's trust store
    QString error;      // why the address in the settings wasn't used (then the build's is)
};

// `address`: the settings' backend address (empty: the build's BASE_URL). An address on
// this machine (localhost, 127.0.0.1, ::1) is the user's own service, on the port `home`
// settled; any other must be https.
BackendEndpoint backend_endpoint(const QString &address, const ServiceHome &home);

// Whether `address` is one backend_endpoint takes: empty, or https:// with a host and no
// path. The settings use it before they keep an address.
QString check_backend_address(const QString &address);

} // namespace zelvora
