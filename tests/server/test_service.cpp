// The real service over TLS on loopback: every endpoint's contract, every token rule at the
// door, the limits and the scripted scenarios.

#include "support/backend.h"
#include "support/http.h"
#include "support/service_calls.h"
#include "support/wait.h"
#include "support/ws_client.h"
#include "wire.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace wire = zelvora::wire;

using namespace zelvora::test;
using nlohmann::json;

namespace {

// The device id also picks the scripted scenario: a test that wants the "failing" one names its
// device "failing". No scenario in this file has this id, so requests with it get the default
// scenario.
const std::string kDevice = "d582447d-7eca-884a-1c62-4a323f80d5fe";

// The CA as a std::string for the plain HTTPS and TLS helpers; the WebSocket client takes the
// QString as it is.
std::string ca() {
    return test_pki().ca.toStdString();
}

// Sends a JSON body, so it cannot express malformed input. The token test calls https_post
// directly for that reason.
HttpResult post(Backend &b, const std::string &path, const json &body,
                std::map<std::string, std::string> headers = {}) {
    return service_post(b.base_url(), path, body, std::move(headers));
}

// Each call spends one of the device's tokens for the minute, which matters where a test lowers
// that limit. The default path yields a token that opens answers, speech and the socket; one from
// AUTHORIZE_STT_PATH opens the socket but gets a 401 from the answer and speech endpoints.
std::string token(Backend &b, const std::string &device = kDevice,
                  const std::string &path = wire::AUTHORIZE_PATH) {
    const std::string tok = device_token(b.base_url(), device, path);
    // Only an EXPECT, because an ASSERT cannot be used in a function that returns a value. After a
    // failure the test goes on with an empty token, so later 401s may just be a consequence of
    // this one.
    EXPECT_FALSE(tok.empty()) << device << " got no token from " << path;
    return tok;
}

// A device other than the token's own can be passed on purpose, to build headers whose two halves
// do not belong together.
std::map<std::string, std::string> identity(const std::string &tok,
                                            const std::string &device = kDevice) {
    return identity_headers(tok, device);
}

// Puts the device and the token into the URL's query. The WebSocket client is given them again for
// its headers, so a test can make the two disagree. Mind the argument order: language comes first
// here and last in the helper.
QString socket_url(Backend &b, const std::string &language, const std::string &device,
                   const std::string &tok) {
    return speech_socket_url(b.ws_url(), device, tok, language);
}

// A shallow merge: a key in the patch replaces the whole value in the base. The base is a copy, so
// kAnswer stays intact. A key cannot be removed this way, which is why the "missing question" case
// spells out its body.
json with(json base, const json &patch) {
    base.update(patch);
    return base;
}

// A complete, valid request. Refusal cases change one thing about it, so the status they get can
// be traced to that change.
const json kAnswer = {{"question", "Was ist ein Thread?"},
                      {"language", "de"},
                      {"mode", "interview"},
                      {"length", "short"}};

} // namespace

TEST(Service, TokenEndpoints) {
    // Three tokens are exactly what this test uses for kDevice: one for answers, one for
    // transcription, and one after the refusals. The two token endpoints therefore share one
    // count, and the fourth request must fail.
    Backend b(json{{"limits", {{"tokens_per_device_per_minute", 3}}}});
    const std::string answer = token(b);
    EXPECT_FALSE(answer.empty());
    EXPECT_FALSE(token(b, kDevice, wire::AUTHORIZE_STT_PATH).empty());

    // An empty header_device means the header is not sent at all. Both places must name the
    // device, and they must agree.
    const struct {
        const char *name;
        std::string body;
        std::string header_device;
        long status;
    } refusals[] = {
        {"header and body differ", json{{"deviceId", kDevice}}.dump(), "someone-else", 400},
        {"no header", json{{"deviceId", kDevice}}.dump(), "", 400},
        {"not JSON", "{deviceId", kDevice, 400},
        {"no deviceId", "{}", kDevice, 400},
    };
    for (const auto &c : refusals) {
        std::map<std::string, std::string> h{{"Content-Type", "application/json"}};
        if (!c.header_device.empty())
            h[wire::DEVICE_ID_HEADER] = c.header_device;
        // The body goes out as raw text, since "{deviceId" is not JSON and could not pass through
        // post().
        const HttpResult r =
            https_post(b.base_url().toStdString() + wire::AUTHORIZE_PATH, c.body, h, ca());
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_TRUE(json::parse(r.body).contains("error")) << c.name;
    }

    // The third token of this minute is the last one.
    token(b);
    // The fourth request of the minute for this device. That the third still succeeded just above
    // shows that the four refused requests did not count against the limit.
    const HttpResult limited =
        post(b, wire::AUTHORIZE_PATH, {{"deviceId", kDevice}}, {{wire::DEVICE_ID_HEADER, kDevice}});
    EXPECT_EQ(limited.status, 429);
    EXPECT_FALSE(token(b, "another-device").empty()); // the limit is per device

    // Checked at the end, when the log covers successes, refusals and the rate limit alike.
    EXPECT_FALSE(b.log().contains(QString::fromStdString(answer))) << "a token reached the log";
}

