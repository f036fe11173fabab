// The relays against provider stand-ins on loopback that speak each provider's wire format,
// and the answer prompts.

#include "engines/engines.h"
#include "rules/config.h"
#include "rules/prompts.h"
#include "support/backend.h"
#include "support/http.h"
#include "support/mock_deepgram.h"
#include "support/mock_upstream.h"
#include "support/service_calls.h"
#include "support/wait.h"
#include "support/ws_client.h"
#include "wire.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace wire = zelvora::wire;

using namespace zelvora::server;
using namespace zelvora::test;
using nlohmann::json;

namespace {

// Tokens are issued for this id and requests name the same id, so both must come from here.
const std::string kDevice = "relay-device";
// The text is distinctive enough that finding it in a response or in the log can only mean that
// the key got there.
const std::string kKey = "test-key-4711";

// An event is its name line, its data line and a blank line that ends it. dump() without an indent
// writes no line breaks, so the data always fits its one line.
std::string event(const char *name, const json &data) {
    return std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n";
}
// The index stands here as in the provider's own events; the relayed line, kDeltaHallo below, no
// longer has it.
std::string anthropic_delta(const std::string &text) {
    return event(wire::TEXT_DELTA_EVENT,
                 {{"type", wire::TEXT_DELTA_EVENT},
                  {"index", 0},
                  {"delta", {{"type", wire::TEXT_DELTA_TYPE}, {"text", text}}}});
}
// This provider's events have no name line. The braces around choices make an array holding one
// object, and finish_reason is null until a chunk states one.
std::string openai_chunk(const json &delta, const json &finish = nullptr) {
    return "data: " +
           json{{"id", "c1"},
                {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}}
               .dump() +
           "\n\n";
}

struct Relay {
    QTemporaryDir dir;
    MockUpstream upstream;
    std::unique_ptr<Backend> backend;
    // provider_patch: members over every provider's; config: over the service's.
    explicit Relay(const json &engines, const json &provider_patch = json::object(),
                   const json &config = json::object()) {
        json provider = provider_key(dir, kKey);
        // update() replaces whole top-level members, and the later call wins, so provider_patch
        // can override even the base_url and the model set here.
        provider.update({{"base_url", upstream.base_url()}, {"model", "test-model"}});
        provider.update(provider_patch);
        json all = {{"engines", engines},
                    {"providers",
                     {{"anthropic", provider},
                      {"openai", provider},
                      {"openai_speech", provider},
                      {"elevenlabs", provider}}}};
        // merge_patch() goes down into nested objects, so a test can add {"limits": {...}} without
        // losing the engines or the providers. A null in the patch would remove a member.
        all.merge_patch(config);
        backend = std::make_unique<Backend>(all);
    }
    HttpResult post(const std::string &path, const json &body) {
        // A new token is fetched for each request, so tests can post as often as they like without
        // keeping one.
        const std::string token = device_token(backend->base_url(), kDevice);
        return service_post(backend->base_url(), path, body, identity_headers(token, kDevice));
    }
    HttpResult ask() {
        // Tests compare the provider's request with these values, for example with
        // system_prompt("quiz", "short", "en"), so a change here has to be made there too.
        return post(wire::ANSWER_PATH, {{"question", "Was ist ein Thread?"},
                                        {"language", "en"},
                                        {"mode", "quiz"},
                                        {"length", "short"}});
    }
    void expect_key_kept(const HttpResult &r) {
        // The whole body is searched, not only its error member, so the key would be found in a
        // relayed event as well.
        EXPECT_EQ(r.body.find(kKey), std::string::npos) << "the key reached a response";
        EXPECT_FALSE(backend->log().contains(QString::fromStdString(kKey)))
            << "the key reached the log";
    }
};

// The text of the data lines of a relayed answer stream.
std::vector<std::string> data_lines(const std::string &body) {
    std::vector<std::string> out;
    size_t at = 0;
    // The 6 is the length of "data: ". The search goes on from the end of the line just taken, so
    // the same words inside a line's own data aren't counted again. A last line without a line
    // break is taken to the end of the body: at is then npos, and the next search stops the loop.
    while ((at = body.find("data: ", at)) != std::string::npos) {
        const size_t end = body.find('\n', at);
        out.push_back(body.substr(at + 6, end - at - 6));
        at = end;
    }
    return out;
}

// Written out by hand rather than built from the wire constants, so a change of those names shows
// up here. The members are in sorted order, as json writes them.
const std::string kDeltaHallo =
    R"({"delta":{"text":"Hallo","type":"text_delta"},"type":"content_block_delta"})";
// The space before the word belongs to the provider's text and must survive, or the joined answer
// would lose it.
const std::string kDeltaWelt =
    R"({"delta":{"text":" Welt","type":"text_delta"},"type":"content_block_delta"})";
const std::string kStop = R"({"type":"message_stop"})";

// The speech-to-text relay in front of the Deepgram stand-in (wss, trusted through ca_file).
struct DeepgramRelay {
    QTemporaryDir dir;
    MockDeepgram upstream;
    std::unique_ptr<Backend> backend;
    explicit DeepgramRelay(const json &provider_patch = json::object(), bool tls = true)
        : upstream(tls) {
        json provider = provider_key(dir, kKey);
        provider.update({{"base_url", upstream.base_url()},
                         {"model", "test-model"},
                         {"ca_file", test_pki().ca.toStdString()},
                         {"keepalive_seconds", 0.2}});
        // Applied last, so a test can replace the address, the CA file or the interval, as the
        // broken relays below do.
        provider.update(provider_patch);
        backend = std::make_unique<Backend>(
            json{{"engines", {{"stt", "deepgram"}}}, {"providers", {{"deepgram", provider}}}});
    }
    // A socket to the relay; a refused provider may close it before open() returns.
    std::unique_ptr<WsClient> open(const std::string &language = "en", bool expect_open = true) {
        // The token is requested for the speech path by name, unlike the answer tests, which leave
        // that argument out.
        const std::string token =
            device_token(backend->base_url(), kDevice, wire::AUTHORIZE_STT_PATH);
        auto ws = std::make_unique<WsClient>(test_pki().ca);
        const QString url = speech_socket_url(backend->ws_url(), kDevice, token, language);
        const bool opened =
            ws->open(url, QString::fromStdString(kDevice), QString::fromStdString(token));
        // With expect_open false the result isn't looked at, since either outcome is possible; the
        // caller then checks how the socket was closed.
        if (expect_open) {
            EXPECT_TRUE(opened) << ws->error.toStdString();
        }
        return ws;
    }
    void expect_key_kept() {
        EXPECT_FALSE(backend->log().contains(QString::fromStdString(kKey)))
            << "the key reached the log";
    }
};

std::string transcript_of(const QString &message) {
    // The message has to be JSON with channel.alternatives[0] in it, because operator[] on a const
    // json doesn't test whether a member exists. Only a missing transcript is covered, by the
    // empty default.
    const json j = json::parse(message.toStdString());
    EXPECT_EQ(j.value("type", ""), wire::RESULTS_MESSAGE) << message.toStdString();
    return j["channel"]["alternatives"][0].value("transcript", "");
}

// At 16000 samples a second, two bytes each and one channel, 3200 bytes are 100 ms of audio.
const QByteArray kBlock(3200, '\x01');

} // namespace

