// The service under abuse and overload, for real over TLS on loopback: more connections than
// it takes, malformed requests, long speech beside new sockets, and a shutdown with open
// sockets and answer streams.

#include "support/backend.h"
#include "support/http.h"
#include "support/mock_upstream.h"
#include "support/service_calls.h"
#include "support/wait.h"
#include "support/ws_client.h"
#include "wire.h"

#include <QTcpSocket>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace wire = zelvora::wire;

using namespace zelvora::test;
using nlohmann::json;

namespace {

const std::string kDevice = "overload-device";

std::string ca() {
    return test_pki().ca.toStdString();
}

HttpResult post(Backend &b, const std::string &path, const json &body,
                std::map<std::string, std::string> headers = {}, long timeout_s = 20) {
    return service_post(b.base_url(), path, body, std::move(headers), timeout_s);
}

std::string token(Backend &b, const std::string &device = kDevice,
                  const std::string &path = wire::AUTHORIZE_PATH) {
    const std::string tok = device_token(b.base_url(), device, path);
    EXPECT_FALSE(tok.empty()) << device << " got no token from " << path;
    return tok;
}

std::map<std::string, std::string> identity(const std::string &tok,
                                            const std::string &device = kDevice) {
    return identity_headers(tok, device);
}

QString socket_url(Backend &b, const std::string &device, const std::string &tok) {
    return speech_socket_url(b.ws_url(), device, tok);
}

// The answer request the tests' streams make.
json short_question() {
    return {{"question", "Was ist ein Thread?"},
            {"language", "de"},
            {"mode", "interview"},
            {"length", "short"}};
}

// An OpenAI-compatible answer that says one word, then holds its stream until the stand-in goes.
MockResponse held_stream() {
    MockResponse held = sse_response(
        {"data: " + json{{"choices", {{{"index", 0}, {"delta", {{"content", "Wort "}}}}}}}.dump() +
         "\n\n"});
    held.pieces.push_back({": still here\n\n", 120000});
    return held;
}

int count(const QString &text, const QString &part) {
    return static_cast<int>(text.count(part));
}

} // namespace

TEST(Overload, ConnectionsPastTheCapAreRefusedAtOnce) {
    Backend b(json{{"limits", {{"max_connections", 4}}}});
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(b.port()));
        ASSERT_TRUE(idle.back()->waitForConnected(5000));
    }
    // The service accepts in the order the connections came, so these four are in first.
    // A fifth gets a refusal, not a wait for its handshake until it gives up.
    const HttpResult refused = post(b, wire::AUTHORIZE_PATH, {{"deviceId", kDevice}},
                                    {{wire::DEVICE_ID_HEADER, kDevice}}, 10);
    EXPECT_NE(refused.curl_code, 0);
    EXPECT_NE(refused.curl_code, CURLE_OPERATION_TIMEDOUT) << refused.curl_error;
    EXPECT_EQ(refused.status, 0);
    EXPECT_TRUE(b.log().contains("connection limit reached (4)")) << b.log().toStdString();

    idle.clear(); // they leave: service resumes
    EXPECT_TRUE(pump_until(
        [&] {
            return post(b, wire::AUTHORIZE_PATH, {{"deviceId", kDevice}},
                        {{wire::DEVICE_ID_HEADER, kDevice}})
                       .status == 200;
        },
        5000));
}

