// Two instances of the service behind nginx, their limits in one Redis, all real processes
// on loopback: tokens and limits hold across instances, a dead instance's sessions come
// free, and a lost Redis refuses cleanly and recovers.

#include "support/cluster.h"
#include "support/http.h"
#include "support/service_calls.h"
#include "support/wait.h"
#include "support/ws_client.h"
#include "wire.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace wire = zelvora::wire;

using namespace zelvora::test;
using nlohmann::json;

namespace {

const std::string kDevice = "c0ffee00-1111-2222-3333-444455556666";

HttpResult authorize(const QString &base_url, const std::string &device = kDevice,
                     const char *path = wire::AUTHORIZE_PATH) {
    return https_post(base_url.toStdString() + path, json{{"deviceId", device}}.dump(),
                      {{wire::DEVICE_ID_HEADER, device}, {"Content-Type", "application/json"}},
                      test_pki().ca.toStdString());
}

std::string token_from(const QString &base_url, const std::string &device = kDevice) {
    return device_token(base_url, device);
}

// Opens a socket and proves it is served: one block in, its echo out.
bool served(WsClient &ws, const QString &ws_url, const std::string &device,
            const std::string &tok) {
    if (!ws.open(speech_socket_url(ws_url, device, tok), QString::fromStdString(device),
                 QString::fromStdString(tok)))
        return false;
    const int before = static_cast<int>(ws.messages.size());
    ws.send_binary(QByteArray(3200, '\0'));
    return ws.wait_messages(before + 1) && !ws.closed;
}

HttpResult answer(const QString &base_url, const std::string &tok) {
    return https_post(base_url.toStdString() + wire::ANSWER_PATH,
                      json{{"question", "Was ist ein Thread?"},
                           {"language", "de"},
                           {"mode", "interview"},
                           {"length", "short"}}
                          .dump(),
                      {{wire::DEVICE_ID_HEADER, kDevice},
                       {wire::TOKEN_HEADER, tok},
                       {"Content-Type", "application/json"}},
                      test_pki().ca.toStdString());
}

} // namespace

TEST(Cluster, ATokenFromOneInstanceOpensEveryOne) {
    Cluster c(2);
    const QString one = c.instance(0).base_url(), two = c.instance(1).base_url();
    const std::string tok = token_from(one);
    ASSERT_FALSE(tok.empty());
    const HttpResult streamed = answer(two, tok);
    EXPECT_EQ(streamed.status, 200) << streamed.body;
    EXPECT_NE(streamed.body.find(wire::TEXT_DELTA_EVENT), std::string::npos);
    WsClient ws(test_pki().ca);
    EXPECT_TRUE(served(ws, c.instance(1).ws_url(), kDevice, tok)) << ws.error.toStdString();
    // And through the front, whichever instance nginx picks.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(answer(c.base_url(), tok).status, 200) << i;
}

// The 21st token in a minute is refused, whichever instance (or nginx) is asked.
TEST(Cluster, TheTokenRateHoldsAcrossInstances) {
    Cluster c(2);
    const QString where[] = {c.instance(0).base_url(), c.instance(1).base_url(), c.base_url()};
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(authorize(where[i % 3]).status, 200) << i;
    for (const QString &w : where) {
        const HttpResult refused = authorize(w, kDevice, wire::AUTHORIZE_STT_PATH);
        EXPECT_EQ(refused.status, 429) << w.toStdString();
    }
    EXPECT_EQ(authorize(c.instance(1).base_url(), "another-device-0001").status, 200);
}

// Two sessions in all: one on each instance fills the deployment; a third is refused on
// either, and an ended session's slot is anyone's again.
TEST(Cluster, TheSessionCapHoldsAcrossInstances) {
    Cluster c(2, json{{"limits", {{"max_concurrent_sessions", 2}}}});
    const std::string tok = token_from(c.base_url());
    WsClient first(test_pki().ca), second(test_pki().ca);
    ASSERT_TRUE(served(first, c.instance(0).ws_url(), kDevice, tok));
    ASSERT_TRUE(served(second, c.instance(1).ws_url(), kDevice, tok));
    for (int i = 0; i < 2; ++i) {
        WsClient third(test_pki().ca);
        third.open(speech_socket_url(c.instance(i).ws_url(), kDevice, tok),
                   QString::fromStdString(kDevice), QString::fromStdString(tok));
        ASSERT_TRUE(third.wait_closed()) << i;
        EXPECT_EQ(third.close_code, 1011) << i;
        EXPECT_EQ(third.close_reason, "too many sessions in progress") << i;
        EXPECT_EQ(answer(c.instance(i).base_url(), tok).status, 503) << i;
    }
    second.send_text(R"({"type": "CloseStream"})");
    ASSERT_TRUE(second.wait_closed());
    std::unique_ptr<WsClient> again;
    bool in = false;
    for (int i = 0; i < 50 && !in; ++i) { // the release reaches Redis just after the close
        again = std::make_unique<WsClient>(test_pki().ca);
        in = served(*again, c.instance(0).ws_url(), kDevice, tok);
        if (!in)
            QThread::msleep(100);
    }
    EXPECT_TRUE(in) << again->close_reason.toStdString();
}