TEST(DeepgramRelay, AudioAndResultsPassThroughAndTheRequestIsShaped) {
    DeepgramRelay relay;
    // A result after every 6400 bytes means one for every two blocks, so the four blocks sent
    // below yield two interim results. The chatter adds messages that the relay has to hold back.
    relay.upstream.script({.result_every = 6400, .chatter = true});
    auto ws = relay.open("de");
    for (int i = 0; i < 4; ++i)
        ws->send_binary(kBlock);
    // Both interim results are awaited before the stream is closed, so the final one is sure to be
    // the third message.
    ASSERT_TRUE(ws->wait_messages(2));
    ws->send_text(R"({"type": "Unknown"})"); // not the provider's business
    ws->send_text(R"({"type": "CloseStream"})");
    ASSERT_TRUE(ws->wait_closed());
    EXPECT_EQ(ws->close_code, 1000);
    // Only "Results" come down: SpeechStarted and Metadata stay at the relay.
    ASSERT_EQ(ws->messages.size(), 3);
    // The order counts too: results must come down as the provider sent them.
    EXPECT_EQ(transcript_of(ws->messages[0]), "interim 1");
    EXPECT_EQ(transcript_of(ws->messages[1]), "interim 2");
    EXPECT_EQ(transcript_of(ws->messages[2]), "final words");

    // The provider's side of the connection may close a little after the program's, so the record
    // is read only once it says closed.
    pump_until(
        [&] { return !relay.upstream.sessions().empty() && relay.upstream.sessions()[0].closed; });
    const auto seen = relay.upstream.sessions().at(0);
    // The model comes from the configuration and the language from the program's socket; the rest
    // is the same for each connection.
    EXPECT_EQ(seen.target, "/v1/listen?model=test-model&language=de&encoding=linear16"
                           "&sample_rate=16000&channels=1&interim_results=true&punctuate=true"
                           "&smart_format=true");
    EXPECT_EQ(seen.authorization, "Token " + kKey);
    // Four blocks of 3200 bytes make 12800, so no audio is lost or sent twice.
    EXPECT_EQ(seen.audio_bytes, 4u * 3200u);
    // The unknown message never arrived, and CloseStream came without the space the program had
    // written after its colon: the relay sends a message of its own rather than passing on the
    // program's text.
    EXPECT_EQ(seen.texts, std::vector<std::string>{R"({"type":"CloseStream"})"});
    relay.expect_key_kept();
}

// Every language of the window goes to the provider as its language parameter.
TEST(DeepgramRelay, EveryLanguageIsAskedForByItsCode) {
    DeepgramRelay relay;
    std::size_t opened = 0;
    for (const wire::Language &l : wire::LANGUAGES) {
        SCOPED_TRACE(l.code);
        auto ws = relay.open(l.code);
        ws->send_text(R"({"type": "CloseStream"})");
        ASSERT_TRUE(ws->wait_closed());
        ++opened;
        // Without this wait, back() could still be the session of the language before.
        ASSERT_TRUE(pump_until([&] { return relay.upstream.sessions().size() >= opened; }));
        // The separators on both sides make the whole value match, so a longer code that merely
        // starts with this one would fail.
        EXPECT_NE(
            relay.upstream.sessions().back().target.find(std::string("&language=") + l.code + "&"),
            std::string::npos)
            << relay.upstream.sessions().back().target;
    }
}