// Connections that never start TLS: one address holds at most a few handshakes at once (its
// next connections are closed at once, other addresses still get in), and each is closed
// when its handshake time is up.
TEST(Overload, ConnectionsThatNeverStartTlsAreBoundedAndTimedOut) {
    Backend b(json{{"limits", {{"tls_handshake_seconds", 5}, {"max_handshakes_per_address", 4}}}});
    const std::string body = json{{"deviceId", kDevice}}.dump();
    const std::string ask = "POST " + std::string(wire::AUTHORIZE_PATH) +
                            " HTTP/1.1\r\nHost: localhost\r\n"
                            "Connection: close\r\nContent-Type: application/json\r\n" +
                            wire::DEVICE_ID_HEADER + ": " + kDevice +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                            body;
    std::vector<std::unique_ptr<QTcpSocket>> bare;
    for (int i = 0; i < 6; ++i) {
        bare.push_back(std::make_unique<QTcpSocket>());
        bare.back()->connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(b.port()));
        ASSERT_TRUE(bare.back()->waitForConnected(5000));
    }
    auto closed = [](QTcpSocket &s) {
        s.waitForReadyRead(10);
        return s.state() == QAbstractSocket::UnconnectedState;
    };
    // Two of the six are past the bound: closed at once, and so is the next from that address,
    // while another address gets in.
    ASSERT_TRUE(pump_until(
        [&] {
            return std::count_if(bare.begin(), bare.end(), [&](auto &s) { return closed(*s); }) >=
                   2;
        },
        4000));
    EXPECT_EQ(tls_exchange(b.port(), ca(), ask, 3000, "127.0.0.1"), "");
    EXPECT_EQ(status_of(tls_exchange(b.port(), ca(), ask, 3000, "127.0.0.2")), 200);
    // Then the handshake time closes the other four, and the address gets in again.
    ASSERT_TRUE(pump_until(
        [&] { return std::all_of(bare.begin(), bare.end(), [&](auto &s) { return closed(*s); }); },
        20000));
    EXPECT_EQ(status_of(tls_exchange(b.port(), ca(), ask, 3000, "127.0.0.1")), 200);
    const QString log = b.log();
    EXPECT_EQ(count(log, "too many connections in their TLS handshake from one address (4)"), 1)
        << log.toStdString();
    EXPECT_EQ(count(log, "TLS handshake failed (no handshake in time); later failures are "
                         "counted"),
              1)
        << log.toStdString();
}

