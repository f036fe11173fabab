// The user's own service as the program runs it: the real zelvora-backend started in a home
// of the test's own, found up, found dead and started again, a second instance, and the trust
// the program gives it (its own certificate alone, the user's access key on every request).

#include "clients/backend.h"
#include "clients/backend_endpoint.h"
#include "clients/service_access.h"
#include "clients/service_home.h"
#include "core/constants.h"
#include "core/store.h"
#include "shell/local_service.h"
#include "support/backend.h"
#include "support/temp_home.h"
#include "support/wait.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

using namespace zelvora;
using namespace zelvora::test;

namespace {

constexpr char kDevice[] = "12345678-90ab-cdef-1234-567890abcdef";

// The service's states as the window hears them: "status|message".
struct Heard {
    QStringList list;
    void listen(LocalService &s) {
        QObject::connect(&s, &LocalService::state_changed, &s,
                         [this](LocalService::State, const QString &status,
                                const QString &message) { list << status + u'|' + message; });
    }
};

class OwnService : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_dir.prepare(0).isEmpty());
        endpoint = backend_endpoint(QString(), home_dir);
        ASSERT_TRUE(endpoint.local);
    }
    void TearDown() override { set_service_access(std::nullopt); }

    std::unique_ptr<LocalService> service(const QString &program = ZELVORA_BACKEND_BINARY) {
        auto s = std::make_unique<LocalService>(
            store, home_dir,
            LocalService::Options{.program = program, .restart_delay_ms = 100, .watch_ms = 200});
        heard.listen(*s);
        return s;
    }
    // A token call as the program makes it, to the service's address with its trust.
    QString token() {
        BackendClient client(endpoint.base_url, 15, endpoint.ca_bundle);
        return client.authorize(QString::fromLatin1(kDevice)).token;
    }

    TempHome home;
    DeviceStore store{[] { return QString::fromLatin1(kDevice); }};
    ServiceHome home_dir{home.zelvora()};
    BackendEndpoint endpoint;
    Heard heard;
};

int mode_of(const QString &path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

} // namespace

TEST_F(OwnService, StartsIsFoundDeadAndStartsAgain) {
    auto s = service();
    s->start();
    ASSERT_TRUE(pump_until([&] { return s->state() == LocalService::State::ready; }, 30000))
        << heard.list.join('\n').toStdString();
    EXPECT_EQ(heard.list, QStringList({"Dienst startet...|", "Ready|"}));

    // Its folder and secrets are the user's alone; nothing of a CA is kept.
    EXPECT_EQ(mode_of(home_dir.dir()), 0700) << "the folder is private";
    for (const QString &secret :
         {home_dir.key_file(), home_dir.access_key_file(), home_dir.dir() + "/token-secret"})
        EXPECT_EQ(mode_of(secret), 0600) << secret.toStdString();
    EXPECT_TRUE(QFileInfo::exists(home_dir.cert_file()));
    EXPECT_FALSE(QFileInfo::exists(home_dir.dir() + "/ca.key"));

    // The program's requests carry the access key; without it the service refuses.
    set_service_access(ServiceAccess{endpoint.base_url, endpoint.ws_url, home_dir.access_key()});
    EXPECT_FALSE(token().isEmpty());
    set_service_access(std::nullopt);
    try {
        token();
        ADD_FAILURE() << "a request without the access key got a token";
    } catch (const BackendException &e) {
        EXPECT_EQ(e.status(), 401) << e.what();
    }
    set_service_access(ServiceAccess{endpoint.base_url, endpoint.ws_url, home_dir.access_key()});

    // Killed mid-run: the window hears so, and the service is up again.
    const qint64 first = s->process_id();
    ASSERT_GT(first, 0);
    heard.list.clear();
    ::kill(static_cast<pid_t>(first), SIGKILL);
    ASSERT_TRUE(pump_until(
        [&] { return s->state() == LocalService::State::ready && s->process_id() != first; },
        30000))
        << heard.list.join('\n').toStdString();
    EXPECT_EQ(heard.list.value(0),
              "Dienst startet...|Der lokale Dienst wurde beendet und startet neu.");
    EXPECT_EQ(heard.list.last(), "Ready|");
    EXPECT_FALSE(token().isEmpty());

    // A second instance for the same user is not started: the running one is used.
    auto second = service();
    heard.list.clear();
    second->start();
    EXPECT_EQ(second->state(), LocalService::State::ready);
    EXPECT_EQ(second->process_id(), 0) << "a second service was started";
    // Nor does the service itself start twice on its lock.
    QProcess again;
    again.start(ZELVORA_BACKEND_BINARY, {"--config", home_dir.config_file()});
    ASSERT_TRUE(again.waitForFinished(10000));
    EXPECT_EQ(again.exitCode(), 3) << again.readAllStandardError().toStdString();

    // It goes with the program; the other instance then starts its own.
    const qint64 running = s->process_id();
    s.reset();
    EXPECT_NE(::kill(static_cast<pid_t>(running), 0), 0) << "the service outlived its program";
    ASSERT_TRUE(pump_until([&] { return second->process_id() > 0; }, 10000));
    EXPECT_TRUE(pump_until([&] { return second->state() == LocalService::State::ready; }, 30000));
}