TEST(DeepgramRelay, RefusalsAndClosesReachTheProgramWithTheReason) {
    DeepgramRelay relay;
    const struct {
        // A refused handshake ends in 1011 with the HTTP status in the reason. A provider's own
        // close code, here 1011 or 1008, is passed on. A close_code of 0 stands for a connection
        // that ends without a close code to pass on, and the program gets 1011.
        DeepgramScript script;
        int code;
        const char *reason;
    } cases[] = {
        {{.refuse_status = 401},
         1011,
         "speech-to-text provider refused the connection: HTTP 401: Invalid credentials."},
        {{.refuse_status = 400},
         1011,
         "speech-to-text provider refused the connection: HTTP 400: Invalid credentials."},
        // A close frame carries UTF-8 only: the header's stray byte comes as U+FFFD.
        {{.refuse_status = 400, .refuse_header = "Sprache nicht unterst\xfctzt"},
         1011,
         "speech-to-text provider refused the connection: HTTP 400: Sprache nicht "
         "unterst\uFFFDtzt"},
        {{.close_after = 6400, .close_code = 1011, .close_reason = "NET-0001"},
         1011,
         "speech-to-text provider closed the stream (1011): NET-0001"},
        {{.close_after = 3200, .close_code = 1008, .close_reason = "DATA-0000"},
         1008,
         "speech-to-text provider closed the stream (1008): DATA-0000"},
        {{.close_after = 3200, .close_code = 0}, 1011, "speech-to-text provider connection lost: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        // The relay stays the same for all the cases, so each also shows that the failure before
        // it left nothing behind.
        relay.upstream.script(c.script);
        // Where the provider takes the connection and closes it later, the program's socket has to
        // open first. A refusal leaves that open.
        auto ws = relay.open("en", c.script.close_after != 0);
        // Three blocks are 9600 bytes, enough to pass the larger limit of 6400. Sending stops
        // early once the socket is closed.
        for (int i = 0; i < 3 && !ws->closed; ++i)
            ws->send_binary(kBlock);
        ASSERT_TRUE(ws->wait_closed());
        EXPECT_EQ(ws->close_code, c.code);
        if (c.script.close_code == 0) { // the text after the colon is the transport's
            EXPECT_TRUE(ws->close_reason.startsWith(c.reason)) << ws->close_reason.toStdString();
        } else {
            EXPECT_EQ(ws->close_reason.toStdString(), c.reason);
        }
    }
    relay.expect_key_kept();

    // Nobody listening, and a certificate the relay doesn't trust: closed with the reason.
    for (const json &patch : {json{{"base_url", "ws://127.0.0.1:9"}}, json{{"ca_file", ""}}}) {
        DeepgramRelay broken(patch);
        auto ws = broken.open("en", false);
        ASSERT_TRUE(ws->wait_closed());
        EXPECT_EQ(ws->close_code, 1011);
        // Only the start is compared, because the rest is the transport's own description of the
        // error.
        EXPECT_TRUE(ws->close_reason.startsWith("speech-to-text provider unreachable: "))
            << ws->close_reason.toStdString();
    }
}

TEST(DeepgramRelay, KeepAliveBridgesPausesOnly) {
    DeepgramRelay relay({{"keepalive_seconds", 0.2}}, false); // plain ws this time
    // One result for each block, so counting messages tells how many blocks have passed through.
    relay.upstream.script({.result_every = 3200});
    auto ws = relay.open();
    // Audio every 50 ms: no KeepAlive is needed.
    for (int i = 0; i < 12; ++i) {
        // Twelve blocks 50 ms apart take 600 ms, three times the interval. A timer that took no
        // notice of the audio would have fired by then, so the zero below shows that each block
        // puts it off.
        ws->send_binary(kBlock);
        pump(50);
    }
    ASSERT_TRUE(ws->wait_messages(12));
    EXPECT_EQ(relay.upstream.sessions().at(0).keepalives, 0);
    // A pause of a second: KeepAlive about every 0.2 s, and the session goes on.
    pump(1000);
    // An interval of 200 ms fits five times into the second; 3 to 6 leaves room for a slow or busy
    // machine.
    const int during_pause = relay.upstream.sessions().at(0).keepalives;
    EXPECT_GE(during_pause, 3);
    EXPECT_LE(during_pause, 6);
    // A thirteenth result proves that the connection outlived the pause and still carries audio.
    ws->send_binary(kBlock);
    ASSERT_TRUE(ws->wait_messages(13));
    ws->send_text(R"({"type": "CloseStream"})");
    ASSERT_TRUE(ws->wait_closed());
    EXPECT_EQ(ws->close_code, 1000);
    EXPECT_EQ(transcript_of(ws->messages.last()), "final words");
}

TEST(DeepgramRelay, TheProgramLeavingClosesTheProviderSocket) {
    DeepgramRelay relay;
    relay.upstream.script({.ignore_close_stream = true});
    auto ws = relay.open();
    ws->send_binary(kBlock);
    // Audio must have reached the provider before the program leaves. This shows the connection is
    // up, and the lines below may then use sessions()[0].
    pump_until([&] {
        return !relay.upstream.sessions().empty() && relay.upstream.sessions()[0].audio_bytes > 0;
    });
    // The program goes without sending CloseStream, as it would when its window is shut.
    ws->socket().close();
    ASSERT_TRUE(pump_until([&] { return relay.upstream.sessions()[0].closed; }));
    // The provider sees a normal close, not a connection that broke off.
    EXPECT_EQ(relay.upstream.sessions()[0].peer_close_code, 1000);
    ASSERT_TRUE(pump_until([&] {
        return relay.backend->log().contains("socket /ws/deepgram closed (1000)");
    })) << relay.backend->log().toStdString();
}

namespace {} // namespace

TEST(AnthropicRelay, EventsPassAndTheRequestIsShaped) {
    Relay relay(json{{"answers", "anthropic"}});
    // The script surrounds two deltas with the other events of a real stream and adds one after
    // message_stop. Only the deltas and the end may come through, so this also shows that nothing
    // is relayed after the end.
    relay.upstream.on(
        "/v1/messages",
        sse_response({event("message_start", {{"type", "message_start"}}),
                      event("ping", {{"type", "ping"}}),
                      event("content_block_start", {{"type", "content_block_start"}}),
                      anthropic_delta("Hallo"), anthropic_delta(" Welt"),
                      event("content_block_stop", {{"type", "content_block_stop"}}),
                      event("message_delta", {{"type", "message_delta"}}),
                      event(wire::MESSAGE_STOP_EVENT, {{"type", wire::MESSAGE_STOP_EVENT}}),
                      anthropic_delta("after the end")}));
    const HttpResult r = relay.ask();
    ASSERT_EQ(r.status, 200) << r.body;
    // Zero from curl means that the body was complete, which the status alone doesn't tell: it was
    // sent before the first delta.
    EXPECT_EQ(r.curl_code, 0);
    EXPECT_EQ(data_lines(r.body), (std::vector<std::string>{kDeltaHallo, kDeltaWelt, kStop}));

    const auto seen = relay.upstream.seen();
    // Exactly one request: the relay neither repeats it nor asks anything beforehand.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].request_line, "POST /v1/messages HTTP/1.1");
    // This provider takes the key in a header of its own, while the OpenAI relay sends it as a
    // bearer token.
    EXPECT_NE(seen[0].headers.find("x-api-key: " + kKey), std::string::npos);
    EXPECT_NE(seen[0].headers.find("anthropic-version: 2023-06-01"), std::string::npos);
    const json body = json::parse(seen[0].body);
    EXPECT_EQ(body["model"], "test-model");
    EXPECT_EQ(body["stream"], true);
    // Compared with the shared rule rather than a number; the Prompts test below fixes the value
    // at 300 for "short".
    EXPECT_EQ(body["max_tokens"], max_tokens("short"));
    // The system text has a member of its own here, so messages begins with the question.
    EXPECT_EQ(body["system"], system_prompt("quiz", "short", "en"));
    EXPECT_EQ(body["messages"][0]["content"], "Was ist ein Thread?");
    relay.expect_key_kept(r);
}

// The error event that ends a relayed answer failed after its head.
std::string error_line(const char *kind, const std::string &message) {
    // The members are listed in the order json sorts them into, but the dump would be the same in
    // any order. The kind tells the program what sort of failure it was, apart from the message.
    return json{{"error", {{"message", message}, {"type", kind}}}, {"type", wire::ERROR_EVENT}}
        .dump();
}

std::string repeated(const std::string &piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// The response is written by hand because it needs a Retry-After header. Content-Length is taken
// from the body, so the client knows where it ends. The reason phrase X means nothing, and the 0
// sends the piece without delay.
MockResponse refusal_with_retry(int status, const std::string &body) {
    MockResponse r;
    r.pieces.push_back({"HTTP/1.1 " + std::to_string(status) +
                            " X\r\nContent-Type: application/json\r\nRetry-After: 30\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                        0});
    return r;
}

TEST(AnthropicRelay, FailuresReachTheProgramAsFailures) {
    Relay relay(json{{"answers", "anthropic"}});
    // After the head (the first delta has gone): the error event with the provider's reason,
    // and the body's proper end.
    const struct {
        const char *what;
        MockResponse response;
        // The error's type is passed on when it is text. A type of 5 becomes api_error, though its
        // message is still used, and a stream that merely stops gets a message from the relay
        // itself.
        std::string event;
    } after_head[] = {
        {"the provider's error event",
         sse_response(
             {anthropic_delta("Hallo"),
              event("error",
                    {{"type", "error"},
                     {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}})}),
         error_line("overloaded_error", "answer provider failed: Overloaded")},
        {"an error event whose members are of other types",
         sse_response({anthropic_delta("Hallo"),
                       event("error", {{"type", "error"},
                                       {"error", {{"type", 5}, {"message", "Overloaded"}}}})}),
         error_line("api_error", "answer provider failed: Overloaded")},
        {"the end marker missing (a provider that went away)",
         sse_response({anthropic_delta("Hallo")}),
         error_line("api_error", "answer provider ended the answer without its end")},
    };
    for (const auto &c : after_head) {
        SCOPED_TRACE(c.what);
        relay.upstream.on("/v1/messages", c.response);
        const HttpResult r = relay.ask();
        // The 200 went out with the first delta and can't be taken back, so the failure has to
        // travel in the stream.
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.curl_code, 0) << "the stream ends properly";
        // The text already sent stays, the error comes last, and there is no message_stop, so a
        // broken answer can't be taken for a finished one.
        EXPECT_EQ(data_lines(r.body), (std::vector<std::string>{kDeltaHallo, c.event}));
    }
    // The log names 503, the status the overload would have had if the answer hadn't begun, since
    // the request itself counts as a 200.
    EXPECT_TRUE(relay.backend->log().contains(
        "answer stream failed after its start (503): answer provider failed: Overloaded"))
        << relay.backend->log().toStdString();

    // Before the head: a status with the provider's reason, never the key; a rate limit and
    // an overload keep theirs, with the provider's Retry-After.
    const struct {
        const char *what;
        MockResponse response;
        // A provider's 400, 401 and 502 all reach the program as 502, with the provider's own
        // number in the text. Only 429 and 503 are passed on as they are. A 200 that isn't an
        // event stream, or holds no event, becomes 502 too.
        int status;
        // The long message follows the limit of 200 bytes: an x and 99 two-byte characters make
        // 199, and the next would go over it. The media type is repaired like the body, as it is
        // quoted in the same text.
        std::string error;
        bool retry_after;
    } refused[] = {
        {"an answer that isn't an event stream",
         plain_response(200, "application/json", R"({"content":"Hallo"})"), 502,
         R"(answer provider sent no event stream (HTTP 200, application/json): {"content":"Hallo"})",
         false},
        {"an empty event stream", plain_response(200, "text/event-stream", ""), 502,
         "answer provider ended the answer without its end", false},
        {"the key echoed",
         plain_response(401, "application/json",
                        R"({"error":{"message":"bad key )" + kKey + R"("}})"),
         502, "answer provider refused: HTTP 401: bad key ***", false},
        {"the key refused",
         plain_response(
             401, "application/json",
             R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"),
         502, "answer provider refused: HTTP 401: invalid x-api-key", false},
        {"a rate limit",
         refusal_with_retry(429, R"({"error":{"type":"rate_limit_error","message":"slow down"}})"),
         429, "answer provider refused: HTTP 429: slow down", true},
        {"an overload",
         refusal_with_retry(503, R"({"error":{"message":"Loading model","code":503}})"), 503,
         "answer provider refused: HTTP 503: Loading model", true},
        // Bytes that are no UTF-8 text, and a long message cut at 200 bytes: the reason stays
        // text the program can read.
        {"a proxy's page in Latin-1",
         plain_response(502, "text/html; charset=iso-8859-1", "Ung\xfcltige Anfrage"), 502,
         "answer provider refused: HTTP 502: Ung\uFFFDltige Anfrage", false},
        {"a long message of two-byte characters",
         plain_response(400, "application/json",
                        json{{"error", {{"message", "x" + repeated("\u00fc", 150)}}}}.dump()),
         502, "answer provider refused: HTTP 400: x" + repeated("\u00fc", 99) + "...", false},
        {"a media type that is no text", plain_response(200, "text/h\xe9ml", "<html></html>"), 502,
         "answer provider sent no event stream (HTTP 200, text/h\uFFFDml): <html></html>", false},
        {"an error whose message is no text",
         plain_response(400, "application/json", R"({"error":{"message":5,"code":400}})"), 502,
         R"(answer provider refused: HTTP 400: {"code":400,"message":5})", false},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        relay.upstream.on("/v1/messages", c.response);
        const HttpResult r = relay.ask();
        EXPECT_EQ(r.status, c.status);
        // json::parse throws on bytes that aren't UTF-8, so the Latin-1 cases also prove that the
        // response is readable JSON.
        EXPECT_EQ(json::parse(r.body).value("error", ""), c.error);
        // Compared both ways: the header must be there for the rate limit and the overload, and
        // must be missing everywhere else.
        EXPECT_EQ(r.headers.find("Retry-After: 30\r\n") != std::string::npos, c.retry_after)
            << r.headers;
        relay.expect_key_kept(r);
    }
}

// An OpenAI-compatible server's error inside its stream (llama.cpp's server sends one when the
// generation fails) ends the answer with the reason.
TEST(OpenAIRelay, AnErrorInTheStreamEndsTheAnswerWithItsReason) {
    Relay relay(json{{"answers", "openai"}});
    // The error comes after a delta, so the head has gone and the reason has to arrive as an
    // event.
    relay.upstream.on(
        "/v1/chat/completions",
        sse_response(
            {openai_chunk({{"content", "Hallo"}}),
             "data: " +
                 json{{"error",
                       {{"code", 500}, {"message", "KV cache full"}, {"type", "server_error"}}}}
                     .dump() +
                 "\n\n"}));
    const HttpResult r = relay.ask();
    EXPECT_EQ(r.curl_code, 0);
    // The provider's type server_error isn't passed on; the program sees api_error, the same kind
    // an unreadable type gets from the other relay.
    EXPECT_EQ(data_lines(r.body),
              (std::vector<std::string>{
                  kDeltaHallo, error_line("api_error", "answer provider failed: KV cache full")}));
}

TEST(OpenAIRelay, ChunksBecomeDeltasAndDoneEnds) {
    Relay relay(json{{"answers", "openai"}});
    // The role, the reasoning, the null content and the empty delta must all yield nothing. The
    // chunk with finish_reason "stop" doesn't end the answer either; the end comes with [DONE].
    relay.upstream.on(
        "/v1/chat/completions",
        sse_response({openai_chunk({{"role", "assistant"}}),
                      openai_chunk({{"reasoning_content", "thinking..."}}),
                      openai_chunk({{"content", "Hallo"}}), openai_chunk({{"content", nullptr}}),
                      openai_chunk({{"content", " Welt"}}), openai_chunk(json::object(), "stop"),
                      "data: [DONE]\n\n"}));
    const HttpResult r = relay.ask();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.curl_code, 0);
    // These are the same three lines the Anthropic relay gives, so the program needn't know which
    // provider answered.
    EXPECT_EQ(data_lines(r.body), (std::vector<std::string>{kDeltaHallo, kDeltaWelt, kStop}));
    const auto seen = relay.upstream.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].headers.find("authorization: Bearer " + kKey), std::string::npos);
    const json body = json::parse(seen[0].body);
    // Here the system text travels as the first message, and the question moves to index 1.
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][1]["content"], "Was ist ein Thread?");
    relay.expect_key_kept(r);
}

