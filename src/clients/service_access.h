#pragma once
// The access key of this user's own service, sent with every request to that service's
// address and to no other: the service refuses a request without it, so another user of the
// machine, who can reach the port but not the key's file, can't use it as this user.
// Set once at start-up, before the first request; read by the clients on any thread.

#include <QString>

#include <optional>
#include <string>

namespace zelvora {

struct ServiceAccess {
    QString base_url; // https://127.0.0.1:PORT
    QString ws_url;   // wss://127.0.0.1:PORT
    std::string key;
};

// Where the key goes (nothing: no request carries one).
void set_service_access(std::optional<ServiceAccess> access);

// The key for a request to `url`: the service's key when `url` is an address of that
// service, else the empty text.
std::string service_key_for(const std::string &url);

} // namespace zelvora
