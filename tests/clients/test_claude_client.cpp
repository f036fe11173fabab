// ClaudeClient against the real service's scripted answer streams.

#include "clients/backend.h"
#include "clients/claude.h"
#include "clients/sse_reader.h"
#include "core/user_context.h"
#include "support/backend.h"
#include "support/log_capture.h"
#include "support/loopback_socket.h"
#include "support/qt_print.h"
#include "support/wait.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

using namespace zelvora;
using namespace zelvora::test;
using nlohmann::json;

namespace {

// One scripted event holding a piece of answer text. It leaves out the delta's own "type"; the raw
// events in StreamCases do so too, and the client still takes their text.
json delta(const std::string &text) {
    return {{"data", {{"type", wire::TEXT_DELTA_EVENT}, {"delta", {{"text", text}}}}}};
}
// Bytes for the stream exactly as given, for cases where line endings, spacing or broken JSON are
// the point.
json raw(const std::string &bytes) {
    return {{"raw", bytes}};
}
const json kStop = {{"data", {{"type", wire::MESSAGE_STOP_EVENT}}}};

// What one stream_answer() call returned and what its callbacks received, in order. Lists rather
// than single values, so that a callback called twice or not at all shows up.
struct Outcome {
    QString result;
    QStringList tokens;
    QStringList completes;
    QStringList errors;
};

// Runs one question from token to answer. The device id picks the scenario, and the token has to
// be issued for that same id. The callbacks write into the local Outcome by reference, which holds
// because it is read only after stream_answer() has returned.
Outcome ask(Backend &b, const std::string &device) {
    BackendClient tokens(b.base_url(), 15, test_pki().ca);
    const QString device_id = QString::fromStdString(device);
    const QString token = tokens.authorize(device_id).token;
    ClaudeClient client(b.base_url(), 60, test_pki().ca);
    Outcome o;
    o.result = client.stream_answer(
        "Frage", device_id, token, "de", "quiz", "short", [&](const QString &t) { o.tokens << t; },
        [&](const QString &t) { o.completes << t; }, [&](const QString &t) { o.errors << t; });
    return o;
}

} // namespace

