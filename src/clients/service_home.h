#pragma once
// ServiceHome: the folder of this user's own service, ~/.zelvora/service (readable by the
// user alone): the service's configuration, its certificate and key (the service makes them
// at its first start), the access key the program sends, the token secret and the lock that
// keeps a second instance from starting. The models stay in ~/.zelvora/models.

#include <QString>

#include <string>

namespace zelvora {

class DeviceStore;

class ServiceHome {
public:
    // `zelvora_dir`: the program's folder (~/.zelvora unless a test gives another).
    explicit ServiceHome(const QString &zelvora_dir);

    QString dir() const { return _dir; }
    QString config_file() const { return _dir + QStringLiteral("/config.json"); }
    QString cert_file() const { return _dir + QStringLiteral("/server.pem"); }
    QString key_file() const { return _dir + QStringLiteral("/server.key"); }
    QString access_key_file() const { return _dir + QStringLiteral("/access-key"); }
    QString lock_file() const { return _dir + QStringLiteral("/service.lock"); }
    QString models_dir() const { return _models; }

    // Makes the folder (mode 0700) and the access key (0600) where they are missing, and
    // settles the service's port: the one an earlier start chose, else `preferred` when it is
    // free (0: none preferred), else one the system gives. Returns the empty text, or why it
    // couldn't.
    QString prepare(int preferred);
    int port() const { return _port; }
    // The access key; empty before prepare, or when it failed.
    const std::string &access_key() const { return _key; }

    // Writes the service's configuration for this start: its port, the files above, the
    // engines chosen at its start ("auto"), the local models' files and the providers'
    // settings from `store` that are no secret (the keys go in the environment). Returns
    // the empty text, or why it couldn't.
    QString write_config(const DeviceStore &store) const;

    // The local models' files the service looks for.
    static constexpr const char *kSpeechModel = "ggml-base.bin";
    static constexpr const char *kAnswerModel = "qwen2.5-0.5b-instruct-q4_k_m.gguf";

private:
    int _remembered_port() const;

    QString _dir;
    QString _models;
    int _port = 0;
    std::string _key;
};

} // namespace zelvora
