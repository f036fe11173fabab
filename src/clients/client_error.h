#pragma once
// A failure of one of the service's clients: what kind it is beside the text a user reads,
// so that callers decide by the kind and never by searching the text.

#include <stdexcept>
#include <string>

namespace zelvora {

enum class FailureKind {
    transport,      // no connection, or it broke: DNS, TCP, TLS, certificate
    timeout,        // no data within the time-out
    http_status,    // the service answered with a failing status (see status())
    bad_response,   // the answer isn't what the protocol says
    server_close,   // the service ended the socket with an error code
    already_closed, // the peer went away after the close handshake: not a failure
    socket,         // any other failure of the socket
};

class ClientError : public std::runtime_error {
public:
    ClientError(FailureKind kind, const std::string &message, long status = 0)
        : std::runtime_error(message)
        , _kind(kind)
        , _status(status) {}
    FailureKind kind() const { return _kind; }
    long status() const { return _status; } // the HTTP status for http_status, else 0
    // The service refused the token (expired, or issued for another device).
    bool unauthorized() const { return _kind == FailureKind::http_status && _status == 401; }

private:
    FailureKind _kind;
    long _status;
};

} // namespace zelvora