// The earlier turns, the background and the screen reach both providers as the prompt every
// engine is given: the system text with the background, the turns in order, the question last.
TEST(Relays, AnAnswersContextReachesEveryProviderTheSameWay) {
    const json ask = {{"question", "Und warum?"},
                      {"language", "de"},
                      {"mode", "interview"},
                      {"length", "short"},
                      {"history",
                       {{{"question", "Was ist ein Thread?"}, {"answer", "Ein Ablauf."}},
                        {{"question", "Und ein Prozess?"}, {"answer", "Ein Programm im Lauf."}}}},
                      {"background", "Ich bin Entwicklerin in Berlin."},
                      {"screen", "int main() { return 0; }"}};
    // The same request as the JSON above, built by hand. The two must be changed together, or the
    // expected prompt no longer matches what the service was asked.
    AnswerRequest request{
        "Und warum?",
        "de",
        "interview",
        "short",
        kDevice,
        {{"Was ist ein Thread?", "Ein Ablauf."}, {"Und ein Prozess?", "Ein Programm im Lauf."}},
        "Ich bin Entwicklerin in Berlin.",
        "int main() { return 0; }"};
    // The expected text comes from the function the service is meant to use, so the test checks
    // that the relays pass it on unchanged, not how it is worded.
    const AnswerPrompt expected = answer_prompt(request);
    json messages = json::array();
    for (const ChatMessage &m : expected.messages)
        messages.push_back({{"role", m.role}, {"content", m.content}});
    // Two earlier turns give a question and an answer each, and the new question makes five.
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_NE(expected.system.find("Ich bin Entwicklerin in Berlin."), std::string::npos);
    // The screen's text goes into the last message beside the question, while the background is
    // part of the system text.
    EXPECT_NE(messages[4]["content"].get<std::string>().find("int main()"), std::string::npos);
    EXPECT_NE(messages[4]["content"].get<std::string>().find("Und warum?"), std::string::npos);
    for (const char *engine : {"anthropic", "openai"}) {
        Relay relay(json{{"answers", engine}});
        const bool anthropic = std::string(engine) == "anthropic";
        const char *path = anthropic ? "/v1/messages" : "/v1/chat/completions";
        // An end marker alone is a complete answer, if an empty one, so the request succeeds and
        // the test can look at what was sent.
        relay.upstream.on(path,
                          sse_response({anthropic ? event(wire::MESSAGE_STOP_EVENT,
                                                          {{"type", wire::MESSAGE_STOP_EVENT}})
                                                  : std::string("data: [DONE]\n\n")}));
        ASSERT_EQ(relay.post(wire::ANSWER_PATH, ask).status, 200) << engine;
        const json body = json::parse(relay.upstream.seen().at(0).body);
        if (anthropic) {
            // The system text and the messages are compared whole, so a turn that is missing,
            // added or out of order fails.
            EXPECT_EQ(body["system"], expected.system);
            EXPECT_EQ(body["messages"], messages);
        } else {
            // This provider gets six messages: the system text goes in front and the other five
            // follow unchanged.
            json with_system = messages;
            with_system.insert(with_system.begin(),
                               json{{"role", "system"}, {"content", expected.system}});
            EXPECT_EQ(body["messages"], with_system);
        }
        // The log may tell the sizes, never the words.
        const QString log = relay.backend->log();
        EXPECT_TRUE(log.contains("answer context: 2 earlier turns")) << log.toStdString();
        // One piece each from the background, the screen and an earlier answer.
        for (const char *words : {"Entwicklerin", "int main", "Programm im Lauf"})
            EXPECT_FALSE(log.contains(words)) << words;
    }
}