TEST(Service, AnswerStream) {
    // The body limit is low enough for a 4000 character question to pass it, while kAnswer stays
    // far below. The "broken" scenario sends one text and then breaks the stream off.
    Backend b(json{
        {"limits", {{"max_body_bytes", 2048}}},
        {"scenarios",
         {{"failing", {{"answer", {{"status", 500}, {"body", "upstream failed"}}}}},
          {"broken",
           {{"answer", {{"events", json::array({{{"text", "Hallo"}}, {{"break", true}}})}}}}}}}});
    const std::string tok = token(b);

    const HttpResult ok = post(b, wire::ANSWER_PATH, kAnswer, identity(tok));
    // The transfer result is checked apart from the status: a stream that breaks off has already
    // sent its status line, so only curl's code can tell a complete answer from a cut one.
    EXPECT_EQ(ok.curl_code, 0) << ok.curl_error;
    EXPECT_EQ(ok.status, 200);
    // The match stops after the first word, so it pins the shape of the event but not how the
    // scripted text is divided into deltas.
    EXPECT_NE(ok.body.find("data: {\"delta\":{\"text\":\"Scripted\""), std::string::npos)
        << ok.body;
    // The closing event tells the client that the answer is finished, as opposed to the connection
    // merely ending.
    EXPECT_NE(ok.body.find("data: {\"type\":\"message_stop\"}"), std::string::npos);

    // A token that is valid for this very device but was issued for transcription, so the 401
    // below comes from its purpose and not from its owner.
    const std::string stt = token(b, kDevice, wire::AUTHORIZE_STT_PATH);
    // The first three cases have a valid body and a wrong identity, the last three a valid
    // identity and a wrong body. Each row therefore has a single reason to be refused.
    const struct {
        const char *name;
        json body;
        std::map<std::string, std::string> headers;
        long status;
    } refusals[] = {
        {"no token", kAnswer, {{wire::DEVICE_ID_HEADER, kDevice}}, 401},
        {"transcription token", kAnswer, identity(stt), 401},
        {"another device's token", kAnswer, identity(tok, "another-device"), 401},
        {"unknown mode", with(kAnswer, {{"mode", "poem"}}), identity(tok), 400},
        {"missing question", json{{"language", "de"}, {"mode", "quiz"}, {"length", "long"}},
         identity(tok), 400},
        {"body over the limit", with(kAnswer, {{"question", std::string(4000, 'x')}}),
         identity(tok), 413},
    };
    for (const auto &c : refusals) {
        const HttpResult r = post(b, wire::ANSWER_PATH, c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    }

    const std::string failing_tok = token(b, "failing");
    // The engine fails before its first event, so the service can still choose the HTTP status and
    // put the engine's text into the JSON error.
    const HttpResult failing =
        post(b, wire::ANSWER_PATH, kAnswer, identity(failing_tok, "failing"));
    EXPECT_EQ(failing.status, 500);
    EXPECT_EQ(json::parse(failing.body).value("error", ""), "upstream failed");

    const std::string broken_tok = token(b, "broken");
    // Here the failure comes after "Hallo" has been sent. The status can no longer change, so the
    // service has to break the transfer itself; the text that came before it still arrives.
    const HttpResult broken = post(b, wire::ANSWER_PATH, kAnswer, identity(broken_tok, "broken"));
    EXPECT_NE(broken.curl_code, 0) << "a broken stream must not look complete";
    EXPECT_NE(broken.body.find("Hallo"), std::string::npos);
}

// The text of an answer stream's deltas, joined.
std::string answer_text(const std::string &sse) {
    std::string text;
    std::size_t at = 0;
    // Goes from one "data: " to the next. The search resumes at the line end, so the same text
    // inside an event's JSON is not taken for a new event.
    while ((at = sse.find("data: ", at)) != std::string::npos) {
        const std::size_t end = sse.find('\n', at);
        // The 6 is the length of "data: ". For "data: {}\n" at position 0 the line end is at 8,
        // which leaves 2 characters of JSON. With exceptions off, a bad line yields a discarded
        // value that is not an object and is skipped. Without a final line break, end is npos:
        // substr takes the rest and the next search ends the loop.
        const json event = json::parse(sse.substr(at + 6, end - at - 6), nullptr, false);
        if (event.is_object() && event.value("type", "") == wire::TEXT_DELTA_EVENT)
            text += event["delta"].value("text", "");
        at = end;
    }
    return text;
}

// An answer's context: the earlier turns are kept newest first within the history budget, the
// background and the screen text within their limits, and old clients that send none of it
// are answered as before.
TEST(Service, AnAnswersContextIsKeptWithinItsLimits) {
    // With echo_prompt the scripted engine answers with the prompt it was given, as JSON. The test
    // can so inspect what would reach a model, not just what the client sent.
    Backend b(
        json{{"limits",
              {{"max_history_chars", 50}, {"max_background_chars", 30}, {"max_screen_chars", 40}}},
             {"scenarios", {{"default", {{"answer", {{"echo_prompt", true}}}}}}}});
    const std::string tok = token(b);
    // Joins the echoed deltas and parses them. A malformed echo gives a discarded value instead of
    // an exception, so callers check the type or the fields they need.
    const auto prompt_of = [&](const json &body) {
        const HttpResult r = post(b, wire::ANSWER_PATH, body, identity(tok));
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(answer_text(r.body), nullptr, false);
    };

    const json plain = prompt_of(kAnswer);
    ASSERT_TRUE(plain.is_object());
    // Without context the question is the whole conversation, with no wrapping text and no empty
    // turns around it.
    EXPECT_EQ(plain["messages"],
              json::parse(R"([{"role":"user","content":"Was ist ein Thread?"}])"));
    // The heading for the background must be missing too, not just left with nothing under it.
    EXPECT_EQ(plain["system"].get<std::string>().find("About the user"), std::string::npos);

    // Three turns of 20 characters: the two newest fit the budget of 50; a failed turn (no
    // answer) is left out.
    // The newest answer broke off: the model is told.
    const json turns = {{{"question", "Erste Frage"}, {"answer", "Antwort 1"}},
                        {{"question", "Zweite Frage"}, {"answer", "Antwort2"}},
                        {{"question", "Gescheitert"}, {"answer", ""}},
                        {{"question", "Dritte Frage"}, {"answer", "Antwort3"}, {"cut", true}}};
    const json with_context = prompt_of(with(kAnswer, {{"history", turns},
                                                       {"background", "Entwicklerin, Berlin"},
                                                       {"screen", "Aufgabe 3: Was ist 2+2?"}}));
    const json &m = with_context["messages"];
    // Two kept turns make a question and an answer message each, and the current request adds one:
    // 2 * 2 + 1 = 5. A third turn would bring the history to 60 characters, over the budget of 50.
    ASSERT_EQ(m.size(), 5u) << m.dump();
    // Turns are chosen from the newest backwards but sent in the order they were spoken, so the
    // older of the two kept turns comes first.
    EXPECT_EQ(m[0]["content"], "Zweite Frage");
    EXPECT_EQ(m[1], json({{"role", "assistant"}, {"content", "Antwort2"}}));
    EXPECT_EQ(m[2]["content"], "Dritte Frage");
    // The service appends the note to the answer text. It does not count as history: the log line
    // checked below still gives 40 bytes for the two turns.
    EXPECT_EQ(m[3], json({{"role", "assistant"},
                          {"content", "Antwort3\n[This answer broke off here, unfinished.]"}}));
    // The screen text and the question travel together in the final user message, so both belong
    // to the current request and not to an earlier turn.
    const std::string last = m[4]["content"];
    EXPECT_NE(last.find("Aufgabe 3: Was ist 2+2?"), std::string::npos) << last;
    EXPECT_NE(last.find("Was ist ein Thread?"), std::string::npos) << last;
    // The background goes into the system prompt, apart from the conversation.
    EXPECT_NE(with_context["system"].get<std::string>().find("Entwicklerin, Berlin"),
              std::string::npos);

    // The screen alone asks.
    const json screen_only = prompt_of(with(kAnswer, {{"question", ""}, {"screen", "2+2=?"}}));
    // An empty question is allowed when there is screen text; the service then supplies an
    // instruction of its own. With no history the request is message 0.
    EXPECT_NE(screen_only["messages"][0]["content"].get<std::string>().find(
                  "Answer what the screen asks"),
              std::string::npos);

    // The length cases are one past their limit: 31 against 30 and 41 against 40. Strings with a
    // NUL are built with an explicit length, since the constructor would otherwise stop at the NUL
    // and the case would test nothing. The turn of 4 + 60 characters exceeds the budget of 50 and
    // would be dropped, yet its NUL still refuses the request, so the check must come before the
    // trimming.
    const struct {
        const char *name;
        json patch;
        long status;
        std::string reason;
    } refusals[] = {
        {"background past its limit",
         {{"background", std::string(31, 'b')}},
         413,
         "background longer than 30 characters"},
        {"screen past its limit",
         {{"screen", std::string(41, 's')}},
         413,
         "screen text longer than 40 characters"},
        {"history not a list",
         {{"history", "Frage"}},
         400,
         "history must be a list of question and answer texts"},
        {"a turn without its answer",
         {{"history", {{{"question", "Frage"}}}}},
         400,
         "history must be a list of question and answer texts"},
        {"a turn's cut not true or false",
         {{"history", {{{"question", "Frage"}, {"answer", "Teil"}, {"cut", "ja"}}}}},
         400,
         "history must be a list of question and answer texts"},
        {"background not a text", {{"background", 12}}, 400, "background and screen must be texts"},
        {"neither question nor screen", {{"question", ""}}, 400, "question is empty"},
        // A NUL would end an engine's C string there: refused, never cut.
        {"a NUL in the question",
         {{"question", std::string("Was ist\0 ein Thread?", 20)}},
         400,
         "question holds a NUL character (\\u0000)"},
        {"a NUL in the background",
         {{"background", std::string("Berlin\0", 7)}},
         400,
         "background holds a NUL character (\\u0000)"},
        {"a NUL in the screen",
         {{"screen", std::string("2+2\0", 4)}},
         400,
         "screen text holds a NUL character (\\u0000)"},
        {"a NUL in a turn the budget leaves out",
         {{"history",
           {{{"question", std::string("Alt\0", 4)}, {"answer", std::string(60, 'a')}},
            {{"question", "Neu"}, {"answer", "Ja"}}}}},
         400,
         "history holds a NUL character (\\u0000)"},
        {"a NUL in a turn's answer",
         {{"history", {{{"question", "Frage"}, {"answer", std::string("Ant\0wort", 8)}}}}},
         400,
         "history holds a NUL character (\\u0000)"},
    };
    for (const auto &c : refusals) {
        const HttpResult r = post(b, wire::ANSWER_PATH, with(kAnswer, c.patch), identity(tok));
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        // The full reason is compared, since several cases share a status and only the text shows
        // which rule refused them.
        EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), c.reason) << c.name;
    }
    // Sizes reach the log, the words never.
    EXPECT_TRUE(b.log().contains("answer context: 2 earlier turns (40 bytes), background 20 "
                                 "bytes, screen 23 bytes"))
        << b.log().toStdString();
    // One probe each from the background, the screen text and a history turn that was kept and
    // sent to the engine.
    for (const char *words : {"Entwicklerin", "Aufgabe 3", "Dritte Frage"})
        EXPECT_FALSE(b.log().contains(words)) << words;
}

