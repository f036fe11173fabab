// DeepgramSTTClient against the real service's socket and its scripted engine.

#include "clients/backend.h"
#include "clients/stt.h"
#include "support/backend.h"
#include "support/log_capture.h"
#include "support/mock_deepgram.h"
#include "support/qt_print.h"
#include "support/wait.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

using namespace zelvora;
using namespace zelvora::test;
using nlohmann::json;

namespace {

// What the callbacks received, from the socket thread.
struct Heard {
    std::mutex mutex;
    QStringList partials, finals, errors;
    // Returns a copy made under the lock, so a test can compare the list while the socket thread
    // goes on appending. The member pointer picks which of the three lists is read.
    QStringList get(QStringList Heard::*list) {
        std::lock_guard lock(mutex);
        return this->*list;
    }
};

struct Session {
    // Shared with the callbacks, which hold their own reference: the lists stay valid for a late
    // callback even if the Session is already gone.
    std::shared_ptr<Heard> heard = std::make_shared<Heard>();
    std::shared_ptr<DeepgramSTTClient> client;
};

// The device also selects the scenario that the service plays, so tests pass the scenario's name
// here. The options come by value, so a test may change its own copy between two sessions. Their
// address is always replaced by the backend's.
Session make(Backend &b, const QString &device, SttOptions options = {}, QString token = {},
             const QString &language = "de") {
    // Null and not merely empty: the default asks the backend for a token, while any given text,
    // such as "bad", is used as it is.
    if (token.isNull())
        token = BackendClient(b.base_url(), 15, test_pki().ca).authorize_stt(device).token;
    options.ws_url = b.ws_url();
    // Only the default bundle is replaced, so a test can pass another authority and have the
    // handshake fail on it. The token request above uses the right one in either case.
    if (options.ca_bundle == CA_BUNDLE)
        options.ca_bundle = test_pki().ca;
    Session s;
    auto heard = s.heard;
    s.client = std::make_shared<DeepgramSTTClient>(
        device, token, language,
        [heard](const QString &t) {
            std::lock_guard lock(heard->mutex);
            heard->partials << t;
        },
        [heard](const QString &t) {
            std::lock_guard lock(heard->mutex);
            heard->finals << t;
        },
        [heard](const QString &t) {
            std::lock_guard lock(heard->mutex);
            heard->errors << t;
        },
        options);
    return s;
}

// Zeros are enough, because the scripted steps go by the number of bytes: one block reaches an
// "after_bytes" of 3200, two reach 6400.
const QByteArray kBlock(3200, '\0');

// The second list plays when the client asks for the flush. Its key is left out for a null value,
// while an empty array is passed on and means an answer without any results.
json steps(json list, json on_close = json()) {
    json stt = {{"steps", std::move(list)}};
    if (!on_close.is_null())
        stt["on_close_stream"] = std::move(on_close);
    return {{"stt", stt}};
}

} // namespace

TEST(SttClient, StreamsAndFlushes) {
    // "after_bytes" counts the total received and not the bytes since the previous step, so the
    // first block sets off the first two steps and the second block the other two. The empty final
    // must not reach the callback, which is why the expected finals lack it.
    Backend b(json{
        {"scenarios",
         {{"kinds", steps({{{"after_bytes", 3200}, {"partial", "hallo"}},
                           {{"after_bytes", 3200}, {"final", "hallo welt"}},
                           {{"after_bytes", 6400}, {"final", ""}},
                           {{"after_bytes", 6400}, {"partial", "noch"}}},
                          // Like the local engine: the earlier utterance's final,
                          // then the last one's.
                          {{{"final", "eins"}}, {{"delay_ms", 300}}, {{"final", "zwei"}}})}}}});
    LogCapture log;
    Session s = make(b, "kinds");
    s.client->send_audio(kBlock); // not connected yet: dropped
    s.client->connect();
    ASSERT_TRUE(s.client->is_connected());
    s.client->send_audio(kBlock);
    s.client->send_audio(kBlock);
    // "noch" is the last scripted step before the flush, so once both partials are in, "hallo
    // welt" has been received too, and the finals that follow belong to the flush.
    ASSERT_TRUE(pump_until([&] { return s.heard->get(&Heard::partials).size() == 2; }));
    // The service's bounds, which a flush of a service at work waits out at most.
    EXPECT_EQ(s.client->session_limit(), 600);
    EXPECT_EQ(s.client->idle_limit(), 15);
    s.client->finish_and_disconnect();
    EXPECT_EQ(s.heard->get(&Heard::partials), (QStringList{"hallo", "noch"}));
    EXPECT_EQ(s.heard->get(&Heard::finals), (QStringList{"hallo welt", "eins", "zwei"}))
        << "the flush waits for the service's close, not for its first final";
    EXPECT_TRUE(s.heard->get(&Heard::errors).isEmpty());
    EXPECT_FALSE(s.client->is_connected());
    s.client->send_audio(kBlock); // after the close: dropped quietly
    s.client->disconnect();       // twice is harmless
    EXPECT_TRUE(log.contains("INFO zelvora.stt: Deepgram WebSocket connected"));
    EXPECT_TRUE(log.contains("INFO zelvora.stt: Deepgram WebSocket closed (1000)"));
    for (const QString &line : log.lines())
        EXPECT_FALSE(line.contains("token=")) << "the address reached the log";
}