TEST(Relays, UnreachableProviderAndSlowUpstream) {
    Relay relay(json{{"answers", "openai"}});
    // The 300 ms delay is far below any limit set in this test, so it must not count as a failure.
    relay.upstream.on(
        "/v1/chat/completions",
        sse_response({openai_chunk({{"content", "Hallo"}}), "data: [DONE]\n\n"}, 300));
    HttpResult r = relay.ask(); // a slow upstream still streams through
    EXPECT_EQ(data_lines(r.body), (std::vector<std::string>{kDeltaHallo, kStop}));

    // Nobody listening: the program is told so, the provider's address stays in the log.
    Backend b(json{{"engines", {{"answers", "openai"}}},
                   {"providers", {{"openai", {{"base_url", "http://127.0.0.1:9"}}}}}});
    // This backend's provider has an address but no key, and still starts: unlike the providers in
    // the last test, it doesn't need one.
    r = service_post(b.base_url(), wire::ANSWER_PATH,
                     {{"question", "q"}, {"language", "de"}, {"mode", "quiz"}, {"length", "short"}},
                     identity_headers(device_token(b.base_url(), kDevice), kDevice));
    EXPECT_EQ(r.status, 502);
    // The reason is curl's general text, which names no address; the line below makes sure that
    // none was added.
    EXPECT_EQ(json::parse(r.body).value("error", ""),
              "answer provider unreachable: Couldn't connect to server");
    EXPECT_EQ(r.body.find("127.0.0.1"), std::string::npos) << r.body;
    // The log may be written a moment after the response, so it is awaited. The port is the part
    // of the address that identifies this provider.
    EXPECT_TRUE(pump_until([&] { return b.log().contains("port 9"); })) << b.log().toStdString();
}

