// BackendClient against the real service over TLS: tokens, every failure text, trust.

#include "clients/backend.h"
#include "support/backend.h"
#include "support/log_capture.h"

#include <QTcpServer>

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

using namespace zelvora;
using namespace zelvora::test;
using nlohmann::json;

namespace {
// The key a scenario stands under is the device id that picks it: authorize("extra") gets the
// reply scripted under "extra", while an id with no entry, such as "dev-1", gets a token the
// service makes itself.
json authorize_scenario(int status, const std::string &body, int delay_ms = 0) {
    return {{"authorize", {{"status", status}, {"body", body}, {"delay_ms", delay_ms}}}};
}
} // namespace

TEST(BackendClient, TokensAndTheirLogLines) {
    Backend b(json{{"scenarios",
                    {{"extra", authorize_scenario(200, R"({"token": "t-1", "expires": 5})")},
                     {"empty", authorize_scenario(200, R"({"token": ""})")}}}});
    BackendClient client(b.base_url(), 15, test_pki().ca);
    LogCapture log;
    const AuthorizeResult answer = client.authorize("dev-1");
    const AuthorizeResult stt = client.authorize_stt("dev-1");
    // The two prefixes differ, so this also shows that each call reached its own endpoint and not
    // the other's.
    EXPECT_TRUE(answer.token.startsWith("v1.a."));
    EXPECT_TRUE(stt.token.startsWith("v1.t."));
    EXPECT_EQ(client.authorize("extra").token, "t-1");
    // An empty token is handed back as it came; only a reply without the member is a failure (see
    // "no-token" in FailureTexts).
    EXPECT_EQ(client.authorize("empty").token, "");
    EXPECT_TRUE(log.contains("INFO zelvora.backend: Authorize response received"));
    EXPECT_TRUE(log.contains("INFO zelvora.backend: Authorize-STT response received"));
    // Both tokens must be non-empty for this loop to mean anything: contains("") is true for every
    // line, so an empty token would fail them all.
    for (const QString &line : log.lines())
        EXPECT_FALSE(line.contains(answer.token) || line.contains(stt.token)) << line.toStdString();
}

TEST(BackendClient, FailureTexts) {
    Backend b(json{{"scenarios",
                    {{"forbidden", authorize_scenario(403, "device blocked")},
                     {"down", authorize_scenario(503, "{\"error\": \"maintenance\"}")},
                     {"empty-body", authorize_scenario(200, "")},
                     {"array", authorize_scenario(200, "[1, 2]")},
                     {"no-token", authorize_scenario(200, R"({"tok": "x"})")},
                     {"stall", authorize_scenario(200, R"({"token": "late"})", 4000)}}}});
    BackendClient client(b.base_url(), 1, test_pki().ca); // a 1-second wait for data

    // Turns whichever exception authorize() throws into a text whose prefix names the type caught.
    // The std::exception handler has to stand last: a json::parse_error is one too and would be
    // reported as "other" if that handler came first.
    auto message_of = [&](const QString &device) -> std::string {
        try {
            client.authorize(device);
        } catch (const BackendException &e) {
            return std::string("BackendException: ") + e.what();
        } catch (const json::parse_error &) {
            return "JSON reader";
        } catch (const std::exception &e) {
            return std::string("other: ") + e.what();
        }
        return "no failure";
    };
    EXPECT_EQ(message_of("forbidden"), "BackendException: HTTP 403: device blocked");
    // A refusal's JSON "error" is its reason: the user reads that, not the JSON.
    EXPECT_EQ(message_of("down"), "BackendException: HTTP 503: maintenance");
    EXPECT_EQ(message_of("empty-body"), "JSON reader");
    // Valid JSON of the wrong shape is neither a BackendException nor a parse error, so it lands
    // in the last handler.
    EXPECT_EQ(message_of("array"), "other: Token response is not a JSON object");
    // Capturing starts only here, so the line looked for below must come from the "no-token" call:
    // the response is logged even though its token is then found missing.
    LogCapture log;
    EXPECT_EQ(message_of("no-token"), "other: Token response has no \"token\" member");
    EXPECT_TRUE(log.contains("INFO zelvora.backend: Authorize response received"));
    // The reply is held back 4000 ms against a wait of 1 second, so the time-out comes well before
    // the body.
    const std::string stall = message_of("stall");
    // rfind(text, 0) == 0 asks whether the message starts with the text; what follows it is left
    // open.
    EXPECT_EQ(stall.rfind("BackendException: Network error: Read timed out", 0), 0u) << stall;
}

