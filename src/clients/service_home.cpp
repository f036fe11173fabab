/*
 * Sets up what a service on the user's own machine needs to start: a private folder, an access
 * key, a loopback port and a JSON configuration. prepare() must succeed before write_config(),
 * which writes down the port chosen there. That file is also the memory for the port: the next
 * prepare() reads it back, so the address stays the same from start to start. Both return an empty
 * string on success and a German error text otherwise.
 */
#include "clients/service_home.h"

#include "core/atomic_write.h"
#include "core/store.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>

#include <nlohmann/json.hpp>

#include <array>
#include <stdexcept>

namespace zelvora {

using nlohmann::json;

namespace {

// Whether the loopback port is free now (no other program or user holds it).
bool port_free(int port) {
    // The probe stops listening when it goes out of scope, so the port is open to the service
    // again; the answer holds for this moment only.
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, static_cast<quint16>(port));
}

// Listening on port 0 lets the system pick an unused port. Returns 0 when there is none.
int free_port() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// Eight 32-bit words from the system's random source make 32 bytes, thus 64 hex digits, well above
// the 32 characters prepare() asks for.
std::string new_key() {
    std::array<quint32, 8> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char *>(words.data()),
                      static_cast<qsizetype>(sizeof words))
        .toHex()
        .toStdString();
}

} // namespace

// Only works out the paths; nothing is created on disk before prepare().
ServiceHome::ServiceHome(const QString &zelvora_dir)
    : _dir(zelvora_dir + QStringLiteral("/service"))
    , _models(zelvora_dir + QStringLiteral("/models")) {}

// 0 stands for "none": no file yet, broken JSON, or a port that isn't a whole number. Parsing runs
// with exceptions off, and a failed parse gives a value that isn't an object.
int ServiceHome::_remembered_port() const {
    QFile f(config_file());
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const json j = json::parse(f.readAll().toStdString(), nullptr, false);
    if (!j.is_object() || !j.contains("port") || !j.at("port").is_number_integer())
        return 0;
    const int port = j.at("port").get<int>();
    // Keeps 1 to 65535; an entry of 70000 counts as none.
    return port > 0 && port < 65536 ? port : 0;
}

// An existing key is kept, so clients and service go on agreeing on it. A remembered port wins
// over `preferred` and is taken without a probe.
QString ServiceHome::prepare(int preferred) {
    try {
        if (ensure_private_dir(_dir))
            QFile::setPermissions(_dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ExeOwner);
        QFile key(access_key_file());
        if (!key.exists())
            write_atomically(access_key_file(), QByteArray::fromStdString(new_key()));
        // The service refuses a key others can read; one made by hand is made private.
        QFile::setPermissions(access_key_file(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        if (!key.open(QIODevice::ReadOnly))
            throw std::runtime_error(
                QStringLiteral("%1: %2").arg(access_key_file(), key.errorString()).toStdString());
        // Trimmed, so that the line end an editor adds doesn't become part of the key or count
        // towards its length.
        _key = key.readAll().trimmed().toStdString();
        if (_key.size() < 32) { // an empty or damaged key is replaced
            _key = new_key();
            write_atomically(access_key_file(), QByteArray::fromStdString(_key));
        }
    } catch (const std::exception &e) {
        // A failed call leaves no key behind that might not match the file.
        _key.clear();
        return QStringLiteral("%1 kann nicht angelegt werden: %2")
            .arg(QDir::toNativeSeparators(_dir), QString::fromUtf8(e.what()));
    }
    _port = _remembered_port();
    // A preferred port that is taken, or 0, falls back to one the system picks.
    if (_port == 0)
        _port = preferred > 0 && port_free(preferred) ? preferred : free_port();
    if (_port == 0)
        return QStringLiteral("kein freier Port auf diesem Computer");
    return {};
}

QString ServiceHome::write_config(const DeviceStore &store) const {
    // The default model stands unless the store has a setting; an empty setting counts as not set.
    json openai = {{"model", "gpt-4o-mini"}};
    if (const QString base = store.service_setting("openai_base_url"); !base.isEmpty())
        openai["base_url"] = base.toStdString();
    if (const QString model = store.service_setting("openai_model"); !model.isEmpty())
        openai["model"] = model.toStdString();
    // _remembered_port() reads "port" back from this file, so renaming that entry here alone would
    // give the service a new port at each start.
    const json config = {
        {"_comment", "Written by zelvora at every start of its own service: changes here are "
                     "replaced. Settings: Einstellungen in the window."},
        {"listen_address", "127.0.0.1"},
        {"port", _port},
        {"cert_file", "server.pem"},
        {"key_file", "server.key"},
        {"make_certificate", true},
        {"access_key_file", "access-key"},
        {"lock_file", "service.lock"},
        {"token_secret_file", "token-secret"},
        {"engines", {{"stt", "auto"}, {"answers", "auto"}, {"tts", "auto"}}},
        {"whisper_model_file", (_models + u'/' + QLatin1String(kSpeechModel)).toStdString()},
        {"llama_model_file", (_models + u'/' + QLatin1String(kAnswerModel)).toStdString()},
        {"providers", {{"openai", openai}}},
    };
    try {
        write_atomically(config_file(), QByteArray::fromStdString(config.dump(2)));
    } catch (const std::exception &e) {
        return QStringLiteral("%1 kann nicht geschrieben werden: %2")
            .arg(QDir::toNativeSeparators(config_file()), QString::fromUtf8(e.what()));
    }
    return {};
}

} // namespace zelvora