// Without an answer engine the refusal names the local model that is missing, where it goes,
// and the other way in the window's words; a service without a local model says only that.
TEST(Service, NoAnswerEngineAnswers503) {
    // A configuration and the exact error a client sees with it. In the second case the service
    // splits the configured path, so "/nowhere/models/answers.gguf" appears as the file name and
    // the folder it belongs in.
    struct Case {
        json config;
        std::string error;
    } cases[] = {
        {json{{"engines", {{"answers", "none"}}}}, "no answer engine is configured"},
        {json{{"engines", {{"answers", "auto"}}},
              {"llama_model_file", "/nowhere/models/answers.gguf"}},
         "Keine Antworten: answers.gguf fehlt in /nowhere/models; oder einen Anthropic- oder "
         "OpenAI-Schlüssel in Einstellungen eintragen"},
    };
    for (const Case &c : cases) {
        Backend b(c.config);
        // The token is still granted. A missing engine shows only when an answer is asked for, so
        // the 503 is not mistaken for a sign-in failure.
        const HttpResult r = post(b, wire::ANSWER_PATH, kAnswer, identity(token(b)));
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(json::parse(r.body).value("error", ""), c.error);
    }
}

TEST(Service, Speech) {
    Backend b(
        json{{"scenarios", {{"refusing", {{"tts", {{"status", 502}, {"body", "no voice"}}}}}}}});
    const std::string tok = token(b);
    const HttpResult ok =
        post(b, wire::SPEECH_PATH, {{"text", "Hallo."}, {"language", "de"}}, identity(tok));
    EXPECT_EQ(ok.status, 200);
    // "Hallo." has 6 characters, so the body is 6 * 240 * 2 = 2880 bytes. An exact size also shows
    // that nothing but samples is in the body.
    EXPECT_EQ(ok.body.size(), 6u * 240 * 2); // scripted: 240 samples of 2 bytes per character
    // The language is required and not guessed: the body lacks only that.
    EXPECT_EQ(post(b, wire::SPEECH_PATH, {{"text", "x"}}, identity(tok)).status, 400);
    // The length of 7 is explicit, 3 + 1 + 3, so that the NUL and the text after it are really
    // sent.
    const HttpResult nul =
        post(b, wire::SPEECH_PATH, {{"text", std::string("Hal\0lo.", 7)}, {"language", "de"}},
             identity(tok));
    EXPECT_EQ(nul.status, 400) << "a NUL would end the synthesiser's text there";
    EXPECT_EQ(json::parse(nul.body, nullptr, false).value("error", ""),
              "text holds a NUL character (\\u0000)");
    // The device is right and the body is valid; the token was issued for transcription, which
    // does not open speech output.
    EXPECT_EQ(post(b, wire::SPEECH_PATH, {{"text", "x"}, {"language", "de"}},
                   identity(token(b, kDevice, wire::AUTHORIZE_STT_PATH)))
                  .status,
              401);
    // The engine's own status is passed on to the client.
    EXPECT_EQ(post(b, wire::SPEECH_PATH, {{"text", "x"}, {"language", "de"}},
                   identity(token(b, "refusing"), "refusing"))
                  .status,
              502);
    // Sent with a valid token, so the 404 is about the path alone.
    EXPECT_EQ(post(b, "/api/nothing", json::object(), identity(tok)).status, 404);
}