TEST(Overload, MalformedRequestsGetAStatusAndOneLogLine) {
    Backend b;
    const std::string tok = token(b);
    const std::string speak_body = json{{"text", "Hallo."}, {"language", "de"}}.dump();
    auto request = [](const std::string &path, const std::string &headers,
                      const std::string &body) {
        return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + headers +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    std::string many_headers;
    for (int i = 0; i < 5000; ++i)
        many_headers += "X-Filler-" + std::to_string(i) + ": 1\r\n";
    const struct {
        const char *name;
        std::string bytes;
        int status;
    } cases[] = {
        {"a 100 KB header",
         request(wire::AUTHORIZE_PATH, "X-Secret-Filler: " + std::string(100000, 'q') + "\r\n",
                 "{}"),
         431},
        {"5,000 headers", request(wire::AUTHORIZE_PATH, many_headers, "{}"), 431},
        {"two Content-Length headers",
         "POST /api/authorize HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
         "Content-Length: 2\r\n"
         "Content-Length: 3\r\n\r\n{}x",
         400},
        {"Content-Length with Transfer-Encoding",
         "POST /api/authorize HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
         "Content-Length: 7\r\n"
         "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         400},
        // Codings the service can't read: refused, and the body never read as a request.
        {"gzip without chunked",
         "POST /api/authorize HTTP/1.1\r\nHost: localhost\r\n"
         "Transfer-Encoding: gzip\r\n\r\n"
         "POST /api/authorize HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
         "Content-Length: 2\r\n\r\n{}",
         501},
        {"gzip, then chunked",
         "POST /api/authorize HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
         "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         501},
        {"two X-Query-Token headers, the first bad",
         request(wire::SPEECH_PATH,
                 std::string(wire::DEVICE_ID_HEADER) + ": " + kDevice + "\r\n" +
                     std::string(wire::TOKEN_HEADER) + ": forged\r\n" +
                     std::string(wire::TOKEN_HEADER) + ": " + tok +
                     "\r\nContent-Type: application/json\r\n",
                 speak_body),
         400},
        {"two X-Device-ID headers",
         request(wire::SPEECH_PATH,
                 std::string(wire::DEVICE_ID_HEADER) + ": someone-else\r\n" +
                     std::string(wire::DEVICE_ID_HEADER) + ": " + kDevice + "\r\n" +
                     std::string(wire::TOKEN_HEADER) + ": " + tok +
                     "\r\nContent-Type: application/json\r\n",
                 speak_body),
         400},
    };
    int refusals = 0;
    for (const auto &c : cases) {
        const std::string answer = tls_exchange(b.port(), ca(), c.bytes);
        EXPECT_EQ(status_of(answer), c.status) << c.name << ": " << answer.substr(0, 200);
        EXPECT_EQ(count(QString::fromStdString(answer), "HTTP/1.1 "), 1)
            << c.name << ": " << answer;
        ++refusals;
        const QString log = b.log();
        EXPECT_EQ(count(log, "[WARNING]"), refusals) << c.name << "\n" << log.toStdString();
    }
    const QString log = b.log();
    EXPECT_EQ(count(log, "431 header fields too large"), 2) << log.toStdString();
    EXPECT_EQ(count(log, "400 malformed request"), 2) << log.toStdString(); // by the parser
    EXPECT_EQ(count(log, "501 transfer coding not supported"), 2) << log.toStdString();
    EXPECT_FALSE(log.contains("qqqq") || log.contains("X-Filler") || log.contains("forged"))
        << "request contents reached the log";

    // The same request with one identity of each kind passes.
    const std::string good = request(wire::SPEECH_PATH,
                                     std::string(wire::DEVICE_ID_HEADER) + ": " + kDevice + "\r\n" +
                                         std::string(wire::TOKEN_HEADER) + ": " + tok +
                                         "\r\nContent-Type: application/json\r\n",
                                     speak_body);
    EXPECT_EQ(status_of(tls_exchange(b.port(), ca(), good)), 200);
}

// Speech requests at once are bounded per device and in all: past either, a request is
// refused at once with the reason instead of queueing behind the others' syntheses. A
// place is free again when its synthesis ends.
TEST(Overload, SpeechRequestsAreBoundedPerDeviceAndInAll) {
    Backend b(json{{"scenarios", {{"default", {{"tts", {{"delay_ms", 2500}}}}}}},
                   {"limits", {{"max_speech_requests", 3}, {"max_speech_per_device", 2}}}});
    const json body = {{"text", "Hallo."}, {"language", "de"}};
    std::map<std::string, std::string> tokens;
    for (const char *d : {"a", "b", "c"})
        tokens[d] = token(b, d);
    std::vector<std::jthread> running;
    std::vector<int> statuses(3, 0);
    const char *first[] = {"a", "a", "b"};
    for (int i = 0; i < 3; ++i)
        running.emplace_back([&, i] {
            statuses[i] =
                post(b, wire::SPEECH_PATH, body, identity(tokens[first[i]], first[i]), 10).status;
        });
    pump(600);
    const struct {
        const char *device;
        int status;
        const char *reason_has;
    } cases[] = {
        {"a", 429, "too many speech requests from this device at once (2)"},
        {"c", 503, "the service is busy with speech (3 requests at once)"},
    };
    for (const auto &c : cases) {
        const HttpResult r = post(b, wire::SPEECH_PATH, body, identity(tokens[c.device], c.device));
        EXPECT_EQ(r.status, c.status) << c.device;
        EXPECT_NE(json::parse(r.body).value("error", "").find(c.reason_has), std::string::npos)
            << c.device << ": " << r.body;
    }
    running.clear(); // joins: the three syntheses have ended
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
    EXPECT_EQ(post(b, wire::SPEECH_PATH, body, identity(tokens["c"], "c")).status, 200)
        << "a place is free again once a synthesis has ended";
}

// A client that leaves stops its synthesis at the engine's next piece, and its place is free
// again: here the speech would take 20 s, and one place per device is all there is.
TEST(Overload, SpeechStopsWhenItsClientLeaves) {
    Backend b(
        json{{"scenarios", {{"default", {{"tts", {{"pieces", 100}, {"piece_delay_ms", 200}}}}}}},
             {"limits", {{"max_speech_per_device", 1}}}});
    const json body = {{"text", "Hallo."}, {"language", "de"}};
    const std::string tok = token(b);
    const HttpResult left = post(b, wire::SPEECH_PATH, body, identity(tok), 1);
    EXPECT_EQ(left.status, 200);
    EXPECT_NE(left.curl_code, 0) << "the client gave up before the end";
    HttpResult next;
    for (int i = 0; i < 50; ++i) {
        next = post(b, wire::SPEECH_PATH, body, identity(tok), 1);
        if (next.status != 429)
            break;
        pump(200);
    }
    EXPECT_EQ(next.status, 200) << "the place stayed taken: " << next.body;
}

TEST(Overload, LongSpeechIsBoundedStreamedAndLeavesSocketsAlone) {
    Backend b(json{{"scenarios",
                    {{"default", {{"tts", {{"delay_ms", 20000}}}}},
                     {"breaking", {{"tts", {{"pieces", 4}, {"fail_after_pieces", 2}}}}}}},
                   {"limits", {{"max_speech_requests", 6}}}});
    const std::string tok = token(b);

    // Far more text than the program ever sends in one request: 413 with the reason.
    const HttpResult long_text =
        post(b, wire::SPEECH_PATH, {{"text", std::string(60000, 'a')}, {"language", "en"}},
             identity(tok));
    EXPECT_EQ(long_text.status, 413);
    EXPECT_NE(json::parse(long_text.body).value("error", "").find("2000 characters"),
              std::string::npos)
        << long_text.body;

    // Speech goes out as it is produced: two pieces arrive, then the engine fails.
    const std::string breaking_tok = token(b, "breaking");
    const HttpResult broken =
        post(b, wire::SPEECH_PATH, {{"text", "Hallo Welt."}, {"language", "de"}},
             identity(breaking_tok, "breaking"));
    EXPECT_EQ(broken.status, 200);
    EXPECT_NE(broken.curl_code, 0) << "speech that broke off must not look complete";
    EXPECT_EQ(broken.body.size(), 11u * 240 * 2 / 4 * 2);

    // Six long syntheses in flight (six devices) take every speech thread; a new socket
    // still opens and gets its results.
    std::vector<std::jthread> speakers;
    for (int i = 0; i < 6; ++i) {
        const std::string device = "slow-" + std::to_string(i);
        const std::string slow_tok = token(b, device);
        speakers.emplace_back([&b, device, slow_tok] {
            post(b, wire::SPEECH_PATH, {{"text", "Ein langer Text."}, {"language", "de"}},
                 identity(slow_tok, device), 3);
        });
    }
    pump(300);
    const std::string stt_tok = token(b, kDevice, wire::AUTHORIZE_STT_PATH);
    WsClient ws(test_pki().ca);
    ASSERT_TRUE(ws.open(socket_url(b, kDevice, stt_tok), QString::fromStdString(kDevice),
                        QString::fromStdString(stt_tok), 5000))
        << ws.error.toStdString();
    ws.send_binary(QByteArray(3200, '\0'));
    ASSERT_TRUE(ws.wait_messages(1, 5000));
    EXPECT_NE(ws.messages[0].indexOf("block 1"), -1);
    speakers.clear();

    // The engines are still busy for many seconds: the service goes anyway.
    EXPECT_EQ(b.stop(), 0);
    EXPECT_EQ(b.process().state(), QProcess::NotRunning);
    EXPECT_TRUE(b.log().contains("abandoning")) << b.log().toStdString();
}

TEST(Overload, ShutdownSaysGoodbyeToSocketsAndStreams) {
    Backend b(json{{"scenarios",
                    {{"slow",
                      {{"answer",
                        {{"events", json::array({{{"text", "Erster Teil"}},
                                                 {{"delay_ms", 20000}},
                                                 {{"text", "nie gesendet"}}})}}},
                       {"tts", {{"pieces", 2}, {"piece_delay_ms", 20000}}}}},
                     {"mute", {{"tts", {{"delay_ms", 20000}}}}}}}});
    std::vector<std::unique_ptr<WsClient>> sockets;
    for (int i = 0; i < 3; ++i) {
        const std::string device = "socket-" + std::to_string(i);
        const std::string tok = token(b, device, wire::AUTHORIZE_STT_PATH);
        sockets.push_back(std::make_unique<WsClient>(test_pki().ca));
        ASSERT_TRUE(sockets.back()->open(socket_url(b, device, tok), QString::fromStdString(device),
                                         QString::fromStdString(tok)));
    }
    const std::string answer_tok = token(b, "slow");
    const json question = short_question();
    std::vector<HttpResult> answers(2);
    std::vector<std::jthread> streams;
    for (auto &result : answers)
        streams.emplace_back(
            [&] { result = post(b, wire::ANSWER_PATH, question, identity(answer_tok, "slow")); });
    ASSERT_TRUE(pump_until([&] { return count(b.log(), "answer stream started") == 2; }, 5000))
        << b.log().toStdString();
    // Speech: one whose first half went out, one whose engine has said nothing yet.
    const std::string mute_tok = token(b, "mute");
    HttpResult half, silent;
    streams.emplace_back([&] {
        half = post(b, wire::SPEECH_PATH, {{"text", "Hallo Welt."}, {"language", "de"}},
                    identity(answer_tok, "slow"));
    });
    streams.emplace_back([&] {
        silent = post(b, wire::SPEECH_PATH, {{"text", "Hallo Welt."}, {"language", "de"}},
                      identity(mute_tok, "mute"));
    });
    pump(800);

    EXPECT_EQ(b.stop(), 0);
    streams.clear();
    EXPECT_EQ(half.status, 200);
    EXPECT_EQ(half.body.size(), 11u * 240 * 2 / 2) << "the first half, then the speech breaks off";
    EXPECT_NE(half.curl_code, 0) << "speech cut by the shutdown must not look complete";
    EXPECT_EQ(silent.status, 503);
    EXPECT_NE(silent.body.find("service shutting down"), std::string::npos) << silent.body;
    for (auto &ws : sockets) {
        ASSERT_TRUE(ws->wait_closed(5000));
        EXPECT_EQ(ws->close_code, 1001);
        EXPECT_EQ(ws->close_reason, "service shutting down");
    }
    for (const HttpResult &a : answers) {
        EXPECT_EQ(a.status, 200);
        EXPECT_NE(a.body.find("Erster"), std::string::npos) << a.body;
        EXPECT_NE(a.body.find(R"("type":"error")"), std::string::npos) << a.body;
        EXPECT_NE(a.body.find("service shutting down"), std::string::npos) << a.body;
        EXPECT_NE(a.curl_code, 0) << "an answer cut by the shutdown must not look complete";
    }
}

// A relayed answer holds more descriptors than a connection is counted with (its transfer's
// own): the cap counts them, so a new client is refused at once instead of the process running
// out, and an answer without room for its transfer is refused with the reason.
TEST(Overload, RelayedAnswersCountTheDescriptorsTheyHold) {
    MockUpstream upstream;
    upstream.on("/v1/chat/completions", held_stream());
    Backend b(json{{"engines", {{"answers", "openai"}}},
                   {"providers", {{"openai", {{"base_url", upstream.base_url()}}}}},
                   {"limits", {{"max_connections", 4}, {"tokens_per_device_per_minute", 1000}}}});
    const std::string tok = token(b);
    const json question = short_question();
    std::vector<HttpResult> answers(2);
    std::vector<std::jthread> clients;
    auto ask = [&](HttpResult &result) {
        clients.emplace_back(
            [&] { result = post(b, wire::ANSWER_PATH, question, identity(tok), 60); });
    };
    // One answer streams (two connections' worth), one idle connection: the next answer has
    // its connection but no room for its transfer.
    ask(answers[0]);
    ASSERT_TRUE(pump_until([&] { return count(b.log(), "answer stream started") == 1; }, 20000));
    QTcpSocket idle;
    idle.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(b.port()));
    ASSERT_TRUE(idle.waitForConnected(5000));
    const HttpResult full = post(b, wire::ANSWER_PATH, question, identity(tok), 20);
    EXPECT_EQ(full.status, 503) << full.body;
    EXPECT_NE(full.body.find("the service is at its connection limit"), std::string::npos)
        << full.body;
    // Without the idle one, a second answer streams, and then the budget is spent: a new
    // client is refused at once, as past the cap.
    idle.abort();
    ASSERT_TRUE(pump_until([&] { return b.log().contains("TLS handshake failed"); }, 10000));
    ask(answers[1]);
    ASSERT_TRUE(pump_until([&] { return count(b.log(), "answer stream started") == 2; }, 20000))
        << b.log().toStdString();
    const HttpResult refused = post(b, wire::AUTHORIZE_PATH, {{"deviceId", kDevice}},
                                    {{wire::DEVICE_ID_HEADER, kDevice}}, 10);
    EXPECT_EQ(refused.status, 0);
    EXPECT_NE(refused.curl_code, CURLE_OPERATION_TIMEDOUT) << refused.curl_error;
    EXPECT_TRUE(b.log().contains("connection limit reached (4)")) << b.log().toStdString();
    b.stop();
}

// Relayed answers each have a transfer thread that waits on its provider. At shutdown they all
// end at once, not one after another at each transfer's next progress call (30 of them took
// longer than the 10 s this test waits).
TEST(Overload, AnExitWithManyRelayedAnswersOpenIsQuick) {
    MockUpstream upstream;
    upstream.on("/v1/chat/completions", held_stream());
    Backend b(json{{"engines", {{"answers", "openai"}}},
                   {"providers", {{"openai", {{"base_url", upstream.base_url()}}}}},
                   {"limits", {{"tokens_per_device_per_minute", 1000}}}});
    const std::string tok = token(b);
    const json question = short_question();
    constexpr int kStreams = 30;
    std::vector<HttpResult> answers(kStreams);
    std::vector<std::jthread> clients;
    for (auto &result : answers)
        clients.emplace_back(
            [&] { result = post(b, wire::ANSWER_PATH, question, identity(tok), 60); });
    ASSERT_TRUE(
        pump_until([&] { return count(b.log(), "answer stream started") == kStreams; }, 20000))
        << b.log().toStdString();
    EXPECT_EQ(b.stop(), 0);
    EXPECT_EQ(b.process().state(), QProcess::NotRunning) << "the service did not end in 10 s";
    clients.clear();
    for (const HttpResult &a : answers)
        EXPECT_NE(a.body.find("service shutting down"), std::string::npos) << a.body;
}