// The program trusts exactly its service's certificate: another one on the same port (here
// one a CA signed for localhost) is refused, key or not.
TEST_F(OwnService, RefusesAnotherCertificateOnItsPort) {
    {
        auto s = service();
        s->start();
        ASSERT_TRUE(pump_until([&] { return s->state() == LocalService::State::ready; }, 30000));
    }
    set_service_access(ServiceAccess{endpoint.base_url, endpoint.ws_url, home_dir.access_key()});
    Backend impostor(nlohmann::json{{"port", home_dir.port()}});
    ASSERT_EQ(impostor.port(), home_dir.port());
    try {
        token();
        ADD_FAILURE() << "a token came from a service with another certificate";
    } catch (const BackendException &e) {
        EXPECT_EQ(e.kind(), FailureKind::transport) << e.what();
    }
    // The same service reached with the trust of its own CA answers: the refusal was the
    // certificate's.
    BackendClient trusting(endpoint.base_url, 15, test_pki().ca);
    EXPECT_FALSE(trusting.authorize(QString::fromLatin1(kDevice)).token.isEmpty());
}

// A hosted backend is verified against the build's store (by default the system's): a
// certificate of a CA the system doesn't know is refused, and nothing of the user's own
// service is sent there.
TEST_F(OwnService, HostedBackendKeepsTheSystemStore) {
    const BackendEndpoint hosted = backend_endpoint("https://backend.example:9443", home_dir);
    EXPECT_FALSE(hosted.local);
    EXPECT_EQ(hosted.base_url, "https://backend.example:9443");
    EXPECT_EQ(hosted.ws_url, "wss://backend.example:9443");
    EXPECT_EQ(hosted.ca_bundle, CA_BUNDLE);
    set_service_access(ServiceAccess{endpoint.base_url, endpoint.ws_url, home_dir.access_key()});
    EXPECT_TRUE(service_key_for("https://backend.example:9443/api/authorize").empty());
    EXPECT_TRUE(service_key_for(endpoint.base_url.toStdString() + "0/api/authorize").empty());
    EXPECT_EQ(service_key_for(endpoint.base_url.toStdString() + "/api/authorize"),
              home_dir.access_key());

    Backend elsewhere; // certified by the test CA, which the system's store doesn't hold
    BackendClient system_store(elsewhere.base_url(), 15, QString());
    try {
        system_store.authorize(QString::fromLatin1(kDevice));
        ADD_FAILURE() << "the system store trusted the test CA";
    } catch (const BackendException &e) {
        EXPECT_EQ(e.kind(), FailureKind::transport) << e.what();
    }
}

TEST(BackendAddress, OnlyUsableAddressesAreKept) {
    struct Case {
        const char *address;
        bool ok;
    } cases[] = {
        {"", true},
        {"https://backend.example", true},
        {"https://backend.example:9443/", true},
        {"http://backend.example", false},
        {"backend.example", false},
        {"https://backend.example/api", false},
        {"https://user@backend.example", false},
        {"https://", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(check_backend_address(c.address).isEmpty(), c.ok) << c.address;
}

// Every way of naming this machine reaches the own service at the loopback address itself,
// where it listens: no name is resolved on the way (a system without /etc/hosts has none for
// "localhost"), and the access key goes nowhere else.
TEST_F(OwnService, IsReachedAtTheLoopbackAddressItself) {
    const QString port = QString::number(home_dir.port());
    for (const char *address : {"", "https://localhost", "https://localhost:9443",
                                "https://127.0.0.1", "https://[::1]"}) {
        const BackendEndpoint e = backend_endpoint(address, home_dir);
        EXPECT_TRUE(e.local) << address;
        EXPECT_EQ(e.base_url, "https://127.0.0.1:" + port) << address;
        EXPECT_EQ(e.ws_url, "wss://127.0.0.1:" + port) << address;
        EXPECT_EQ(e.ca_bundle, home_dir.cert_file()) << address;
    }
}

// What failed is said in the window's words, and the service is not started over and over.
TEST_F(OwnService, AFailedStartSaysWhy) {
    {
        auto s = service("/nonexistent/zelvora-backend");
        s->start();
        ASSERT_TRUE(pump_until([&] { return s->state() == LocalService::State::failed; }));
        EXPECT_TRUE(heard.list.last().startsWith(
            "Dienst: Fehler|Lokaler Dienst: /nonexistent/zelvora-backend lässt sich nicht "
            "starten"))
            << heard.list.last().toStdString();
    }
    QTcpServer holder; // another program on the service's port
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, static_cast<quint16>(home_dir.port())));
    heard.list.clear();
    auto s = service();
    s->start();
    ASSERT_TRUE(pump_until([&] { return s->state() == LocalService::State::failed; }, 30000));
    EXPECT_EQ(heard.list.last(),
              QStringLiteral("Dienst: Fehler|Lokaler Dienst: Port %1 ist von einem anderen "
                             "Programm belegt")
                  .arg(home_dir.port()));
}
