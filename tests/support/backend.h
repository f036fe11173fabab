#pragma once
// The real zelvora-backend, started for a test with a configuration of the test's own:
// a test CA and certificate, scripted engines by default, and the port it picked.
// A Windows suite under Wine can't start the Linux service itself: there the same calls go to
// the service host (support/service_host.cpp), a Linux program beside Wine that starts each
// service and keeps the test PKI (support/remote_backend.cpp).

#include <nlohmann/json.hpp>

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace zelvora::test {

class ServiceHostLink;

// The test PKI, made once per process by scripts/local-ca.
struct TestPki {
    QString dir, ca, cert, key;
};
const TestPki &test_pki();
// A second, unrelated CA (for "untrusted certificate" cases).
const TestPki &other_pki();
// A certificate and key for `name` only, signed by the test CA: {cert, key}. They are the
// service's files: on Windows, paths on the service host's side.
std::pair<QString, QString> test_cert_for(const QString &name);

// A provider's key as the service reads it: {"key_file", "key_env"} members with the key in a
// file inside `dir` (on Windows, in the service host's folder), and the environment variable
// pointed at one that is never set, so that the machine's own keys can't step in.
nlohmann::json provider_key(const QTemporaryDir &dir, const std::string &key);

#ifndef _WIN32

// A start of the service that is expected to fail: it runs with `config` over the defaults
// until it exits (or 20 s pass, when it is stopped). With `file_size_limit` of 0 or more it
// may write no file larger than that many bytes (RLIMIT_FSIZE, with SIGXFSZ ignored): a write
// past it fails as on a full disk.
struct FailedStart {
    int exit_code = 0;
    bool listened = false; // it started after all
    QString log;
};
FailedStart start_expecting_failure(const nlohmann::json &config, long file_size_limit = -1);
#endif

class Backend {
public:
    // config: members over the defaults (port 0, the test PKI, scripted engines).
    explicit Backend(const nlohmann::json &config = nlohmann::json::object());
    ~Backend();
    Backend(const Backend &) = delete;
    Backend &operator=(const Backend &) = delete;

    int port() const { return _port; }
    QString base_url() const { return QStringLiteral("https://localhost:%1").arg(_port); }
    QString ws_url() const { return QStringLiteral("wss://localhost:%1").arg(_port); }
    // What the service wrote to stderr so far.
    QString log();
    // Sends SIGTERM and waits; the exit code.
    int stop();
#ifndef _WIN32
    QProcess &process() {
        return _process;
    }
#endif

private:
#ifdef _WIN32
    std::unique_ptr<ServiceHostLink> _link; // the service lives as long as this connection
#else
    QTemporaryDir _dir;
    QProcess _process;
    QByteArray _log;
#endif
    int _port = 0;
};

} // namespace zelvora::test