// One instance dies with its sessions open: the other's sessions go on, nginx sends new
// work to the living one, and the dead one's slots come free once their time-to-live lapses.
TEST(Cluster, ADeadInstanceLosesNoOtherSessionAndItsSlotsComeBack) {
    Cluster c(2, json{{"limits", {{"max_concurrent_sessions", 3}, {"session_ttl_seconds", 2}}}});
    const std::string tok = token_from(c.base_url());
    WsClient living(test_pki().ca), dying_a(test_pki().ca), dying_b(test_pki().ca);
    ASSERT_TRUE(served(living, c.instance(0).ws_url(), kDevice, tok));
    ASSERT_TRUE(served(dying_a, c.instance(1).ws_url(), kDevice, tok));
    ASSERT_TRUE(served(dying_b, c.instance(1).ws_url(), kDevice, tok));
    c.instance(1).process().kill();
    c.instance(1).process().waitForFinished(5000);
    ASSERT_TRUE(dying_a.wait_closed());

    // The living instance's session streams on, well past the time-to-live (which its
    // instance keeps refreshing).
    for (int i = 0; i < 30; ++i) {
        const int before = static_cast<int>(living.messages.size());
        living.send_binary(QByteArray(3200, '\0'));
        ASSERT_TRUE(living.wait_messages(before + 1)) << i;
        QThread::msleep(100);
    }
    EXPECT_FALSE(living.closed);
    // The dead instance's two slots are free again: two more sessions fit beside it.
    WsClient more_a(test_pki().ca), more_b(test_pki().ca);
    EXPECT_TRUE(served(more_a, c.ws_url(), kDevice, tok)) << more_a.close_reason.toStdString();
    EXPECT_TRUE(served(more_b, c.ws_url(), kDevice, tok)) << more_b.close_reason.toStdString();
    // And the cap still holds.
    WsClient over(test_pki().ca);
    over.open(speech_socket_url(c.ws_url(), kDevice, tok), QString::fromStdString(kDevice),
              QString::fromStdString(tok));
    ASSERT_TRUE(over.wait_closed());
    EXPECT_EQ(over.close_reason, "too many sessions in progress");
}

// Redis goes away: token calls and new sessions are refused with 503 and a reason (never let
// through), running sessions go on, the log says why; when Redis is back, so is the service.
TEST(Cluster, ALostRedisRefusesCleanlyAndRecovers) {
    Cluster c(2);
    const std::string tok = token_from(c.base_url());
    WsClient running(test_pki().ca);
    ASSERT_TRUE(served(running, c.instance(0).ws_url(), kDevice, tok));
    c.redis().stop();

    for (int i = 0; i < 2; ++i) {
        const HttpResult refused = authorize(c.instance(i).base_url(), "device-while-down");
        EXPECT_EQ(refused.status, 503) << i;
        EXPECT_EQ(json::parse(refused.body).value("error", ""),
                  "the service can't check its limits right now; try again shortly");
        WsClient refused_socket(test_pki().ca);
        refused_socket.open(speech_socket_url(c.instance(i).ws_url(), kDevice, tok),
                            QString::fromStdString(kDevice), QString::fromStdString(tok));
        ASSERT_TRUE(refused_socket.wait_closed()) << i;
        EXPECT_EQ(refused_socket.close_code, 1011) << i;
        EXPECT_EQ(answer(c.instance(i).base_url(), tok).status, 503) << i;
    }
    const int before = static_cast<int>(running.messages.size());
    running.send_binary(QByteArray(3200, '\0'));
    EXPECT_TRUE(running.wait_messages(before + 1));
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(c.instance(i).log().contains("limits store unreachable")) << i;

    c.redis().start();
    long status = 0;
    for (int i = 0; i < 50 && status != 200; ++i) { // a retry at most once a second
        status = authorize(c.base_url(), "device-after-return").status;
        if (status != 200)
            QThread::msleep(100);
    }
    EXPECT_EQ(status, 200);
    // Each instance reconnects on its own second: the balancer may first pick the later one.
    bool after_served = false;
    for (int i = 0; i < 30 && !after_served; ++i) {
        WsClient after(test_pki().ca);
        after_served = served(after, c.ws_url(), kDevice, tok);
        if (!after_served)
            QThread::msleep(100);
    }
    EXPECT_TRUE(after_served);
    EXPECT_TRUE(c.instance(0).log().contains("limits store reachable again") ||
                c.instance(1).log().contains("limits store reachable again"));
}