// A provider that stays silent past its idle limit is said to be slow: before the head with
// 504, after it with the error event.
TEST(Relays, ASilentProviderIsSaidToBeSlow) {
    MockResponse silent_after_piece = sse_response({openai_chunk({{"content", "Hallo"}})});
    // The end marker would come 4 s after the first piece, well past the idle limit of 1 s, so the
    // relay has to give up before it.
    silent_after_piece.pieces.push_back({"data: [DONE]\n\n", 4000});
    const struct {
        const char *what;
        MockResponse response;
        // In the first case the head may wait 10 s, longer than the idle limit, so the failure
        // comes while a status can still be chosen, and it is 504. In the second the first piece
        // has already sent the head out, so the status stays 200.
        int head_wait_ms, status;
        std::vector<std::string> lines;
        std::string error;
    } cases[] = {
        {"silent before its first piece",
         sse_response({openai_chunk({{"content", "Hallo"}})}, 4000),
         10000,
         504,
         {},
         "answer provider too slow: no answer within 1 s"},
        {"silent after its first piece",
         silent_after_piece,
         1000,
         200,
         {kDeltaHallo, error_line("timeout_error", "answer provider went silent for 1 s")},
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // idle_seconds belongs to the provider and answer_head_wait_ms to the service's limits,
        // hence the two separate patches.
        Relay relay(json{{"answers", "openai"}}, {{"idle_seconds", 1}},
                    {{"limits", {{"answer_head_wait_ms", c.head_wait_ms}}}});
        relay.upstream.on("/v1/chat/completions", c.response);
        const HttpResult r = relay.ask();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.curl_code, 0);
        // A failure before the head is a JSON body with an error member; after it, the same kind
        // of failure is the last line of the stream.
        if (c.status == 200) {
            EXPECT_EQ(data_lines(r.body), c.lines);
        } else {
            EXPECT_EQ(json::parse(r.body).value("error", ""), c.error);
        }
        // That is curl's wording when a callback stops a transfer. The relay stopped this one
        // itself, so the log should give the silence as the reason.
        EXPECT_FALSE(relay.backend->log().contains("Callback aborted"))
            << relay.backend->log().toStdString();
    }
}

// While the provider reads a long prompt, the head goes out and a comment line keeps the
// stream alive; proxies are asked not to buffer it; each event is named by its type and
// the stream tells EventSource clients not to come back soon.
TEST(Relays, AnAnswerWaitingForItsFirstPieceIsKeptAlive) {
    Relay relay(json{{"answers", "openai"}}, json::object(),
                {{"limits", {{"answer_keepalive_ms", 200}}}});
    // The provider's 2500 ms of silence is more than twelve times the 200 ms interval, so at least
    // one comment has to come before the first event.
    relay.upstream.on(
        "/v1/chat/completions",
        sse_response({openai_chunk({{"content", "Hallo"}}), "data: [DONE]\n\n"}, 2500));
    const HttpResult r = relay.ask();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.curl_code, 0);
    EXPECT_NE(r.headers.find("X-Accel-Buffering: no\r\n"), std::string::npos) << r.headers;
    // rfind with position 0 can match only at the very start, so the retry line must come before
    // everything else. 86400000 ms is 24 hours.
    EXPECT_EQ(r.body.rfind("retry: 86400000\n\n", 0), 0u) << r.body;
    // The line break in front makes sure that the comment has a line of its own, and the blank
    // line after it keeps it apart from the next event.
    const size_t comment = r.body.find("\n: keep-alive\n\n");
    ASSERT_NE(comment, std::string::npos) << r.body;
    EXPECT_LT(comment, r.body.find("data: ")) << "the comments come while nothing else does";
    EXPECT_NE(r.body.find("event: content_block_delta\ndata: " + kDeltaHallo + "\n\n"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("event: message_stop\ndata: " + kStop + "\n\n"), std::string::npos)
        << r.body;
    // The comments and the retry line carry no data, so the answer itself is the same as without
    // the wait.
    EXPECT_EQ(data_lines(r.body), (std::vector<std::string>{kDeltaHallo, kStop}));
}

// A client that leaves while the provider is still silent (a long prompt being read): the
// relay gives up the provider's request at once, and the request is logged as 499.
TEST(Relays, AClientGoneBeforeTheFirstWordStopsTheProvidersRequest) {
    for (const char *engine : {"openai", "anthropic"}) {
        SCOPED_TRACE(engine);
        Relay relay(json{{"answers", engine}});
        // The provider would stay silent for 30 s, longer than the 10 s allowed below, so the
        // connection can't have ended because the answer was finished.
        MockResponse silent = sse_response({"data: [DONE]\n\n"}, 30000);
        // The prefix /v1/ covers the paths of both engines.
        relay.upstream.on("/v1/", silent);
        const std::string token = device_token(relay.backend->base_url(), kDevice);
        // The last argument limits how long the client waits. It is called here directly because
        // Relay::post has no way to set it.
        const HttpResult left = service_post(relay.backend->base_url(), wire::ANSWER_PATH,
                                             {{"question", "Was ist ein Thread?"},
                                              {"language", "en"},
                                              {"mode", "quiz"},
                                              {"length", "short"}},
                                             identity_headers(token, kDevice), 1);
        // A curl error shows that the client really left before the answer was complete; without
        // it the checks below would prove nothing.
        EXPECT_NE(left.curl_code, 0) << left.body;
        EXPECT_TRUE(pump_until(
            [&] {
                const auto seen = relay.upstream.seen();
                return !seen.empty() && seen[0].left_early;
            },
            10000))
            << relay.backend->log().toStdString();
        // The entry is written once the request is over, so it is waited for separately, after the
        // provider's side has ended.
        EXPECT_TRUE(pump_until(
            [&] { return relay.backend->log().contains("POST /api/claude/stream 499"); }, 5000))
            << relay.backend->log().toStdString();
    }
}

