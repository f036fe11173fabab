// A user's own service: the engines it chooses from what the machine has ("auto"), the access
// key it asks every request for, and the certificate it makes for itself.

#include "network/self_cert.h"
#include "rules/access_key.h"
#include "rules/config.h"
#include "rules/engine_choice.h"
#include "support/backend.h"
#include "support/service_calls.h"
#include "wire.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

using namespace zelvora::server;
using namespace zelvora::test;
using nlohmann::json;
namespace wire = zelvora::wire;

namespace {

const std::string kDevice = "d582447d-7eca-884a-1c62-4a323f80d5fe";

std::string touch(const QTemporaryDir &dir, const char *name) {
    const QString path = dir.filePath(QString::fromLatin1(name));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    return path.toStdString();
}

int mode_of(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

} // namespace

// Keys first, then the model files that are there, then Debian's engines, else none.
TEST(OwnService, AutoChoosesFromKeysAndModels) {
    QTemporaryDir dir;
    const json key = provider_key(dir, "a-key");
    const std::string whisper = touch(dir, "ggml-base.bin"), llama = touch(dir, "answers.gguf");
    const std::string nowhere = dir.filePath("missing").toStdString();
    struct Case {
        const char *name;
        json providers;
        bool whisper_there, llama_there;
        const char *stt, *answers, *tts;
    } cases[] = {
        {"nothing", json::object(), false, false, "pocketsphinx", "none", "espeak"},
        {"the models", json::object(), true, true, "whisper", "llama", "espeak"},
        {"a Deepgram key", {{"deepgram", key}}, true, false, "deepgram", "none", "espeak"},
        {"an Anthropic key",
         {{"anthropic", key}, {"openai", key}},
         false,
         true,
         "pocketsphinx",
         "anthropic",
         "espeak"},
        {"an OpenAI key", {{"openai", key}}, false, true, "pocketsphinx", "openai", "espeak"},
        {"an Ollama server",
         {{"openai",
           {{"base_url", "http://localhost:11434"}, {"key_env", "ZELVORA_TEST_NO_SUCH_VARIABLE"}}}},
         false,
         true,
         "pocketsphinx",
         "openai",
         "espeak"},
        {"an ElevenLabs key",
         {{"elevenlabs", key}},
         false,
         false,
         "pocketsphinx",
         "none",
         "elevenlabs"},
    };
    for (const Case &c : cases) {
        Config config;
        config.stt_engine = config.answer_engine = config.tts_engine = "auto";
        config.providers = c.providers;
        // The keys of the machine running the test never step in.
        for (const char *p : {"deepgram", "anthropic", "openai", "elevenlabs"})
            if (!config.providers.contains(p))
                config.providers[p] = {{"key_env", "ZELVORA_TEST_NO_SUCH_VARIABLE"}};
        config.whisper_model_file = c.whisper_there ? whisper : nowhere;
        config.llama_model_file = c.llama_there ? llama : nowhere;
        const std::string line = choose_engines(config);
        EXPECT_EQ(config.stt_engine, c.stt) << c.name;
        EXPECT_EQ(config.answer_engine, c.answers) << c.name;
        EXPECT_EQ(config.tts_engine, c.tts) << c.name;
        EXPECT_EQ(line.find("a-key"), std::string::npos) << "a key in the log: " << c.name;
    }
    // A named engine stays as it is.
    Config named;
    named.stt_engine = "scripted";
    choose_engines(named);
    EXPECT_EQ(named.stt_engine, "scripted");
}

// Every request needs the user's key: a token call and the socket alike.
TEST(OwnService, AsksEveryRequestForTheAccessKey) {
    QTemporaryDir dir;
    const QString key_file = dir.filePath("access-key");
    const std::string key(64, 'k');
    {
        QFile f(key_file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(key));
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    Backend b(json{{"access_key_file", key_file.toStdString()}});
    const json body = {{"deviceId", kDevice}};
    struct Case {
        const char *name;
        std::map<std::string, std::string> headers;
        long status;
    } cases[] = {
        {"no key", {{wire::DEVICE_ID_HEADER, kDevice}}, 401},
        {"a wrong key", {{wire::DEVICE_ID_HEADER, kDevice}, {wire::ACCESS_HEADER, "x" + key}}, 401},
        {"a short key",
         {{wire::DEVICE_ID_HEADER, kDevice}, {wire::ACCESS_HEADER, key.substr(1)}},
         401},
        {"the key", {{wire::DEVICE_ID_HEADER, kDevice}, {wire::ACCESS_HEADER, key}}, 200},
    };
    std::string token;
    for (const Case &c : cases) {
        const HttpResult r = service_post(b.base_url(), wire::AUTHORIZE_PATH, body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (r.status == 200)
            token = json::parse(r.body).at("token").get<std::string>();
    }
    // A token alone opens nothing: the answer endpoint asks for the key as well.
    auto headers = identity_headers(token, kDevice);
    EXPECT_EQ(service_post(b.base_url(), wire::ANSWER_PATH, {{"question", "q"}}, headers).status,
              401);

    // A key file others can read is refused at start: the service would not be the user's.
    QFile::setPermissions(key_file, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::ReadOther);
    EXPECT_THROW(load_access_key(key_file.toStdString()), std::runtime_error);
}

TEST(OwnService, MakesItsOwnCertificateOnce) {
    QTemporaryDir dir;
    const std::string cert = dir.filePath("server.pem").toStdString();
    const std::string key = dir.filePath("server.key").toStdString();
    EXPECT_TRUE(ensure_self_signed_certificate(cert, key));
    EXPECT_EQ(mode_of(key), 0600);
    EXPECT_FALSE(ensure_self_signed_certificate(cert, key)) << "made again while still valid";

    // A leaf for the loopback names, trusted as itself, and no CA that could sign others.
    QProcess openssl;
    openssl.start("openssl", {"x509", "-in", QString::fromStdString(cert), "-noout", "-text"});
    ASSERT_TRUE(openssl.waitForFinished(10000));
    const QString text = QString::fromUtf8(openssl.readAllStandardOutput());
    EXPECT_TRUE(text.contains("DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"))
        << text.toStdString();
    EXPECT_TRUE(text.contains("CA:FALSE")) << text.toStdString();
    QProcess verify;
    verify.start("openssl", {"verify", "-CAfile", QString::fromStdString(cert), "-purpose",
                             "sslserver", QString::fromStdString(cert)});
    ASSERT_TRUE(verify.waitForFinished(10000));
    EXPECT_EQ(verify.exitCode(), 0) << verify.readAllStandardError().toStdString();
}