TEST(SttClient, TheFlushWaitsOnlyForAServiceThatSaysNothing) {
    // The service closes at once after CloseStream with no final, stalls, or has closed the
    // socket before the flush: only the stall is waited out.
    Backend b(
        json{{"scenarios",
              {{"closes", {{"stt", {{"on_close_stream", json::array()}}}}},
               {"stalls", {{"stt", {{"on_close_stream", {{{"stall", true}}}}}}}},
               {"gone", steps({{{"after_bytes", 1}, {"close", 1001}, {"reason", "bye"}}})}}}});
    SttOptions options;
    // Twice the bound that the elapsed times are checked against, so a flush that wrongly sat out
    // the time-out would take 20 seconds and fail clearly, while a slow machine still has room.
    options.finish_timeout = 20.0;
    Session closes = make(b, "closes", options);
    closes.client->connect();
    QElapsedTimer t;
    t.start();
    closes.client->finish_and_disconnect();
    EXPECT_LT(t.elapsed(), 10000) << "the service's close ends the wait";
    EXPECT_TRUE(closes.heard->get(&Heard::finals).isEmpty());

    Session gone = make(b, "gone", options);
    gone.client->connect();
    gone.client->send_audio(kBlock);
    // The flush must start after the client has noticed the close; before that it would test a
    // socket that closes during the flush.
    ASSERT_TRUE(pump_until([&] { return !gone.client->is_connected(); }));
    t.restart();
    gone.client->finish_and_disconnect();
    EXPECT_LT(t.elapsed(), 10000) << "a socket the service closed has nothing to wait for";

    // A client that never opened sends nothing and waits for nothing.
    Session never = make(b, "closes", options, QStringLiteral("bad"));
    t.restart();
    never.client->finish_and_disconnect();
    EXPECT_LT(t.elapsed(), 10000);

    // Short, because this session really waits it out. The earlier sessions keep their 20 seconds,
    // having been made with copies.
    options.finish_timeout = 1.0;
    Session stalls = make(b, "stalls", options);
    stalls.client->connect();
    t.restart();
    stalls.client->finish_and_disconnect();
    EXPECT_GE(t.elapsed(), 1000) << "a silent service is waited for up to the time-out";
}

