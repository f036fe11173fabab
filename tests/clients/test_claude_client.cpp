// ClaudeClient against the real service's scripted answer streams.

#include "clients/backend.h"
#include "clients/claude.h"
#include "support/backend.h"
#include "support/log_capture.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace zelvora;
using namespace zelvora::test;
using nlohmann::json;

namespace {

json delta(const std::string &text) {
    return {{"data", {{"type", "content_block_delta"}, {"delta", {{"text", text}}}}}};
}
json raw(const std::string &bytes) { return {{"raw", bytes}}; }
const json kStop = {{"data", {{"type", "message_stop"}}}};

struct Outcome {
    QString result;
    QStringList tokens;
    QStringList completes;
    QStringList errors;
};

Outcome ask(Backend &b, const std::string &device) {
    BackendClient tokens(b.base_url(), 15, test_pki().ca);
    const QString device_id = QString::fromStdString(device);
    const QString token = tokens.authorize(device_id).token;
    ClaudeClient client(b.base_url(), 60, test_pki().ca);
    Outcome o;
    o.result = client.stream_answer(
        "Frage", device_id, token, "de", "quiz", "short",
        [&](const QString &t) { o.tokens << t; }, [&](const QString &t) { o.completes << t; },
        [&](const QString &t) { o.errors << t; });
    return o;
}

} // namespace

TEST(ClaudeClient, StreamCases) {
    const json scenarios = {
        {"three", {{"answer", {{"events", {delta("Eins"), delta(" zwei"), delta(" drei"), kStop}}}}}},
        {"empty-text",
         {{"answer",
           {{"events",
             {delta("A"), delta(""),
              json{{"data", {{"type", "content_block_delta"}, {"delta", json::object()}}}},
              json{{"data", {{"type", "content_block_delta"}}}}, delta("B"),
              json{{"data", {{"type", "ping"}}}}, kStop}}}}}},
        {"no-blank", {{"answer", {{"events", {raw("data:{\"type\":\"content_block_delta\",\"delta\":{\"text\":\"x\"}}\n\n"),
                                              delta("ok"), kStop}}}}}},
        {"done", {{"answer", {{"events", {delta("bis"), raw("data: [DONE]\n\n"), delta(" nie")}}}}}},
        {"stop-first", {{"answer", {{"events", {delta("bis"), kStop, delta(" nie")}}}}}},
        {"line-endings",
         {{"answer",
           {{"events",
             {raw("data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"cr\"}}\r"),
              raw("data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"lf\"}}\r"),
              raw("\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"end\"}}")}}}}}},
        {"not-json", {{"answer", {{"events", {raw("data: hello\n\n"), delta("weiter"), kStop}}}}}},
        {"number", {{"answer", {{"events", {delta("vorher"), raw("data: 123\n\n"), delta("nie")}}}}}},
        {"bad-delta", {{"answer", {{"events", {raw("data: {\"type\":\"content_block_delta\",\"delta\":\"x\"}\n\n")}}}}}},
        {"bad-text", {{"answer", {{"events", {raw("data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":5}}\n\n")}}}}}},
        {"nothing", {{"answer", {{"events", json::array({kStop})}}}}},
        {"no-end", {{"answer", {{"events", {delta("ohne Ende")}}}}}},
        {"broken", {{"answer", {{"events", {delta("Teil 1"), delta(" Teil 2"), {{"break", true}}}}}}}},
        {"refused", {{"answer", {{"status", 401}, {"body", "no"}}}}},
    };
    Backend b(json{{"scenarios", scenarios}, {"limits", {{"tokens_per_device_per_minute", 1000}}}});
    LogCapture log;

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
        EXPECT_EQ(o.completes, c.error ? QStringList() : QStringList{c.result}) << c.device;
    }
    EXPECT_EQ(log.lines().filter("ERROR zelvora.claude: Claude streaming error: ").size(), 5);
}

TEST(ClaudeClient, TokenRejectedAndRaisingCallback) {
    Backend b;
    ClaudeClient client(b.base_url(), 60, test_pki().ca);
    QStringList errors;
    const QString result = client.stream_answer("Frage", "dev", "forged", "de", "quiz", "short",
                                                {}, {}, [&](const QString &e) { errors << e; });
    EXPECT_EQ(result, "");
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains("401")) << errors[0].toStdString();

    // A failure inside on_token takes the failure path with the text so far.
    BackendClient tokens(b.base_url(), 15, test_pki().ca);
    const QString token = tokens.authorize("dev").token;
    errors.clear();
    int calls = 0;
    const QString partial = client.stream_answer(
        "eins zwei", "dev", token, "de", "quiz", "short",
        [&](const QString &) {
            if (++calls == 2)
                throw std::runtime_error("renderer failed");
        },
        {}, [&](const QString &e) { errors << e; });
    EXPECT_EQ(errors, QStringList{"renderer failed"});
    EXPECT_EQ(partial, "Scripted answer"); // the piece that raised was already appended
}