TEST(Service, SpeechToTextSocket) {
    // A step's after_bytes counts the audio since the session began, not since the step before. In
    // "scripted", the first block of 3200 bytes releases "hello" and the second, at 6400, releases
    // the two steps that share that mark. on_close_stream is what the engine still says once the
    // client has asked to finish.
    Backend b(
        json{{"scenarios",
              {{"scripted",
                {{"stt",
                  {{"steps", json::array({{{"after_bytes", 3200}, {"partial", "hello"}},
                                          {{"after_bytes", 6400}, {"raw", "not json"}},
                                          {{"after_bytes", 6400}, {"final", "hello world"}}})},
                   {"on_close_stream",
                    json::array({{{"delay_ms", 100}}, {{"final", "last words"}}})}}}}},
               {"refused", {{"stt", {{"refuse", {{"status", 401}, {"reason", "no"}}}}}}},
               {"closing",
                {{"stt",
                  {{"steps",
                    json::array(
                        {{{"after_bytes", 1}, {"close", 1011}, {"reason", "upstream idle"}}})}}}}},
               {"throwing",
                {{"stt", {{"steps", json::array({{{"after_bytes", 1}, {"bogus", true}}})}}}}}}}});
    const QByteArray block(3200, '\0');

    // The default scenario echoes each block and flushes one final result.
    {
        const std::string tok = token(b, kDevice, wire::AUTHORIZE_STT_PATH);
        WsClient ws(test_pki().ca);
        ASSERT_TRUE(ws.open(socket_url(b, "de", kDevice, tok), QString::fromStdString(kDevice),
                            QString::fromStdString(tok)))
            << ws.error.toStdString();
        for (int i = 0; i < 3; ++i)
            ws.send_binary(block);
        ASSERT_TRUE(ws.wait_messages(3));
        // The limit is kept in its own field and is not among ws.messages, so messages[0] below is
        // the first transcript.
        EXPECT_EQ(ws.session_limit, 600) << "the service says its limit first";
        const json first = json::parse(ws.messages[0].toStdString());
        EXPECT_EQ(first["channel"]["alternatives"][0]["transcript"], "block 1");
        // Results that arrive while audio flows are provisional; the flushed one at the end is
        // marked final.
        EXPECT_EQ(first["is_final"], false);
        // The client's orderly ending. The service must first deliver what the engine still holds
        // and only then close with 1000, so the final is the last message.
        ws.send_text(R"({"type": "CloseStream"})");
        ASSERT_TRUE(ws.wait_closed());
        EXPECT_EQ(ws.close_code, 1000);
        const json last = json::parse(ws.messages.last().toStdString());
        EXPECT_EQ(last["channel"]["alternatives"][0]["transcript"], "scripted transcript");
        EXPECT_EQ(last["is_final"], true);
    }
    // A scripted scenario: results after bytes, a malformed message, a delayed flush.
    {
        const std::string tok = token(b, "scripted");
        WsClient ws(test_pki().ca);
        ASSERT_TRUE(
            ws.open(socket_url(b, "en", "scripted", tok), "scripted", QString::fromStdString(tok)));
        ws.send_binary(block);
        ws.send_binary(block);
        // Two blocks give three messages, because two steps wait for the same 6400 bytes.
        ASSERT_TRUE(ws.wait_messages(3));
        // A raw step is sent word for word, so clients can be tried against a message that is not
        // JSON.
        EXPECT_EQ(ws.messages[1], "not json");
        ws.send_text(R"({"type": "CloseStream"})");
        ASSERT_TRUE(ws.wait_closed());
        EXPECT_EQ(ws.close_code, 1000);
        // The flush is delayed by 100 ms. A service that closed as soon as it was asked would lose
        // these words.
        EXPECT_NE(ws.messages.last().indexOf("last words"), -1);
    }
    // A server close mid-stream carries its code.
    {
        const std::string tok = token(b, "closing");
        WsClient ws(test_pki().ca);
        ASSERT_TRUE(
            ws.open(socket_url(b, "de", "closing", tok), "closing", QString::fromStdString(tok)));
        ws.send_binary(block);
        ASSERT_TRUE(ws.wait_closed());
        // The code written in the scenario reaches the client unchanged; one block is well over
        // the single byte that triggers it.
        EXPECT_EQ(ws.close_code, 1011);
    }
    // An engine that throws ends the socket at once with the reason, not at the idle limit.
    {
        const std::string tok = token(b, "throwing");
        WsClient ws(test_pki().ca);
        ASSERT_TRUE(
            ws.open(socket_url(b, "de", "throwing", tok), "throwing", QString::fromStdString(tok)));
        ws.send_binary(block);
        ASSERT_TRUE(ws.wait_closed(5000));
        EXPECT_EQ(ws.close_code, 1011);
        // The client is told only that the engine failed. The cause, here an unknown step, goes to
        // the log.
        EXPECT_EQ(ws.close_reason, "speech-to-text engine failed");
        EXPECT_TRUE(b.log().contains("speech-to-text engine failed: unknown speech-to-text step"));
    }
    // Refused handshakes.
    const std::string tok = token(b);
    // These fail before the upgrade, so open() returns false and there is no close code to check.
    // The forged token is altered in the query and the header alike, so the two agree and the
    // token itself is what is wrong.
    const struct {
        const char *name;
        QString url;
        QString device, token;
    } refused[] = {
        {"no token", socket_url(b, "de", kDevice, ""), QString::fromStdString(kDevice), ""},
        {"forged token", socket_url(b, "de", kDevice, tok + "0"), QString::fromStdString(kDevice),
         QString::fromStdString(tok + "0")},
        {"query and header differ", socket_url(b, "de", "another", tok),
         QString::fromStdString(kDevice), QString::fromStdString(tok)},
        {"scenario refuses", socket_url(b, "de", "refused", token(b, "refused")), "refused", ""},
    };
    for (const auto &c : refused) {
        WsClient ws(test_pki().ca);
        EXPECT_FALSE(ws.open(c.url, c.device, c.token)) << c.name;
    }
    EXPECT_TRUE(b.log().contains("socket /ws/deepgram refused: 401"));

    // Past the token, a refusal is a socket closed at once with the reason, for the window.
    {
        WsClient ws(test_pki().ca);
        // The result of open() is not checked, as the outcome that counts is the close. The token
        // is valid, so the unsupported language is reported with code 1008 and a readable reason.
        ws.open(socket_url(b, "xx", kDevice, tok), QString::fromStdString(kDevice),
                QString::fromStdString(tok));
        ASSERT_TRUE(ws.wait_closed());
        EXPECT_EQ(ws.close_code, 1008);
        EXPECT_EQ(ws.close_reason, "language must be one of de, en, fr, es, it, nl, pl, pt, tr");
    }
    EXPECT_FALSE(b.log().contains(QString::fromStdString(tok))) << "a token reached the log";
}