// A service at work is not a silent one: one that has sent a partial, or answers the flush
// (if only to say that it decodes), is waited for up to the bounds it named, not the finish
// time-out. One that passes them is given up, and the words its last partial showed that no final
// covered come back.
TEST(SttClient, TheFlushGivesAServiceAtWorkItsOwnBounds) {
    // Names a one-second idle limit that the service itself doesn't keep: the client's bound
    // then passes before the service closes.
    const std::string short_bounds =
        json{{"type", "SessionLimit"}, {"max_seconds", 600}, {"idle_seconds", 1}}.dump();
    struct Case {
        const char *name;
        json stt;
        // Waited for before the flush, so that the client already knows of these results when it
        // decides whether the service is at work. With 0 the wait ends at once.
        qsizetype results; // partials and finals before the flush
        FlushResult::End end;
        QStringList finals;
        // What is left of the last partial after the words of the finals: "eins zwei drei" with
        // the final "eins" leaves "zwei drei". It stays empty where the finals cover the partial.
        QString uncovered;
    };
    // The delays of 1.5 s exceed the finish time-out of 1 s set below, so a client that went by
    // the time-out alone would lose the last final. In the last case the service stalls after
    // naming a one-second idle limit, and the flush has to end as unfinished.
    const std::vector<Case> cases = {
        {"decodes-slowly",
         steps({{{"after_bytes", 3200}, {"partial", "wie spät"}}},
               {{{"delay_ms", 1500}}, {{"final", "wie spät ist es"}}}),
         1,
         FlushResult::End::closed,
         {"wie spät ist es"},
         {}},
        {"answers-the-flush",
         steps(json::array(), {{{"final", "eins"}}, {{"delay_ms", 1500}}, {{"final", "zwei"}}}),
         0,
         FlushResult::End::closed,
         {"eins", "zwei"},
         {}},
        {"says-it-decodes",
         steps(json::array(), {{{"raw", json{{"type", "Decoding"}}.dump()}},
                               {{"delay_ms", 1500}},
                               {{"final", "ja"}}}),
         0,
         FlushResult::End::closed,
         {"ja"},
         {}},
        {"closes-in-error",
         steps({{{"after_bytes", 3200}, {"partial", "eins zwei"}},
                {{"after_bytes", 3200}, {"final", "eins"}}},
               {{{"close", 1011}, {"reason", "no audio received within the idle limit"}}}),
         2,
         FlushResult::End::closed,
         {"eins"},
         "zwei"},
        {"never-finishes",
         steps({{{"after_bytes", 3200}, {"raw", short_bounds}},
                {{"after_bytes", 3200}, {"partial", "eins zwei drei"}},
                {{"after_bytes", 3200}, {"final", "eins"}}},
               {{{"stall", true}}}),
         2,
         FlushResult::End::unfinished,
         {"eins"},
         "zwei drei"},
    };
    json scenarios = json::object();
    for (const Case &c : cases)
        scenarios[c.name] = c.stt;
    Backend b(json{{"scenarios", scenarios}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SttOptions options;
        options.finish_timeout = 1.0;
        options.close_timeout = 0.5;
        Session s = make(b, c.name, options);
        s.client->connect();
        ASSERT_TRUE(s.client->is_connected());
        s.client->send_audio(kBlock);
        ASSERT_TRUE(pump_until([&] {
            return s.heard->get(&Heard::partials).size() + s.heard->get(&Heard::finals).size() ==
                   c.results;
        }));
        const FlushResult flushed = s.client->finish_and_disconnect();
        EXPECT_EQ(flushed.end, c.end);
        EXPECT_EQ(flushed.uncovered, c.uncovered);
        EXPECT_EQ(s.heard->get(&Heard::finals), c.finals);
    }
}

TEST(SttClient, FinalizeAndFlushTextFramesAndEncodedIdentity) {
    // "&" and "#" in the identity would break an unencoded query; the service checks that
    // query and headers agree.
    const std::string device = "dev&x=1#frag";
    Backend b(json{{"scenarios", {{device, {{"stt", {{"echo", false}, {"echo_text", true}}}}}}}});
    Session s = make(b, QString::fromStdString(device));
    s.client->connect();
    ASSERT_TRUE(s.client->is_connected()) << s.heard->get(&Heard::errors).join(";").toStdString();
    s.client->finalize(); // the speaker paused where their turn may end
    s.client->finish_and_disconnect();
    // The service returns the text frames it receives as partials, so this list shows what the
    // client sent and in which order: the Finalize goes out before the CloseStream of the flush.
    EXPECT_EQ(s.heard->get(&Heard::partials),
              (QStringList{R"({"type": "Finalize"})", R"({"type": "CloseStream"})"}));
    // Two separators stand between three parameters. An "&" left unencoded in the identity would
    // make it three.
    EXPECT_EQ(s.client->address().toEncoded().count("&"), 2);
}

TEST(SttClient, RefusedHandshakeReportsTwice) {
    Backend b(json{{"scenarios",
                    {{"refused", {{"stt", {{"refuse", {{"status", 401}, {"reason", "no"}}}}}}}}}});
    SttOptions options;
    options.connect_timeout = 1.0;
    LogCapture log;
    Session s = make(b, "refused", options);
    QElapsedTimer t;
    t.start();
    s.client->connect();
    // The refusal arrives early but doesn't end connect(), which still waits out its second. This
    // gives the two errors in this order: first the refused status, then the time-out.
    EXPECT_GE(t.elapsed(), 1000);
    const QStringList errors = s.heard->get(&Heard::errors);
    ASSERT_EQ(errors.size(), 2) << errors.join(" | ").toStdString();
    EXPECT_TRUE(errors[0].contains("401")) << errors[0].toStdString();
    EXPECT_EQ(errors[1], "WebSocket connection timed out");
    EXPECT_TRUE(
        log.contains("ERROR zelvora.stt: Deepgram WebSocket connection timed out after 1s"));
    EXPECT_EQ(log.lines().filter("ERROR zelvora.stt: Deepgram WebSocket error: ").size(), 1);
    // The handshake never completed, so there was no close frame and no code to log.
    EXPECT_TRUE(log.contains("INFO zelvora.stt: Deepgram WebSocket closed (None)"));
    s.client->disconnect();
}

TEST(SttClient, LateOpenStillCarriesAudio) {
    // The service opens after 1.5 s and connect() gives up after 0.5 s. The time-out is reported
    // but doesn't abort the attempt, so the same socket opens later and works without a second
    // connect().
    Backend b(json{{"scenarios", {{"late", {{"stt", {{"open_delay_ms", 1500}}}}}}}});
    SttOptions options;
    options.connect_timeout = 0.5;
    Session s = make(b, "late", options);
    s.client->connect();
    EXPECT_EQ(s.heard->get(&Heard::errors), QStringList{"WebSocket connection timed out"});
    ASSERT_TRUE(pump_until([&] { return s.client->is_connected(); }));
    s.client->send_audio(kBlock);
    EXPECT_TRUE(
        pump_until([&] { return s.heard->get(&Heard::partials) == QStringList{"block 1"}; }));
    s.client->disconnect();
}

TEST(SttClient, ServerCloseAndUnreadableMessages) {
    Backend b(
        json{{"scenarios",
              {{"messy",
                steps({{{"after_bytes", 1}, {"raw", "not json"}},
                       {{"after_bytes", 1}, {"raw", R"({"channel": {"alternatives": []}})"}},
                       {{"after_bytes", 1}, {"raw", R"({"type": "Metadata"})"}},
                       {{"after_bytes", 1}, {"raw", R"({"channel": 5})"}},
                       {{"after_bytes", 1}, {"partial", "danach"}},
                       {{"after_bytes", 3201}, {"close", 1011}, {"reason", "upstream idle"}}})}}}});
    LogCapture log;
    Session s = make(b, "messy");
    s.client->connect();
    s.client->send_audio(kBlock);
    ASSERT_TRUE(
        pump_until([&] { return s.heard->get(&Heard::partials) == QStringList{"danach"}; }));
    EXPECT_EQ(log.lines().filter("WARNING zelvora.stt: Transcript parse error: ").size(), 2);
    // {"channel": 5} has the wrong shape: the error path reports it.
    EXPECT_EQ(s.heard->get(&Heard::errors).size(), 1);
    s.client->send_audio(kBlock);
    ASSERT_TRUE(pump_until([&] { return !s.client->is_connected(); }));
    const QStringList errors = s.heard->get(&Heard::errors);
    // One from the message of the wrong shape and one from the close, which is why the close is
    // looked up at index 1.
    ASSERT_EQ(errors.size(), 2);
    // The reason first, so that a status line cut short still shows it.
    EXPECT_EQ(errors[1], "upstream idle (close code 1011)");
    EXPECT_TRUE(log.contains("WARNING zelvora.stt: Deepgram WebSocket closed by server: "
                             "upstream idle (close code 1011)"));
    EXPECT_TRUE(log.contains("INFO zelvora.stt: Deepgram WebSocket closed (1011)"));
    s.client->disconnect();
}

TEST(SttClient, DisconnectFromTwoThreadsWhileSending) {
    Backend b;
    Session s = make(b, "dev");
    s.client->connect();
    ASSERT_TRUE(s.client->is_connected());
    // Set after both closing threads have been joined, so audio is still being sent while the
    // connection goes down and after it. A plain disconnect races with a flush here; both must
    // return, or a join would hang.
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        while (!stop)
            s.client->send_audio(kBlock);
    });
    std::thread a([&] { s.client->disconnect(); });
    std::thread c([&] { s.client->finish_and_disconnect(); });
    a.join();
    c.join();
    stop = true;
    audio.join();
    EXPECT_FALSE(s.client->is_connected());
}