TEST(SpeechRelays, PcmPassesThrough) {
    // The length is given because the bytes contain zeros, and a plain C string would stop at the
    // first. Read as little-endian 16-bit samples they are 1, 32767 and -32768, so both extremes
    // must pass unchanged.
    const std::string pcm = std::string("\x01\x00\xff\x7f\x00\x80", 6);
    {
        Relay relay(json{{"tts", "openai"}});
        relay.upstream.on("/v1/audio/speech", plain_response(200, "audio/pcm", pcm));
        const HttpResult r =
            relay.post(wire::SPEECH_PATH, {{"text", "Hallo."}, {"language", "de"}});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, pcm);
        const json body = json::parse(relay.upstream.seen().at(0).body);
        // The format has to be asked for by name, since the relay hands the bytes on as they are.
        EXPECT_EQ(body["response_format"], "pcm");
        EXPECT_EQ(body["input"], "Hallo.");
    }
    {
        Relay relay(json{{"tts", "elevenlabs"}});
        // Only the start of the path is given; the request goes on after it and ends with the
        // output format checked below.
        relay.upstream.on("/v1/text-to-speech/", plain_response(200, "audio/pcm", pcm));
        const HttpResult r =
            relay.post(wire::SPEECH_PATH, {{"text", "Hallo."}, {"language", "de"}});
        EXPECT_EQ(r.body, pcm);
        const auto seen = relay.upstream.seen().at(0);
        // The format is part of the address here, not of the body as with the other provider.
        EXPECT_NE(seen.request_line.find("?output_format=pcm_24000"), std::string::npos);
        EXPECT_NE(seen.headers.find("xi-api-key: " + kKey), std::string::npos);

        relay.upstream.on("/v1/text-to-speech/",
                          plain_response(500, "application/json", R"({"detail":"busy"})"));
        const HttpResult refused =
            relay.post(wire::SPEECH_PATH, {{"text", "x"}, {"language", "en"}});
        // A provider's 500 becomes 502, as in the answer relays.
        EXPECT_EQ(refused.status, 502);
        relay.expect_key_kept(refused);

        // A rate limit keeps its status and the provider's Retry-After.
        relay.upstream.on("/v1/text-to-speech/",
                          refusal_with_retry(429, R"({"detail":{"message":"too many requests"}})"));
        const HttpResult limited =
            relay.post(wire::SPEECH_PATH, {{"text", "x"}, {"language", "en"}});
        // The body's detail has another shape than the answer providers' errors, but the status
        // and the header don't depend on it.
        EXPECT_EQ(limited.status, 429);
        EXPECT_NE(limited.headers.find("Retry-After: 30\r\n"), std::string::npos)
            << limited.headers;
    }
}

TEST(Prompts, EveryModeLengthAndLanguage) {
    const struct {
        // Each marker is a phrase from the prompt's text for that mode, so rewording the prompt
        // means changing it here as well.
        const char *mode, *marker;
    } modes[] = {
        {"interview", "first person"}, {"everyday", "to a friend"}, {"quiz", "did you know"}};
    const struct {
        const char *length;
        // The token limit must leave room for the length the prompt asks for, so the two are
        // listed side by side.
        int tokens;
        const char *marker;
    } lengths[] = {{"short", 300, "two to four sentences"},
                   {"medium", 700, "80 to 150 words"},
                   {"long", 1400, "350 words"}};
    const struct {
        const char *language, *name;
    } languages[] = {{"de", "German"},  {"en", "English"},    {"fr", "French"},
                     {"es", "Spanish"}, {"it", "Italian"},    {"nl", "Dutch"},
                     {"pl", "Polish"},  {"pt", "Portuguese"}, {"tr", "Turkish"}};
    for (const auto &m : modes)
        for (const auto &l : lengths)
            for (const auto &g : languages) {
                // All 3 x 3 x 9 = 81 combinations are built, so a phrase lost in just one of them
                // is noticed.
                const std::string p = system_prompt(m.mode, l.length, g.language);
                EXPECT_NE(p.find(m.marker), std::string::npos) << m.mode;
                EXPECT_NE(p.find(l.marker), std::string::npos) << l.length;
                EXPECT_NE(p.find(std::string("Always answer in ") + g.name +
                                 ", whatever the language of the question"),
                          std::string::npos)
                    << g.language;
                EXPECT_NE(p.find("**bold**"), std::string::npos);
                EXPECT_EQ(max_tokens(l.length), l.tokens);
            }
    // Unknown values fall back to interview, medium and German. Through the service an unknown
    // language doesn't get this far: it is refused with 400, as a later test shows.
    EXPECT_EQ(system_prompt("poem", "huge", "xx"), system_prompt("interview", "medium", "de"));
}

namespace {

// The sentence a prompt asks for key points in a language with.
std::string key_points_sentence(const char *name) {
    // This repeats the prompt's wording exactly, apart from the language's name, and has to be
    // changed together with it.
    return std::string("After the answer, write a line holding only ") + wire::KEY_POINTS_MARKER +
           ", then the answer's key points in " + name + " as a short bullet list";
}

// The languages of one answer: what was spoken, what the answer is asked in, its key points'.
struct LanguageCase {
    // An empty code means that the request doesn't say. The answer then follows the spoken
    // language, and no key points are asked for.
    const char *language, *answer_language, *key_points_language;
    const char *answers_in;    // the English name the prompt answers in
    const char *key_points_in; // null: no key points asked for
};
// With en spoken and only de for the key points, the answer stays English and the points are
// German. With tr, es and pl all three differ, so a mix-up of any two would show.
const LanguageCase kLanguageCases[] = {
    {"de", "", "", "German", nullptr},       {"en", "", "", "English", nullptr},
    {"fr", "", "", "French", nullptr},       {"en", "de", "", "German", nullptr},
    {"de", "en", "de", "English", "German"}, {"en", "", "de", "English", "German"},
    {"tr", "es", "pl", "Spanish", "Polish"}, {"nl", "pt", "it", "Portuguese", "Italian"},
};

void expect_languages(const std::string &system, const LanguageCase &c) {
    EXPECT_NE(system.find(std::string("Always answer in ") + c.answers_in +
                          ", whatever the language of the question"),
              std::string::npos)
        << system;
    // The second search begins one character after the first match, so it finds only a repetition,
    // which would give the engine two orders. If there is no match at all, npos + 1 wraps to 0 and
    // this check passes; the one above has already failed.
    EXPECT_EQ(system.find("Always answer in", system.find("Always answer in") + 1),
              std::string::npos)
        << "one answer language";
    // Without key points the marker itself must be missing, not just the sentence, or an engine
    // might write it into the answer.
    if (c.key_points_in)
        EXPECT_NE(system.find(key_points_sentence(c.key_points_in)), std::string::npos) << system;
    else
        EXPECT_EQ(system.find(wire::KEY_POINTS_MARKER), std::string::npos) << system;
}

} // namespace

// The answer's own language wins over the spoken one, and key points follow in theirs: the
// prompt every engine is built from says so.
TEST(Prompts, TheAnswersLanguageAndItsKeyPoints) {
    for (const LanguageCase &c : kLanguageCases) {
        SCOPED_TRACE(std::string(c.language) + "/" + c.answer_language + "/" +
                     c.key_points_language);
        // The languages are set by name afterwards, so the members between them and the device
        // keep their defaults.
        AnswerRequest r{"Frage?", c.language, "interview", "short", kDevice};
        r.answer_language = c.answer_language;
        r.key_points_language = c.key_points_language;
        expect_languages(answer_prompt(r).system, c);
    }
}