TEST(Service, SocketLimits) {
    // Idle ends at 1 s and the session at 2 s, so a silent client meets the idle limit first and
    // one that keeps sending meets the length limit. With one session allowed, each block below
    // must be done with its socket before the next block opens one.
    Backend b(json{{"limits",
                    {{"max_ws_message_bytes", 4000},
                     {"stt_idle_seconds", 1},
                     {"stt_max_session_seconds", 2},
                     {"max_concurrent_sessions", 1}}}});
    const std::string tok = token(b);
    auto open = [&](WsClient &ws) {
        return ws.open(socket_url(b, "de", kDevice, tok), QString::fromStdString(kDevice),
                       QString::fromStdString(tok));
    };
    {
        WsClient ws(test_pki().ca);
        ASSERT_TRUE(open(ws));
        WsClient second(test_pki().ca);
        // The handshake may succeed; the refusal comes as a close with a reason, which is why only
        // the close is checked. The first socket must stay open meanwhile, as it holds the only
        // place.
        open(second);
        ASSERT_TRUE(second.wait_closed()) << "one session at a time";
        EXPECT_EQ(second.close_code, 1011);
        EXPECT_EQ(second.close_reason, "too many sessions in progress");
        for (int i = 0; i < 50; ++i) // one log line for them, not fifty
            ws.send_text(R"({"type": "Junk"})");
        // 5000 bytes against a limit of 4000. The size is judged for the single message, not for
        // the session's total.
        ws.send_binary(QByteArray(5000, '\0'));
        ASSERT_TRUE(ws.wait_closed());
        EXPECT_EQ(ws.close_code, 1009);
        // The log says why, as the client was told.
        EXPECT_TRUE(pump_until([&] { return b.log().contains("socket /ws/deepgram closed"); }))
            << b.log().toStdString();
        EXPECT_TRUE(b.log().contains("socket /ws/deepgram: message over the limit"))
            << b.log().toStdString();
        EXPECT_TRUE(b.log().contains("socket /ws/deepgram closed (1009)")) << b.log().toStdString();
        // The first unknown message is logged in the singular and the total in one plural line.
        // "messages ignored" does not match the singular text, so the count stays at 1.
        EXPECT_EQ(b.log().count("unknown text message ignored"), 1) << b.log().toStdString();
        EXPECT_TRUE(b.log().contains("socket /ws/deepgram: 50 unknown text messages ignored"))
            << b.log().toStdString();
    }
    {
        WsClient ws(test_pki().ca);
        ASSERT_TRUE(open(ws));
        ASSERT_TRUE(ws.wait_closed(5000)); // silence: the idle limit ends it
        // 1011 and not 1008 shows that the idle limit ended the session, not the length limit a
        // second later.
        EXPECT_EQ(ws.close_code, 1011);
    }
    {
        WsClient ws(test_pki().ca);
        ASSERT_TRUE(open(ws));
        QElapsedTimer t;
        t.start();
        // Each round sends a block and then waits at most 200 ms, well inside the idle second. The
        // 6 s bound ends the loop should the service never close.
        while (!ws.closed && t.elapsed() < 6000) { // audio keeps flowing: the length limit
            ws.send_binary(QByteArray(3200, '\0'));
            ws.wait_messages(ws.messages.size() + 1, 200);
        }
        EXPECT_TRUE(ws.closed);
        EXPECT_EQ(ws.close_code, 1008);
    }
}

