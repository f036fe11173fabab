/*
 * Puts several backends behind one nginx, with a Redis they share. Redis has to be up first, since
 * its port goes into the configuration of the backends; their ports in turn go into nginx's
 * configuration, so nginx starts last. Redis and nginx count as started only when their port takes
 * a TCP connection. Redis can be stopped, restarted or frozen while the rest runs.
 */
#include "support/cluster.h"

#include <csignal>

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <stdexcept>

namespace zelvora::test {

// Port 0 lets the system choose; the probe closes on return, leaving the number for a server that
// must be told its port.
int free_port() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("no free port on loopback");
    return probe.serverPort();
}

namespace {

bool accepts(int port) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return s.waitForConnected(200);
}

void wait_for_port(int port, QProcess &process, const char *what) {
    // A refused connection fails at once, so 100 tries 50 ms apart give a server about 5 s.
    for (int i = 0; i < 100; ++i) {
        if (accepts(port))
            return;
        if (process.state() != QProcess::Running)
            break;
        QThread::msleep(50);
    }
    throw std::runtime_error(std::string(what) +
                             " did not listen: " + process.readAllStandardError().toStdString());
}

} // namespace

Redis::Redis()
    : _port(free_port()) {
    start();
}

Redis::~Redis() {
    stop();
}

// The port stays the one chosen at construction, so clients find a restarted server at the same
// address. With saving off, it starts without the earlier data.
void Redis::start() {
    _process.start("redis-server", {"--port", QString::number(_port), "--bind", "127.0.0.1",
                                    "--save", "", "--appendonly", "no", "--loglevel", "warning"});
    if (!_process.waitForStarted(5000))
        throw std::runtime_error("redis-server did not start (is it installed?)");
    wait_for_port(_port, _process, "redis-server");
}

void Redis::stop() {
    if (_process.state() != QProcess::Running)
        return;
    // A paused server can't act on SIGTERM, so after 5 s SIGKILL ends it.
    _process.terminate();
    if (!_process.waitForFinished(5000)) {
        _process.kill();
        _process.waitForFinished(2000);
    }
}

// The frozen server keeps its sockets open: the kernel still takes connections, but no reply comes
// until resume().
void Redis::pause() {
    ::kill(static_cast<pid_t>(_process.processId()), SIGSTOP);
}

void Redis::resume() {
    ::kill(static_cast<pid_t>(_process.processId()), SIGCONT);
}

Cluster::Cluster(int instances, const nlohmann::json &config) {
    const TestPki &pki = test_pki();
    const QString secret = _dir.filePath("token-secret");
    QFile s(secret);
    if (!s.open(QIODevice::WriteOnly) ||
        s.write("cluster-test-secret-0123456789abcdef0123456789\n") < 0)
        throw std::runtime_error("cannot write the shared secret");
    s.close();
    // These members replace Backend's own defaults, so the instances share one secret file instead
    // of having one each; `config` is merged last and wins.
    nlohmann::json shared = {
        {"instances", instances},
        {"token_secret_file", secret.toStdString()},
        {"limits",
         {{"store", "redis"},
          {"redis", {{"address", "127.0.0.1:" + std::to_string(_redis.port())}}}}},
    };
    shared.merge_patch(config);
    QString upstreams;
    for (int i = 0; i < instances; ++i) {
        _instances.push_back(std::make_unique<Backend>(shared));
        // The backend is already listening here, so its port is final. One failure makes nginx
        // pass over that instance for 2 s.
        upstreams += QStringLiteral("        server 127.0.0.1:%1 max_fails=1 fail_timeout=2s;\n")
                         .arg(_instances.back()->port());
    }

    QFile in(QStringLiteral(ZELVORA_SOURCE_DIR "/server/deploy/nginx-cluster.conf"));
    if (!in.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read server/deploy/nginx-cluster.conf");
    _port = free_port();
    QString conf = QString::fromUtf8(in.readAll());
    conf.replace("@DIR@", _dir.path())
        .replace("@UPSTREAMS@", upstreams)
        .replace("@PORT@", QString::number(_port))
        .replace("@CERT@", pki.cert)
        .replace("@KEY@", pki.key)
        .replace("@CA@", pki.ca);
    const QString path = _dir.filePath("nginx.conf");
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(conf.toUtf8()) < 0)
        throw std::runtime_error("cannot write the nginx configuration");
    out.close();
    _nginx.start("nginx", {"-c", path, "-p", _dir.path(), "-e", _dir.filePath("nginx-error.log")});
    if (!_nginx.waitForStarted(5000))
        throw std::runtime_error("nginx did not start (is nginx-light installed?)");
    wait_for_port(_port, _nginx, "nginx");
}

Cluster::~Cluster() {
    // nginx stops here, before the backends it forwards to are destroyed as members.
    if (_nginx.state() == QProcess::Running) {
        _nginx.terminate();
        if (!_nginx.waitForFinished(5000)) {
            _nginx.kill();
            _nginx.waitForFinished(2000);
        }
    }
}

} // namespace zelvora::test
