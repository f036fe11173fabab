// Not a test: the Linux side of the Windows suites under Wine. A Windows program can't start
// the Linux service, so this host does it for them: each connection asks, one JSON line at a
// time, for a service with its configuration, its log, its stop, or a provider stand-in, and
// what a connection made ends with the connection (support/service_host_link.h). It keeps the
// test PKI and the headless sound server that Wine's audio driver plays into and records from
// (a null sink and a null source), and prints, one per line, "port N", "ca PATH",
// "other_ca PATH" and "pulse ADDRESS" (for PULSE_SERVER); it ends when its standard input
// closes (scripts/test-windows holds it open).

#include "support/audio_harness.h"
#include "support/backend.h"
#include "support/mock_deepgram.h"
#include "support/service_host_wire.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace zelvora::test;
using nlohmann::json;

namespace {

// The files made for services (certificates, provider keys) are shared by all connections.
std::mutex files_mutex;
std::vector<std::unique_ptr<QTemporaryDir>> key_dirs;

// A Windows suite names its files (the test CA) as Wine shows them: on drive Z:, which is the
// Unix root. The service gets them back as Unix paths.
json unix_paths(json value) {
    if (value.is_string()) {
        std::string s = value.get<std::string>();
        if (s.size() > 2 && (s[0] == 'Z' || s[0] == 'z') && s[1] == ':' &&
            (s[2] == '\\' || s[2] == '/')) {
            s.erase(0, 2);
            std::replace(s.begin(), s.end(), '\\', '/');
            return s;
        }
    } else if (value.is_structured()) {
        for (auto &member : value)
            member = unix_paths(member);
    }
    return value;
}

// What one connection made; the service goes before the stand-in it may use.
struct Made {
    std::unique_ptr<MockDeepgram> deepgram;
    std::unique_ptr<Backend> backend;
};

json answer(Made &made, const json &request) {
    const std::string op = request.at("op").get<std::string>();
    if (op == "backend") {
        made.backend.reset();
        made.backend = std::make_unique<Backend>(unix_paths(request.at("config")));
        return {{"port", made.backend->port()}};
    }
    if (op == "log" || op == "stop") {
        if (!made.backend)
            throw std::runtime_error("no service on this connection");
        if (op == "log")
            return {{"log", made.backend->log().toStdString()}};
        return {{"exit_code", made.backend->stop()}};
    }
    if (op == "deepgram") {
        made.deepgram = std::make_unique<MockDeepgram>(request.at("tls").get<bool>());
        return {{"base_url", made.deepgram->base_url()}};
    }
    if (op == "deepgram_script" || op == "deepgram_sessions") {
        if (!made.deepgram)
            throw std::runtime_error("no provider stand-in on this connection");
        if (op == "deepgram_script") {
            made.deepgram->script(script_from_json(request.at("script")));
            return json::object();
        }
        json sessions = json::array();
        for (const auto &s : made.deepgram->sessions())
            sessions.push_back(session_to_json(s));
        return {{"sessions", sessions}};
    }
    if (op == "cert_for") {
        std::lock_guard lock(files_mutex);
        const auto [cert, key] =
            test_cert_for(QString::fromStdString(request.at("name").get<std::string>()));
        return {{"cert", cert.toStdString()}, {"key", key.toStdString()}};
    }
    if (op == "provider_key") {
        std::lock_guard lock(files_mutex);
        key_dirs.push_back(std::make_unique<QTemporaryDir>());
        return {{"provider", provider_key(*key_dirs.back(), request.at("key"))}};
    }
    throw std::runtime_error("unknown request " + op);
}

// Serves one connection until the peer closes it (or the host shuts it down).
void serve(int fd) {
    Made made;
    std::string pending;
    char buffer[4096];
    while (true) {
        std::size_t end;
        while ((end = pending.find('\n')) == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        json reply;
        try {
            reply = answer(made, json::parse(line));
        } catch (const std::exception &e) {
            reply = {{"error", e.what()}};
        }
        const std::string out = reply.dump() + "\n";
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
            return;
    }
}

struct Connection {
    int fd;
    std::atomic<bool> done{false};
    std::unique_ptr<QThread> thread; // a QThread: the services' QProcess wants its dispatcher
};

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const TestPki &pki = test_pki();
    const TestPki &other = other_pki();

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        std::perror("service host: listen");
        return 1;
    }
    // Silence for a microphone; what is played goes nowhere that a suite under Wine reads.
    const AudioHarness sound(QByteArray{});
    std::printf("port %d\nca %s\nother_ca %s\npulse %s\n", ntohs(address.sin_port),
                qPrintable(pki.ca), qPrintable(other.ca), qPrintable(sound.pulse_server()));
    std::fflush(stdout);

    std::vector<std::unique_ptr<Connection>> connections;
    while (true) {
        pollfd watched[2] = {{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(watched, 2, 1000) < 0)
            break;
        if (watched[1].revents) {
            char byte;
            if (::read(STDIN_FILENO, &byte, 1) <= 0)
                break; // whoever started the host is done with it
        }
        // The connections that have ended are joined as new ones come.
        std::erase_if(connections, [](const std::unique_ptr<Connection> &c) {
            if (!c->done)
                return false;
            c->thread->wait();
            ::close(c->fd);
            return true;
        });
        if (!(watched[0].revents & POLLIN))
            continue;
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        Connection *raw = c.get();
        c->thread.reset(QThread::create([raw] {
            serve(raw->fd);
            // The peer waits for this close to know that its services are gone.
            ::shutdown(raw->fd, SHUT_RDWR);
            raw->done = true;
        }));
        c->thread->start();
        connections.push_back(std::move(c));
    }
    // Each connection ends its services before the host goes.
    for (const auto &c : connections)
        ::shutdown(c->fd, SHUT_RDWR);
    for (const auto &c : connections) {
        c->thread->wait();
        ::close(c->fd);
    }
    ::close(listener);
    return 0;
}