TEST(ClaudeClient, StreamCases) {
    // In "line-endings" the first line ends in a lone CR, the second in a CRLF split between two
    // writes, and the third has no ending before the stream stops; all three must count, giving
    // "cr" + "lf" + "end". In "no-blank" the missing space after "data:" makes the client pass
    // over the line, so "x" never appears. "done" and "stop-first" put " nie" after the end mark,
    // where it must not be read.
    const json scenarios = {
        {"three",
         {{"answer", {{"events", {delta("Eins"), delta(" zwei"), delta(" drei"), kStop}}}}}},
        {"empty-text",
         {{"answer",
           {{"events",
             {delta("A"), delta(""),
              json{{"data", {{"type", wire::TEXT_DELTA_EVENT}, {"delta", json::object()}}}},
              json{{"data", {{"type", wire::TEXT_DELTA_EVENT}}}}, delta("B"),
              json{{"data", {{"type", "ping"}}}}, kStop}}}}}},
        {"no-blank",
         {{"answer",
           {{"events",
             {raw("data:{\"type\":\"content_block_delta\",\"delta\":{\"text\":\"x\"}}\n\n"),
              delta("ok"), kStop}}}}}},
        {"done",
         {{"answer", {{"events", {delta("bis"), raw("data: [DONE]\n\n"), delta(" nie")}}}}}},
        {"stop-first", {{"answer", {{"events", {delta("bis"), kStop, delta(" nie")}}}}}},
        {"line-endings",
         {{"answer",
           {{"events",
             {raw("data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"cr\"}}\r"),
              raw("data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"lf\"}}\r"),
              raw("\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"end\"}}")}}}}}},
        {"not-json", {{"answer", {{"events", {raw("data: hello\n\n"), delta("weiter"), kStop}}}}}},
        {"number",
         {{"answer", {{"events", {delta("vorher"), raw("data: 123\n\n"), delta("nie")}}}}}},
        {"bad-delta",
         {{"answer",
           {{"events", {raw("data: {\"type\":\"content_block_delta\",\"delta\":\"x\"}\n\n")}}}}}},
        {"bad-text",
         {{"answer",
           {{"events",
             {raw("data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":5}}\n\n")}}}}}},
        {"nothing", {{"answer", {{"events", json::array({kStop})}}}}},
        {"no-end", {{"answer", {{"events", {delta("ohne Ende")}}}}}},
        {"broken",
         {{"answer", {{"events", {delta("Teil 1"), delta(" Teil 2"), {{"break", true}}}}}}}},
        {"refused", {{"answer", {{"status", 401}, {"body", "no"}}}}},
    };
    Backend b(json{{"scenarios", scenarios}, {"limits", {{"tokens_per_device_per_minute", 1000}}}});
    LogCapture log;

    // The tokens are cumulative: each call of on_token gets the whole text so far. In "empty-text"
    // the pieces are "A", three without text, then "B", so there are just two calls, "A" and "AB".
    // Text that is not JSON is skipped ("not-json"), but JSON that is not an object ends the
    // answer with an error and keeps the earlier text ("number"). A stream that ends without a
    // stop event still completes ("no-end").
    const struct {
        const char *device;
        QString result;
        QStringList tokens;
        bool error;
    } cases[] = {
        {"three", "Eins zwei drei", {"Eins", "Eins zwei", "Eins zwei drei"}, false},
        {"empty-text", "AB", {"A", "AB"}, false},
        {"no-blank", "ok", {"ok"}, false},
        {"done", "bis", {"bis"}, false},
        {"stop-first", "bis", {"bis"}, false},
        {"line-endings", "crlfend", {"cr", "crlf", "crlfend"}, false},
        {"not-json", "weiter", {"weiter"}, false},
        {"number", "vorher", {"vorher"}, true},
        {"bad-delta", "", {}, true},
        {"bad-text", "", {}, true},
        {"nothing", "", {}, false},
        {"no-end", "ohne Ende", {"ohne Ende"}, false},
        {"broken", "Teil 1 Teil 2", {"Teil 1", "Teil 1 Teil 2"}, true},
        {"refused", "", {}, true},
    };
    for (const auto &c : cases) {
        const Outcome o = ask(b, c.device);
        EXPECT_EQ(o.result, c.result) << c.device;
        EXPECT_EQ(o.tokens, c.tokens) << c.device;
        EXPECT_EQ(o.errors.size(), c.error ? 1 : 0) << c.device;
        // An answer either completes once or fails once, never both. An answer with no text
        // completes as well: "nothing" expects one call with an empty string.
        EXPECT_EQ(o.completes, c.error ? QStringList() : QStringList{c.result}) << c.device;
    }
    // One line for each case marked as an error: "number", "bad-delta", "bad-text", "broken" and
    // "refused".
    EXPECT_EQ(log.lines().filter("ERROR zelvora.claude: Claude streaming error: ").size(), 5);
}

// A refusal's reason and the service's own error event are what the user reads.
TEST(ClaudeClient, TheServiceSaysWhyAnAnswerFailed) {
    Backend b(json{
        {"scenarios",
         {{"refused", {{"answer", {{"status", 503}, {"body", "no answer engine is configured"}}}}},
          {"ended",
           {{"answer",
             {{"events",
               {delta("Ein Teil"),
                {{"data",
                  {{"type", "error"},
                   {"error",
                    {{"type", "overloaded_error"}, {"message", "service shutting down"}}}}}},
                delta(" nie")}}}}}}}},
        {"limits", {{"tokens_per_device_per_minute", 1000}}}});
    const Outcome refused = ask(b, "refused");
    ASSERT_EQ(refused.errors.size(), 1);
    // For a refusal the user gets the status and the reply's body, here as plain text.
    EXPECT_EQ(refused.errors[0],
              "HTTP error 503 from the answer endpoint: no answer engine is configured");
    const Outcome ended = ask(b, "ended");
    // Text that arrived before the error event is kept, and the piece scripted after it is not
    // added.
    EXPECT_EQ(ended.result, "Ein Teil");
    // The event's message stands alone, without its type or any prefix.
    EXPECT_EQ(ended.errors, QStringList{"service shutting down"});
}

TEST(ClaudeClient, TokenRejectedAndRaisingCallback) {
    Backend b;
    ClaudeClient client(b.base_url(), 60, test_pki().ca);
    QStringList errors;
    // Empty callbacks are allowed for tokens and completion. No refresh hook is set on this
    // client, so the 401 goes straight to the error callback.
    const QString result = client.stream_answer("Frage", "dev", "forged", "de", "quiz", "short", {},
                                                {}, [&](const QString &e) { errors << e; });
    EXPECT_EQ(result, "");
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains("401")) << errors[0].toStdString();

    // A failure inside on_token takes the failure path with the text so far.
    BackendClient tokens(b.base_url(), 15, test_pki().ca);
    const QString token = tokens.authorize("dev").token;
    errors.clear();
    // Counts the pieces, so that the throw comes on the second one, with an answer already begun.
    int calls = 0;
    const QString partial = client.stream_answer(
        "eins zwei", "dev", token, "de", "quiz", "short",
        [&](const QString &) {
            if (++calls == 2)
                throw std::runtime_error("renderer failed");
        },
        {}, [&](const QString &e) { errors << e; });
    // The exception's own text reaches the error callback unchanged; it does not leave
    // stream_answer().
    EXPECT_EQ(errors, QStringList{"renderer failed"});
    EXPECT_EQ(partial, "Scripted answer"); // the piece that raised was already appended
}

// A body that goes on without a line break is given up once it is longer than any line can
// be, with what came before it kept, instead of being gathered until memory runs out.
TEST(ClaudeClient, ALineLongerThanAnyEventEndsTheAnswerWithItsPart) {
    const std::string endless(SseReader::kMaxLine + 4096, 'x');
    Backend b(
        json{{"scenarios",
              {{"endless",
                {{"answer",
                  {{"events", {delta("Anfang"), raw("data: " + endless), delta(" nie")}}}}}}}}});
    const Outcome o = ask(b, "endless");
    EXPECT_EQ(o.result, "Anfang");
    EXPECT_EQ(o.tokens, QStringList{"Anfang"});
    EXPECT_EQ(o.errors, QStringList{"an answer stream line is longer than 1 MiB"});
    EXPECT_EQ(o.completes, QStringList());
}

// A "type" that is not a text names no event of ours: the event is skipped, not a failure.
TEST(ClaudeClient, EventTypesThatAreNotTextsAreIgnored) {
    // The types here are a number, null, an object and none at all. The event with "delta": 1 does
    // no harm because it has no type; the same kind of wrong shape under the text delta type is a
    // failure, as "bad-delta" in StreamCases shows.
    const json scenarios = {
        {"odd-types",
         {{"answer",
           {{"events",
             {delta("eins"), json{{"data", {{"type", 5}}}}, json{{"data", {{"type", nullptr}}}},
              json{{"data", {{"type", {{"nested", true}}}}}}, json{{"data", {{"delta", 1}}}},
              delta(" zwei"), kStop}}}}}},
    };
    Backend b(json{{"scenarios", scenarios}});
    LogCapture log;
    const Outcome o = ask(b, "odd-types");
    EXPECT_EQ(o.result, "eins zwei");
    EXPECT_EQ(o.errors, QStringList());
    EXPECT_EQ(o.completes, QStringList{"eins zwei"});
}

TEST(ClaudeClient, RefusedTokenIsRenewedOnce) {
    Backend b(json{{"limits", {{"tokens_per_device_per_minute", 1000}}}});
    BackendClient tokens(b.base_url(), 15, test_pki().ca);
    ClaudeClient client(b.base_url(), 60, test_pki().ca);
    int refreshes = 0;
    QString fresh = tokens.authorize("dev").token;
    // The hook captures fresh by reference, so assigning to it later changes what the next renewal
    // hands out without setting the hook again.
    client.set_token_refresh([&] {
        ++refreshes;
        return fresh;
    });
    QStringList errors, completes;
    const QString result = client.stream_answer(
        "Frage", "dev", "expired", "de", "quiz", "short", {},
        [&](const QString &t) { completes << t; }, [&](const QString &e) { errors << e; });
    // The first attempt with "expired" is refused, the hook is asked once and the question is sent
    // again with its token. The first refusal stays hidden: no error is reported, and completion
    // comes once.
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(errors, QStringList());
    EXPECT_EQ(result, "Scripted answer to: Frage");
    EXPECT_EQ(completes, QStringList{"Scripted answer to: Frage"});

    // Refused again with the fresh token: one renewal only, then the failure as before.
    fresh = "still refused";
    refreshes = 0;
    // errors is still empty from the check above, so the single entry expected below comes from
    // this call alone.
    client.stream_answer("Frage", "dev", "expired", "de", "quiz", "short", {}, {},
                         [&](const QString &e) { errors << e; });
    EXPECT_EQ(refreshes, 1);
    // Two refusals, one report: the first only triggers the renewal.
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains("401")) << errors[0].toStdString();
}

// A busy service (one answer at a time, its queue full) is asked again a few times, a little
// later each time; past the bound its refusal is the failure. Other refusals are not retried.
TEST(ClaudeClient, ABusyServiceIsAskedAgainABoundedNumberOfTimes) {
    const struct {
        const char *name;
        int status, refusals, retries;
        bool answered;
        int asked; // requests the service saw
    } cases[] = {
        {"busy once, answered on the second try", 503, 1, 3, true, 2},
        {"rate limited twice, answered on the third", 429, 2, 3, true, 3},
        {"busy past the bound: the refusal is the failure", 503, 10, 2, false, 3},
        {"not asked again without retries", 503, 1, 0, false, 1},
        {"a refusal that is no busy service is not asked again", 500, 1, 3, false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Backend b(json{
            {"scenarios",
             {{"default",
               {{"answer", {{"status", c.status}, {"body", "busy"}, {"times", c.refusals}}}}}}}});
        BackendClient tokens(b.base_url(), 15, test_pki().ca);
        const QString token = tokens.authorize("dev").token;
        ClaudeClient client(b.base_url(), 60, test_pki().ca);
        QStringList errors, completes;
        client.stream_answer(
            "Frage", "dev", token, "de", "quiz", "short", {},
            [&](const QString &t) { completes << t; }, [&](const QString &e) { errors << e; }, {},
            AnswerCall{nullptr, c.retries});
        EXPECT_EQ(completes.size(), c.answered ? 1 : 0);
        EXPECT_EQ(errors.size(), c.answered ? 0 : 1);
        EXPECT_EQ(b.log().count("POST /api/claude/stream "), c.asked) << b.log().toStdString();
    }
}

// The caller's stop ends one answer mid-stream: the transfer is aborted (the service logs its
// client as gone), the part that arrived is returned, and neither on_complete nor on_error is
// called; the client's other answers are untouched.
TEST(ClaudeClient, TheCallersStopEndsOneAnswerWithWhatArrived) {
    Backend b(json{
        {"scenarios",
         {{"slow", {{"answer", {{"events", {delta("Eins"), {{"delay_ms", 30000}}, kStop}}}}}}}}});
    BackendClient tokens(b.base_url(), 15, test_pki().ca);
    const QString token = tokens.authorize("slow").token;
    ClaudeClient client(b.base_url(), 60, test_pki().ca);
    std::atomic<bool> stop{false};
    QStringList errors, completes, pieces;
    const QString result = client.stream_answer(
        "Frage", "slow", token, "de", "quiz", "short",
        [&](const QString &t) {
            pieces << t;
            stop = true; // a newer question takes its place after the first piece
        },
        [&](const QString &t) { completes << t; }, [&](const QString &e) { errors << e; }, {},
        AnswerCall{&stop, 0});
    EXPECT_EQ(result, "Eins");
    EXPECT_EQ(pieces, QStringList{"Eins"});
    EXPECT_EQ(completes, QStringList());
    EXPECT_EQ(errors, QStringList());
    EXPECT_TRUE(pump_until([&] { return b.log().contains("POST /api/claude/stream 499"); }, 5000))
        << b.log().toStdString();
    // The same client answers the next question whole.
    EXPECT_EQ(client.stream_answer("Frage", "dev", tokens.authorize("dev").token),
              "Scripted answer to: Frage");
}

namespace {

// A one-request HTTP server on loopback that keeps the request's body and answers with an
// empty event stream.
class BodyCatcher {
public:
    BodyCatcher() {
        _listener = listen_on_loopback(_port, 1);
        _thread = std::thread([this] { serve(); });
    }
    ~BodyCatcher() {
        _thread.join();
        close_socket(_listener);
    }
    QString base_url() const { return QStringLiteral("http://127.0.0.1:%1").arg(_port); }
    std::string body() {
        _thread.join();
        _thread = std::thread([] {});
        return _body;
    }

private:
    void serve() {
        const socket_handle fd = ::accept(_listener, nullptr, nullptr);
        std::string request;
        char buffer[4096];
        size_t end = std::string::npos;
        size_t length = 0;
        while (true) {
            if (end == std::string::npos && (end = request.find("\r\n\r\n")) != std::string::npos) {
                const size_t at = request.find("Content-Length: ");
                length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
            }
            if (end != std::string::npos && request.size() >= end + 4 + length)
                break;
            const long n = receive_some(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<size_t>(n));
        }
        if (end != std::string::npos)
            _body = request.substr(end + 4, length);
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                     "Connection: close\r\n\r\n"
                                     "data: {\"type\": \"message_stop\"}\n\n";
        send_all(fd, response.data(), response.size());
        close_socket(fd);
    }

    socket_handle _listener = kNoSocket;
    int _port = 0;
    std::thread _thread;
    // Written by the server thread and read only after joining it, so it needs no lock.
    std::string _body;
};

} // namespace

TEST(ClaudeClient, BodyMembersInTheirOrder) {
    BodyCatcher server;
    ClaudeClient client(server.base_url(), 10, {});
    client.stream_answer("Was?", "dev", "t", "en", "quiz", "long");
    EXPECT_EQ(server.body(),
              R"({"question":"Was?","language":"en","mode":"quiz","length":"long"})");
    // A turn whose answer broke off says so; a whole one says nothing more.
    AnswerContext context;
    context.history = {{"Eins?", "Ganz."}, {"Zwei?", "Halb", true}};
    EXPECT_EQ(answer_request_body("Was?", "en", "quiz", "long", context),
              R"({"question":"Was?","language":"en","mode":"quiz","length":"long",)"
              R"("history":[{"question":"Eins?","answer":"Ganz."},)"
              R"({"question":"Zwei?","answer":"Halb","cut":true}]})");
    // The answer's own languages come last, each only when set.
    AnswerContext languages;
    languages.answer_language = "en";
    languages.key_points_language = "de";
    EXPECT_EQ(answer_request_body("Was?", "fr", "quiz", "long", languages),
              R"({"question":"Was?","language":"fr","mode":"quiz","length":"long",)"
              R"("answer_language":"en","key_points_language":"de"})");
    languages.answer_language.clear();
    EXPECT_EQ(answer_request_body("Was?", "fr", "quiz", "long", languages),
              R"({"question":"Was?","language":"fr","mode":"quiz","length":"long",)"
              R"("key_points_language":"de"})");
}

// "Über mich" has one limit, counted the same way by the program and the service: what the
// program keeps, the service takes (German text is two bytes a letter), and one character more
// each refuses.
TEST(ClaudeClient, TheBackgroundsLimitIsTheSameOnBothSides) {
    Backend b;
    BackendClient tokens(b.base_url(), 15, test_pki().ca);
    const QString device = QStringLiteral("d582447d-7eca-884a-1c62-4a323f80d5fe");
    const QString token = tokens.authorize(device).token;
    ClaudeClient client(b.base_url(), 60, test_pki().ca);
    struct Case {
        QString background;
        bool fits;
    };
    const Case cases[] = {
        {QString(UserContext::kMaxChars, QChar(u'ü')), true},
        {QString(UserContext::kMaxChars, QChar(u'x')), true},
        {QString::fromStdU32String(std::u32string(UserContext::kMaxChars / 2, U'\U0001F600')) +
             QString(UserContext::kMaxChars / 2, QChar(u'a')),
         true}, // an emoji is one character (two UTF-16 units, four bytes)
        {QString(UserContext::kMaxChars + 1, QChar(u'x')), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.background.size());
        EXPECT_EQ(UserContext::too_long(c.background).isEmpty(), c.fits);
        AnswerContext context;
        context.background = c.background;
        QString failure;
        client.stream_answer(
            "Frage", device, token, "de", "quiz", "short", {}, {},
            [&](const QString &e) { failure = e; }, context);
        if (c.fits)
            EXPECT_EQ(failure, QString());
        else
            EXPECT_TRUE(failure.contains("background longer than")) << failure.toStdString();
    }
}