// Redis hangs (it takes connections but answers nothing): calls fail fast with 503 once the
// hang is found, the log says so once (not unreachable / reachable again every second), and
// when Redis answers again, so does the service.
TEST(Cluster, AHungRedisIsSaidOnceAndRefusedUntilItAnswers) {
    Cluster c(1);
    EXPECT_EQ(authorize(c.instance(0).base_url(), "device-before").status, 200);
    c.redis().pause();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(authorize(c.instance(0).base_url(), "device-while-hung").status, 503) << i;
    pump(2500); // the keeper tries the connection again twice
    EXPECT_EQ(authorize(c.instance(0).base_url(), "device-while-hung").status, 503);
    QString log = c.instance(0).log();
    EXPECT_EQ(log.count("limits store unreachable"), 1) << log.toStdString();
    EXPECT_EQ(log.count("limits store reachable again"), 0) << log.toStdString();

    c.redis().resume();
    EXPECT_TRUE(pump_until(
        [&] { return authorize(c.instance(0).base_url(), "device-after").status == 200; }, 10000));
    log = c.instance(0).log();
    EXPECT_EQ(log.count("limits store reachable again"), 1) << log.toStdString();
}

namespace {
QString write_secret(const QTemporaryDir &dir, const char *name, const char *secret) {
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(secret) < 0)
        throw std::runtime_error("cannot write a secret");
    return path;
}
} // namespace

// An instance rotated to a new secret still accepts the tokens of one that isn't yet, and
// signs its own with the new one, which the old instance can't check.
TEST(Cluster, ARotatedInstanceAcceptsThePreviousSecretsTokens) {
    QTemporaryDir dir;
    const QString old_secret = write_secret(dir, "old", "the secret before the rotation\n");
    const QString new_secret = write_secret(dir, "new", "the secret after the rotation\n");
    Backend not_yet(json{{"instances", 2}, {"token_secret_file", old_secret.toStdString()}});
    Backend rotated(json{{"instances", 2},
                         {"token_secret_file", new_secret.toStdString()},
                         {"previous_token_secret_file", old_secret.toStdString()}});
    const std::string old_token = token_from(not_yet.base_url());
    const std::string new_token = token_from(rotated.base_url(), "another-device-0002");
    ASSERT_FALSE(old_token.empty());
    EXPECT_EQ(answer(rotated.base_url(), old_token).status, 200);
    EXPECT_EQ(answer(not_yet.base_url(), old_token).status, 200);
    const HttpResult refused = https_post(
        not_yet.base_url().toStdString() + wire::ANSWER_PATH,
        json{{"question", "q"}, {"language", "de"}, {"mode", "interview"}, {"length", "short"}}
            .dump(),
        {{wire::DEVICE_ID_HEADER, "another-device-0002"}, {wire::TOKEN_HEADER, new_token}},
        test_pki().ca.toStdString());
    EXPECT_EQ(refused.status, 401);
}

// Instances of one deployment must share a secret: with more than one configured, a missing
// secret stops the start instead of each instance making its own.
TEST(Cluster, MoreThanOneInstanceNeedsAGivenSecret) {
    QTemporaryDir dir;
    try {
        Backend b(
            json{{"instances", 2}, {"token_secret_file", dir.filePath("missing").toStdString()}});
        FAIL() << "started without a secret";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("2 instances are configured, but no token secret "
                                             "is given"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(QFile::exists(dir.filePath("missing")));
    Backend alone(json{{"token_secret_file", dir.filePath("made").toStdString()}});
    EXPECT_TRUE(QFile::exists(dir.filePath("made"))) << "one instance still makes its own";
}

// Through the deployment's nginx, an answer whose engine is silent for a while gets its head
// and keep-alive comments as they are sent, before its first piece.
TEST(Cluster, AnAnswerWaitingForItsEngineIsKeptAliveThroughTheProxy) {
    Cluster c(1,
              json{{"limits", {{"answer_keepalive_ms", 200}}},
                   {"scenarios",
                    {{"default",
                      {{"answer", {{"events", {{{"delay_ms", 2000}}, {{"text", "Hallo"}}}}}}}}}}});
    const std::string tok = token_from(c.base_url());
    ASSERT_FALSE(tok.empty());
    const HttpResult r = answer(c.base_url(), tok);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.curl_code, 0);
    const size_t comment = r.body.find(": keep-alive\n\n");
    ASSERT_NE(comment, std::string::npos) << r.body;
    EXPECT_LT(comment, r.body.find("data: ")) << r.body;
    EXPECT_NE(r.body.find("\"text\":\"Hallo\""), std::string::npos) << r.body;
}
