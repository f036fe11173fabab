// The Windows side of support/backend.h and support/mock_deepgram.h: the service and the
// provider stand-in are the Linux programs of the service host, reached over loopback. The
// test PKI's CAs are the host's, named by ZELVORA_TEST_CA and ZELVORA_TEST_OTHER_CA in this
// system's form of their paths.

#include "support/backend.h"
#include "support/mock_deepgram.h"
#include "support/service_host_link.h"
#include "support/service_host_wire.h"

#include <stdexcept>

namespace zelvora::test {

using nlohmann::json;

// Built at the first call and kept for the whole process, so the variable has to be set before
// that. Only the CA's path is filled in; the other fields stay empty.
const TestPki &test_pki() {
    static const TestPki pki{{}, ServiceHostLink::required_variable("ZELVORA_TEST_CA"), {}, {}};
    return pki;
}

const TestPki &other_pki() {
    static const TestPki pki{
        {}, ServiceHostLink::required_variable("ZELVORA_TEST_OTHER_CA"), {}, {}};
    return pki;
}

// The link lives for this one request. The reply has to hold both "cert" and "key", as at() throws
// on a missing one.
std::pair<QString, QString> test_cert_for(const QString &name) {
    ServiceHostLink host;
    const json files = host.call({{"op", "cert_for"}, {"name", name.toStdString()}});
    return {QString::fromStdString(files.at("cert").get<std::string>()),
            QString::fromStdString(files.at("key").get<std::string>())};
}

// The directory goes unused here: the host is sent the key alone, and its "provider" object is
// returned as it came.
nlohmann::json provider_key(const QTemporaryDir &, const std::string &key) {
    ServiceHostLink host;
    return host.call({{"op", "provider_key"}, {"key", key}}).at("provider");
}

// The link is a member because log() and stop() ask over the same connection that started this
// service.
Backend::Backend(const nlohmann::json &config)
    : _link(std::make_unique<ServiceHostLink>()) {
    _port = _link->call({{"op", "backend"}, {"config", config}}).at("port").get<int>();
}

Backend::~Backend() = default;

QString Backend::log() {
    return QString::fromStdString(_link->call({{"op", "log"}}).at("log").get<std::string>());
}

int Backend::stop() {
    return _link->call({{"op", "stop"}}).at("exit_code").get<int>();
}

struct MockDeepgram::Impl {
    ServiceHostLink link;
    std::string base_url;
};

MockDeepgram::MockDeepgram(bool tls)
    : _impl(std::make_unique<Impl>()) {
    _impl->base_url =
        _impl->link.call({{"op", "deepgram"}, {"tls", tls}}).at("base_url").get<std::string>();
}

// Defaulted here because the header only declares Impl, and unique_ptr needs the complete type to
// delete it.
MockDeepgram::~MockDeepgram() = default;

std::string MockDeepgram::base_url() const {
    return _impl->base_url;
}

void MockDeepgram::script(const DeepgramScript &script) {
    _impl->link.call({{"op", "deepgram_script"}, {"script", script_to_json(script)}});
}

// Asks the host anew at each call: the result is a copy of that moment and doesn't follow later
// traffic.
std::vector<MockDeepgram::Session> MockDeepgram::sessions() {
    std::vector<Session> out;
    for (const json &s : _impl->link.call({{"op", "deepgram_sessions"}}).at("sessions"))
        out.push_back(session_from_json(s));
    return out;
}

} // namespace zelvora::test