TEST(BackendClient, NoServerAndUntrustedPeers) {
    // A port that was free a moment ago.
    QTcpServer probe;
    // With no port given the system picks a free one. The number has to be read before close(),
    // since a server that is not listening reports port 0.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 closed_port = probe.serverPort();
    probe.close();
    BackendClient nowhere(QStringLiteral("https://localhost:%1").arg(closed_port), 2,
                          test_pki().ca);
    try {
        nowhere.authorize("dev-1");
        FAIL() << "no failure";
    } catch (const BackendException &e) {
        EXPECT_EQ(std::string(e.what()).rfind("Network error: ", 0), 0u) << e.what();
        EXPECT_FALSE(e.cause.empty());
    }

    Backend b;
    // The service is the same kind as in the passing tests; only the authority the client trusts
    // is different.
    BackendClient untrusted(b.base_url(), 5, other_pki().ca);
    EXPECT_THROW(untrusted.authorize("dev-1"), BackendException);

    // The certificate is made out to elsewhere.example and not to the host in base_url(), while
    // the client trusts the same authority as in the tests that succeed.
    const auto [cert, key] = test_cert_for("elsewhere.example");
    Backend wrong_name(json{{"cert_file", cert.toStdString()}, {"key_file", key.toStdString()}});
    BackendClient mismatched(wrong_name.base_url(), 5, test_pki().ca);
    try {
        mismatched.authorize("dev-1");
        FAIL() << "a certificate for another name was accepted";
    } catch (const BackendException &e) {
        EXPECT_EQ(std::string(e.what()).rfind("Network error: ", 0), 0u);
    }
}

TEST(BackendClient, TwoCallsAtOnceShareTheSession) {
    // Each thread asks 25 times under one device id within moments, so the limit per device is
    // raised far above that.
    Backend b(json{{"limits", {{"tokens_per_device_per_minute", 1000}}}});
    BackendClient client(b.base_url(), 15, test_pki().ca);
    // Atomic because both threads count into it.
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i)
                if (!client.authorize(QStringLiteral("dev-%1").arg(t)).token.isEmpty())
                    ++ok;
        });
    for (auto &th : threads)
        th.join();
    // 2 threads with 25 calls each. An exception from authorize() would not merely lower the
    // count: leaving a thread's function, it ends the whole test program.
    EXPECT_EQ(ok, 50);
}

// Calls share DNS answers and TLS sessions, never the connection cache: libcurl does not
// support one connection cache for threads running at once. Failing statuses carry their
// kind and status beside the text.
TEST(BackendClient, SharesDnsAndTlsSessionsOnlyAndKindsOfFailure) {
    Backend b(json{{"limits", {{"tokens_per_device_per_minute", 1000}}},
                   {"scenarios", {{"refused", authorize_scenario(401, "expired")}}}});
    BackendClient client(b.base_url(), 15, test_pki().ca);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i)
                client.authorize("dev");
        });
    for (auto &th : threads)
        th.join();
    // libcurl takes a share's lock for a kind of data when it uses that shared kind, so a count
    // above zero shows sharing at work and a count of zero shows that none took place.
    EXPECT_GT(client.shared_lock_count(CURL_LOCK_DATA_DNS), 0);
    EXPECT_GT(client.shared_lock_count(CURL_LOCK_DATA_SSL_SESSION), 0);
    EXPECT_EQ(client.shared_lock_count(CURL_LOCK_DATA_CONNECT), 0);

    try {
        client.authorize("refused");
        FAIL() << "a 401 was taken for a token";
    } catch (const BackendException &e) {
        // The kind separates a reply with a failing status from a call that got no reply at all;
        // status() and unauthorized() are checked for the first sort only.
        EXPECT_EQ(e.kind(), FailureKind::http_status);
        EXPECT_EQ(e.status(), 401);
        EXPECT_TRUE(e.unauthorized());
    }
    // Nothing is expected to listen on port 1, so the connection itself fails and the kind is
    // transport.
    BackendClient nowhere(QStringLiteral("https://127.0.0.1:1"), 5, test_pki().ca);
    try {
        nowhere.authorize("dev");
        FAIL() << "a closed port answered";
    } catch (const BackendException &e) {
        EXPECT_EQ(e.kind(), FailureKind::transport);
    }
}
