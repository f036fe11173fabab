#pragma once
// A deployment on loopback for tests: redis-server, several zelvora-backend instances sharing
// one token secret and their limits in Redis, and nginx in front of them with the
// configuration the README shows (server/deploy/nginx-cluster.conf).

#include "support/backend.h"

#include <memory>
#include <vector>

namespace zelvora::test {

// A free TCP port on loopback (free when asked; good enough for a test's own processes).
int free_port();

class Redis {
public:
    Redis();
    ~Redis();
    int port() const { return _port; }
    void start(); // again on the same port, empty
    void stop();
    // Hung and back: the process stops answering (its connections stay open), then goes on.
    void pause();
    void resume();

private:
    QProcess _process;
    int _port;
};

class Cluster {
public:
    // `instances` services over `config` (members over the test defaults), with
    // limits.store "redis" pointed at a Redis of the cluster's own.
    explicit Cluster(int instances, const nlohmann::json &config = nlohmann::json::object());
    ~Cluster();

    Backend &instance(int i) { return *_instances.at(static_cast<std::size_t>(i)); }
    Redis &redis() { return _redis; }
    // nginx's port: the address the program would use.
    int port() const { return _port; }
    QString base_url() const { return QStringLiteral("https://localhost:%1").arg(_port); }
    QString ws_url() const { return QStringLiteral("wss://localhost:%1").arg(_port); }

private:
    QTemporaryDir _dir;
    Redis _redis;
    std::vector<std::unique_ptr<Backend>> _instances;
    QProcess _nginx;
    int _port = 0;
};

} // namespace zelvora::test