TEST(SttClient, UntrustedCertificateFails) {
    Backend b;
    SttOptions options;
    options.connect_timeout = 1.0;
    // Differs from the default, so make() leaves it in place: the token is still fetched with the
    // right authority and the failure comes from the socket's handshake.
    options.ca_bundle = other_pki().ca;
    Session s = make(b, "dev", options);
    s.client->connect();
    EXPECT_FALSE(s.client->is_connected());
    EXPECT_GE(s.heard->get(&Heard::errors).size(), 2);
    s.client->disconnect();
}

// Through the service's Deepgram relay: the program hears the provider's results, and a
// provider that refuses the key reaches it as a server close with the reason.
TEST(SttClient, ThroughTheDeepgramRelay) {
    MockDeepgram deepgram(true);
    // One interim result for 6,400 bytes, so the four blocks of 3,200 below give two, after the
    // second and the fourth block.
    deepgram.script({.result_every = 6400});
    QTemporaryDir dir;
    json provider = provider_key(dir, "relay-key");
    provider.update({{"base_url", deepgram.base_url()}, {"ca_file", test_pki().ca.toStdString()}});
    Backend b(json{{"engines", {{"stt", "deepgram"}}}, {"providers", {{"deepgram", provider}}}});
    {
        Session s = make(b, "relayed");
        s.client->connect();
        ASSERT_TRUE(s.client->is_connected());
        for (int i = 0; i < 4; ++i)
            s.client->send_audio(kBlock);
        // Both interims have to be in before the flush, so that the lists compared below don't
        // depend on timing.
        ASSERT_TRUE(pump_until([&] { return s.heard->get(&Heard::partials).size() == 2; }));
        s.client->finish_and_disconnect();
        EXPECT_EQ(s.heard->get(&Heard::partials), (QStringList{"interim 1", "interim 2"}));
        EXPECT_EQ(s.heard->get(&Heard::finals), (QStringList{"final words"}));
        EXPECT_EQ(s.heard->get(&Heard::errors), QStringList());
    }
    {
        deepgram.script({.refuse_status = 401});
        Session s = make(b, "relayed");
        s.client->connect();
        // Waits for the error without first asserting a connection, because the service may close
        // the socket again soon after it has opened.
        ASSERT_TRUE(pump_until([&] { return !s.heard->get(&Heard::errors).isEmpty(); }));
        EXPECT_EQ(s.heard->get(&Heard::errors).at(0),
                  "speech-to-text provider refused the connection: HTTP 401: Invalid "
                  "credentials. (close code 1011)");
        s.client->disconnect();
    }
}