// At the length limit the utterance in progress is not lost: the engine's session is finished
// and what it heard arrives as a final before the close, whether the client is still sending,
// has paused, or the engine is busy over a block when the limit comes.
TEST(Service, TheLengthLimitFinishesTheUtteranceInProgress) {
    // The engine says nothing while audio arrives. The text can appear only if the service
    // finishes the engine's session at the limit, just as CloseStream would.
    const json heard = {{"on_close_stream", json::array({{{"final", "all that was said"}}})}};
    json busy = heard;
    // The step starts at 16000 bytes, the fifth block, about 0.5 s in, and works for 2.5 s. The
    // session limit of 2 s thus falls while the engine is busy.
    busy["steps"] = json::array({{{"after_bytes", 3200 * 5}, {"delay_ms", 2500}}});
    Backend b(json{{"limits", {{"stt_max_session_seconds", 2}}},
                   {"scenarios",
                    {{"streaming", {{"stt", heard}}},
                     {"paused", {{"stt", heard}}},
                     {"busy", {{"stt", busy}}}}}});
    const QByteArray block(3200, '\0');
    // The device name selects the scenario. 60 blocks would last 6 s, far past the limit; 5 blocks
    // stop after about 0.5 s, so the limit falls into a pause.
    struct Case {
        std::string device;
        int blocks; // sent 100 ms apart, then silence until the close
    };
    for (const Case &c : {Case{"streaming", 60}, Case{"paused", 5}, Case{"busy", 60}}) {
        SCOPED_TRACE(c.device);
        const std::string tok = token(b, c.device, wire::AUTHORIZE_STT_PATH);
        WsClient ws(test_pki().ca);
        ASSERT_TRUE(ws.open(socket_url(b, "en", c.device, tok), QString::fromStdString(c.device),
                            QString::fromStdString(tok)))
            << ws.error.toStdString();
        for (int i = 0; i < c.blocks && !ws.closed; ++i) {
            ws.send_binary(block);
            // Serves as the 100 ms pause between blocks and also notices a close, which then ends
            // the loop.
            ws.wait_closed(100);
        }
        // Generous, because the busy engine has to finish its block before its session can be
        // ended.
        ASSERT_TRUE(ws.wait_closed(10000));
        EXPECT_EQ(ws.close_code, 1008);
        EXPECT_EQ(ws.close_reason, "session length limit reached");
        ASSERT_FALSE(ws.messages.isEmpty());
        const json last = json::parse(ws.messages.last().toStdString());
        // The last message is checked, since the final must arrive before the close and nothing
        // may follow it.
        EXPECT_EQ(last["channel"]["alternatives"][0]["transcript"], "all that was said")
            << ws.messages.join("\n").toStdString();
        EXPECT_EQ(last["is_final"], true);
    }
}

// An engine that works for 3 s over a block keeps the socket from reading meanwhile. A client
// that goes on sending is not idle, however long the engine takes: its frames count from when
// they came, not from when the session got to them. One that went quiet is still ended.
TEST(Service, TheIdleLimitCountsFramesFromTheirArrivalNotFromTheirReading) {
    // The first block starts the 3 s of work. The partial waits for the same byte count, so it is
    // due as soon as the work ends.
    const json slow = {{"stt",
                        {{"steps", json::array({{{"after_bytes", 3200}, {"delay_ms", 3000}},
                                                {{"after_bytes", 3200}, {"partial", "heard"}}})},
                         {"on_close_stream", json::array({{{"final", "all of it"}}})}}}};
    // The same script under two names, because the device name selects the scenario. The engine
    // takes three times the idle limit, so the limit passes while it works.
    Backend b(json{{"limits", {{"stt_idle_seconds", 1}}},
                   {"scenarios", {{"sending", slow}, {"quiet", slow}}}});
    const QByteArray block(3200, '\0');
    // A close_code of 1000 also marks the client that ends its session itself; the other one just
    // falls silent.
    struct Case {
        std::string device;
        int blocks; // sent 100 ms apart
        int close_code;
    };
    // 40 blocks last about 4 s and so outlast the engine's 3 s. Two blocks are over after about
    // 0.2 s, which leaves silence well beyond the idle second.
    for (const Case &c : {Case{"sending", 40, 1000}, Case{"quiet", 2, 1011}}) {
        SCOPED_TRACE(c.device);
        const std::string tok = token(b, c.device, wire::AUTHORIZE_STT_PATH);
        WsClient ws(test_pki().ca);
        ASSERT_TRUE(ws.open(socket_url(b, "de", c.device, tok), QString::fromStdString(c.device),
                            QString::fromStdString(tok)))
            << ws.error.toStdString();
        for (int i = 0; i < c.blocks && !ws.closed; ++i) {
            ws.send_binary(block);
            ws.wait_closed(100);
        }
        if (!ws.closed && c.close_code == 1000)
            ws.send_text(R"({"type": "CloseStream"})");
        ASSERT_TRUE(ws.wait_closed(10000));
        EXPECT_EQ(ws.close_code, c.close_code) << ws.close_reason.toStdString();
        // Only the client that finished in order is owed the flushed final.
        if (c.close_code == 1000) {
            EXPECT_NE(ws.messages.last().indexOf("all of it"), -1)
                << ws.messages.join("\n").toStdString();
        }
    }
}