// Each engine gets the languages through the service's one prompt: the scripted one (which
// echoes it), and both providers' requests.
TEST(Relays, TheAnswersLanguagesReachEveryEngine) {
    for (const char *engine : {"scripted", "anthropic", "openai"}) {
        SCOPED_TRACE(engine);
        const std::string name = engine;
        Relay relay(json{{"answers", engine}}, json::object(),
                    json{{"scenarios", {{"default", {{"answer", {{"echo_prompt", true}}}}}}}});
        const char *path = name == "anthropic" ? "/v1/messages" : "/v1/chat/completions";
        if (name != "scripted")
            relay.upstream.on(path, sse_response({name == "anthropic"
                                                      ? event(wire::MESSAGE_STOP_EVENT,
                                                              {{"type", wire::MESSAGE_STOP_EVENT}})
                                                      : std::string("data: [DONE]\n\n")}));
        // The relay is kept for all the cases of an engine, and seen() grows by one request with
        // each.
        std::size_t asked = 0;
        for (const LanguageCase &c : kLanguageCases) {
            SCOPED_TRACE(std::string(c.language) + "/" + c.answer_language + "/" +
                         c.key_points_language);
            json ask = {{"question", "Frage?"},
                        {"language", c.language},
                        {"mode", "interview"},
                        {"length", "short"}};
            // An empty code is left out of the request, so these cases test a member that is
            // absent and not one holding an empty string.
            if (*c.answer_language)
                ask["answer_language"] = c.answer_language;
            if (*c.key_points_language)
                ask["key_points_language"] = c.key_points_language;
            const HttpResult r = relay.post(wire::ANSWER_PATH, ask);
            ASSERT_EQ(r.status, 200) << r.body;
            std::string system;
            if (name == "scripted") {
                std::string text;
                for (const std::string &line : data_lines(r.body)) {
                    // With exceptions turned off, a line that isn't JSON gives a value that is no
                    // object, and the loop passes over it.
                    const json e = json::parse(line, nullptr, false);
                    if (e.is_object() && e.value("type", "") == wire::TEXT_DELTA_EVENT)
                        text += e["delta"].value("text", "");
                }
                // The echoed prompt is itself JSON and may be spread over several deltas, so it is
                // parsed only after all of them are joined.
                system = json::parse(text).at("system").get<std::string>();
            } else {
                const auto seen = relay.upstream.seen();
                // The macro evaluates its arguments once, so the count goes up by exactly one for
                // each case. It also proves that back() belongs to this request and not to the one
                // before.
                ASSERT_EQ(seen.size(), ++asked);
                const json body = json::parse(seen.back().body);
                // The same text is found in a member of its own for Anthropic and in the first
                // message for OpenAI.
                system = name == "anthropic"
                             ? body.at("system").get<std::string>()
                             : body.at("messages")[0].at("content").get<std::string>();
            }
            expect_languages(system, c);
        }
    }
}

// A language no engine knows, where the answer's languages go, is refused with the member.
TEST(Relays, AnUnknownAnswerLanguageIsRefused) {
    Relay relay(json{{"answers", "scripted"}});
    const json ask = {{"question", "q"}, {"language", "de"}, {"mode", "quiz"}, {"length", "short"}};
    // Each member is tried with an unknown code, with a known code in capitals and with a number,
    // so codes are matched exactly and other types are refused rather than converted.
    for (const char *member : {"language", "answer_language", "key_points_language"})
        for (const json &value : {json("xx"), json("EN"), json(3)}) {
            json bad = ask;
            bad[member] = value;
            const HttpResult r = relay.post(wire::ANSWER_PATH, bad);
            EXPECT_EQ(r.status, 400) << member << " " << value.dump() << ": " << r.body;
        }
    // The other direction: all three members take these codes, so the refusals above aren't due to
    // the members themselves.
    for (const char *code : {"fr", "es", "it", "nl", "pl", "pt", "tr"}) {
        json good = ask;
        good["language"] = code;
        good["answer_language"] = code;
        good["key_points_language"] = code;
        EXPECT_EQ(relay.post(wire::ANSWER_PATH, good).status, 200) << code;
    }
}

TEST(Relays, ConfigurationFaultsStopTheStart) {
    // The variable must not be set where the tests run, or these providers would find a key and
    // start.
    const json no_key = {{"key_env", "ZELVORA_TEST_NO_SUCH_VARIABLE"}};
    const struct {
        const char *stt, *answers, *tts;
        json deepgram;
        // Only the beginning of the fault's text. The first case spells out both places a key can
        // come from; the shorter ones leave the rest open.
        const char *message;
    } cases[] = {
        {"deepgram",
         "none",
         "none",
         {{"key_file", ""}},
         "the deepgram provider needs a key (ZELVORA_TEST_NO_SUCH_VARIABLE or "
         "providers.deepgram.key_file)"},
        {"none", "anthropic", "none", json::object(), "the anthropic provider needs a key"},
        {"none", "none", "elevenlabs", json::object(), "the elevenlabs provider needs a key"},
        {"deepgram",
         "none",
         "none",
         {{"base_url", "https://api.deepgram.com"}},
         "providers.deepgram.base_url must start with wss:// or ws://"},
        {"deepgram",
         "none",
         "none",
         {{"base_url", "wss://host:port"}},
         "providers.deepgram.base_url is not a usable address"},
        {"deepgram",
         "none",
         "none",
         {{"keepalive_seconds", 0}},
         "providers.deepgram.keepalive_seconds must be in (0, 60]"},
    };
    QTemporaryDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        Config config;
        config.stt_engine = c.stt;
        config.answer_engine = c.answers;
        config.tts_engine = c.tts;
        // The case's members go over working settings, so each case has a single fault. An empty
        // key_file, for example, takes away the key that provider_key() supplied.
        json deepgram = provider_key(dir, kKey);
        deepgram.update(c.deepgram);
        // Two providers lack a key in every case, yet the deepgram cases expect only deepgram's
        // message: a provider that no engine uses is not checked.
        config.providers = {{"deepgram", deepgram}, {"anthropic", no_key}, {"elevenlabs", no_key}};
        try {
            // The engines are built directly, without a backend, because the fault has to appear
            // before anything is served.
            make_engines(config);
            // Reached only if nothing was thrown; without it a configuration accepted by mistake
            // would pass unnoticed.
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
}