// A connection that drops without a close frame sent no code: the log says so instead of
// the 1000 that Qt's closeCode() holds by default.
TEST(SttClient, DroppedConnectionLogsNoCode) {
    // Lives in the test's own thread, so it accepts the connection only while that thread handles
    // events, as pump_until() does.
    QWebSocketServer server(QStringLiteral("drop"), QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QWebSocket *peer = nullptr;
    QObject::connect(&server, &QWebSocketServer::newConnection,
                     [&] { peer = server.nextPendingConnection(); });
    SttOptions options;
    options.ws_url = QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort());
    options.connect_timeout = 0.1; // the open is awaited below instead
    LogCapture log;
    // The null callbacks also show that the client can report a connect time-out with nobody
    // listening.
    auto client =
        std::make_shared<DeepgramSTTClient>("dev", "t", "de", nullptr, nullptr, nullptr, options);
    client->connect();
    ASSERT_TRUE(pump_until([&] { return peer && client->is_connected(); }));
    peer->abort(); // TCP closed, no close frame
    ASSERT_TRUE(pump_until([&] { return !client->is_connected(); }));
    // A wait of its own, since the client may count as disconnected before the line is logged.
    ASSERT_TRUE(pump_until([&] {
        return log.contains("INFO zelvora.stt: Deepgram WebSocket closed (None)");
    })) << log.lines().join('\n').toStdString();
    EXPECT_FALSE(log.contains("INFO zelvora.stt: Deepgram WebSocket closed (1000)"));
    client->disconnect();
    // nextPendingConnection() leaves the socket to its caller, and the server doesn't delete it.
    delete peer;
}