TEST(Service, EndsGracefullyOnSigterm) {
    Backend b;
    // An exit code of 0 together with the log line shows that the service went through its own
    // shutdown; a process simply killed by the signal would give neither.
    EXPECT_EQ(b.stop(), 0) << b.log().toStdString();
    EXPECT_TRUE(b.log().contains("shutting down"));
}

// The token secret is written whole or not at all. A disk too full for it (a file-size limit
// stands in for one) stops the start with the reason and leaves nothing behind, so the next
// start, with room again, creates it; an empty or short file (left by a failed write) is
// replaced, and the log says so.
TEST(Service, TheTokenSecretIsWrittenWholeOrNotAtAll) {
    QTemporaryDir dir;
    const QString secret = dir.filePath("token-secret");
    const json config = {{"token_secret_file", secret.toStdString()}};
    // Hidden files are listed too, so a temporary file left beside the secret would be noticed.
    auto files = [&] { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden); };
    // 64 hex digits and a line break, 65 bytes in all.
    const QRegularExpression whole("^[0-9a-f]{64}\n$");
    // At 0 not one byte can be written. At 10 a write gets partly through, which is the case that
    // could leave a short file behind.
    for (const long limit : {0L, 10L}) {
        SCOPED_TRACE(limit);
        const FailedStart full = start_expecting_failure(config, limit);
        // The service must give up before it listens, so that no client ever gets a token from a
        // service without a stored secret.
        EXPECT_FALSE(full.listened);
        EXPECT_NE(full.exit_code, 0);
        EXPECT_TRUE(full.log.contains("token-secret: cannot be written (File too large)"))
            << full.log.toStdString();
        EXPECT_TRUE(files().isEmpty()) << files().join(" ").toStdString();
        {
            // The same folder and configuration as the failed start. Getting a token shows that
            // the new secret is in use, and the block ends the service before the file is read.
            Backend b(config); // room again: it starts
            EXPECT_FALSE(token(b).empty());
        }
        QFile f(secret);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_TRUE(whole.match(QString::fromLatin1(f.readAll())).hasMatch());
        // Qt reports the owner's rights and the current user's rights as separate flags, so 0600
        // shows up as four of them.
        EXPECT_EQ(f.permissions(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser |
                                       QFile::WriteUser); // 0600
        f.close();
        // The next limit needs a folder without a secret. With a whole one in place the service
        // would have nothing to write and the start would not fail.
        QFile::remove(secret);
    }
    for (const QByteArray &left : {QByteArray(), QByteArray("0123456789")}) {
        SCOPED_TRACE(left.toStdString());
        {
            // The inner block closes the file, and so flushes it, before the service starts and
            // reads it.
            QFile f(secret);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(left);
        }
        {
            Backend b(config);
            EXPECT_FALSE(token(b).empty());
            // The count in the message is the length of what was left behind: 0 for the empty
            // file, 10 for the digits.
            EXPECT_TRUE(b.log().contains(QStringLiteral("token-secret: the token secret file "
                                                        "holds %1 characters, too few to be a "
                                                        "secret; a new one replaces it")
                                             .arg(left.size())))
                << b.log().toStdString();
        }
        QFile f(secret);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_TRUE(whole.match(QString::fromLatin1(f.readAll())).hasMatch());
        // The replacement must leave just the one file, with no backup or temporary copy of the
        // old one.
        EXPECT_EQ(files(), QStringList{"token-secret"});
    }
}

// The handshake, then (once the service has answered it) `frames`; all the service sent
// until it closed the connection or 20 s passed.
std::string socket_exchange(int port, const std::string &handshake, const std::string &frames) {
    QSslSocket socket;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Trusts the test CA, without which the certificate check would fail the TLS handshake.
    tls.setCaCertificates(QSslCertificate::fromPath(test_pki().ca));
    socket.setSslConfiguration(tls);
    socket.connectToHostEncrypted(QStringLiteral("localhost"), static_cast<quint16>(port));
    // An empty reply makes the caller's check for the 101 status fail, so a failed connection is
    // not mistaken for a silent service.
    if (!socket.waitForEncrypted(10000))
        return {};
    socket.write(handshake.data(), static_cast<qint64>(handshake.size()));
    std::string reply;
    QElapsedTimer timer;
    timer.start();
    bool sent = false;
    // The blocking wait also drives the socket, so pending writes go out and a close by the
    // service is noticed. It is kept to 100 ms so that the loop looks at the clock again.
    while (timer.elapsed() < 20000 && socket.state() == QAbstractSocket::ConnectedState) {
        if (socket.waitForReadyRead(100))
            reply += socket.readAll().toStdString();
        // The blank line ends the HTTP response. The frames are held back until then, and the flag
        // keeps them from being sent again with later reads.
        if (!sent && reply.find("\r\n\r\n") != std::string::npos) {
            socket.write(frames.data(), static_cast<qint64>(frames.size()));
            sent = true;
        }
    }
    // Bytes that came in together with the close may still be buffered, and the close frame can be
    // among them.
    return reply + socket.readAll().toStdString();
}

// A frame whose header declares more than the message limit fails at its header, however
// little of its body has come: the close frame (1009) follows at once and the connection
// closes, and the log says why. A protocol violation is logged with its cause.
TEST(Service, SocketFramesAreCheckedAtTheirHeader) {
    Backend b(json{{"limits", {{"max_ws_message_bytes", 4000}}}});
    const std::string tok = token(b);
    // Reuses the query that the other socket tests use, so the handshake is a valid one and only
    // the frames after it are at fault.
    const QUrl url(socket_url(b, "en", kDevice, tok));
    const std::string handshake =
        "GET " + url.path().toStdString() + "?" + url.query(QUrl::FullyEncoded).toStdString() +
        " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
        std::string(wire::DEVICE_ID_HEADER) + ": " + kDevice + "\r\n" + wire::TOKEN_HEADER + ": " +
        tok + "\r\n\r\n";
    // A masked binary frame with a 64-bit length, its mask and a few bytes of its body.
    auto frame = [](std::uint64_t length) {
        // 0x82 is a final binary frame. 0xff is the mask bit plus 127, which says that a 64-bit
        // length follows.
        std::string f = {'\x82', '\xff'};
        // The length goes out highest byte first: 1 << 30 becomes 00 00 00 00 40 00 00 00.
        for (int shift = 56; shift >= 0; shift -= 8)
            f += static_cast<char>((length >> shift) & 0xff);
        // Four mask bytes and 16 bytes of body, far fewer than the header declares, so the rest
        // never comes.
        return f + std::string("\x01\x02\x03\x04", 4) + std::string(16, 'x');
    };
    // A close frame is 0x88, the length 2 and the code with its high byte first: 03 f1 is 1009 and
    // 03 ea is 1002. The top bit of a 64-bit length must be zero by the protocol, but such a frame
    // is expected to be refused as too large. The last log text stops at the bracket, so the
    // wording of the cause is left open.
    const struct {
        const char *what;
        std::string bytes;
        std::string close; // the close frame the service sends
        const char *log;
    } cases[] = {
        {"1 GiB declared", frame(std::uint64_t{1} << 30), std::string("\x88\x02\x03\xf1", 4),
         "socket /ws/deepgram: message over the limit (4000 bytes)"},
        {"a length with its top bit set", frame(std::uint64_t{1} << 63),
         std::string("\x88\x02\x03\xf1", 4),
         "socket /ws/deepgram: message over the limit (4000 bytes)"},
        {"an unmasked frame", std::string("\x82\x02\x00\x00", 4),
         std::string("\x88\x02\x03\xea", 4), "socket /ws/deepgram: protocol violation ("},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The exchange ends when the service closes; a service that waited for the body would
        // keep it open past the exchange's 20 s and send no close frame in it.
        const std::string reply = socket_exchange(b.port(), handshake, c.bytes);
        // rfind with position 0 asks whether the reply starts with this text. If the handshake was
        // refused, the checks after it would mean nothing.
        ASSERT_EQ(reply.rfind("HTTP/1.1 101", 0), 0u) << reply;
        EXPECT_NE(reply.find(c.close), std::string::npos) << "no close frame with the code";
        // The log line may arrive a little after the connection has closed, so it is waited for.
        EXPECT_TRUE(pump_until([&] { return b.log().contains(c.log); })) << b.log().toStdString();
    }
    // The service closes while parts of a frame may still be unread. That must not turn up as a
    // TLS error in the log.
    EXPECT_FALSE(b.log().contains("application data after close notify")) << b.log().toStdString();
}

// A 405 names the method the endpoint takes.
TEST(Service, AWrongMethodIsToldWhichOneToUse) {
    Backend b;
    for (const char *path : {wire::ANSWER_PATH, wire::SPEECH_PATH, wire::AUTHORIZE_PATH}) {
        SCOPED_TRACE(path);
        // The request carries no device id and no token and still gets a 405, so the method is
        // checked before the identity.
        const std::string reply = tls_exchange(
            b.port(), ca(), std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_EQ(status_of(reply), 405);
        EXPECT_NE(reply.find("Allow: POST\r\n"), std::string::npos) << reply;
    }
}

// A configured bound holds for every local engine, the scripted one too.
TEST(Service, LocalSpeechSocketsPastTheirConfiguredBoundAreRefused) {
    // The bound is 2, and the sockets below share one device and one token. The third is refused
    // for the number of sockets, not for who opens it.
    Backend b(json{{"limits", {{"stt_max_local_sockets", 2}}}});
    const std::string tok = token(b, kDevice, wire::AUTHORIZE_STT_PATH);
    auto open = [&](WsClient &ws) {
        return ws.open(socket_url(b, "de", kDevice, tok), QString::fromStdString(kDevice),
                       QString::fromStdString(tok));
    };
    // Declared together so that the first two are still open, and hold their places, when the
    // third one tries.
    WsClient first(test_pki().ca), second(test_pki().ca), third(test_pki().ca);
    ASSERT_TRUE(open(first));
    ASSERT_TRUE(open(second));
    open(third);
    ASSERT_TRUE(third.wait_closed());
    EXPECT_EQ(third.close_code, 1011);
    // The number in the reason is the configured bound. The client sees a close with 1011, while
    // the log names the same refusal as a 503.
    EXPECT_EQ(third.close_reason, "local speech recognition is busy (2 sockets at once, all it "
                                  "hears in real time); try again shortly");
    EXPECT_TRUE(b.log().contains("socket /ws/deepgram refused: 503 local speech recognition is "
                                 "busy"))
        << b.log().toStdString();
}
