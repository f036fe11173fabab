// The answer stream's data lines read into pieces of the answer, its end, or a failure.

#include "clients/answer_event.h"
#include "support/qt_print.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

using namespace zelvora;
using nlohmann::json;
using Kind = AnswerEvent::Kind;

namespace {

std::string delta(json d) {
    return json{{"type", wire::TEXT_DELTA_EVENT}, {"index", 0}, {"delta", d}}.dump();
}

std::string text(json t) {
    return delta({{"type", wire::TEXT_DELTA_TYPE}, {"text", t}});
}

std::string error(json e) {
    return json{{"type", wire::ERROR_EVENT}, {"error", e}}.dump();
}

struct Case {
    const char *name;
    std::string payload;
    Kind kind;
    std::string text = {}; // the piece, or how the failure's text begins
};

const Case kCases[] = {
    {"a piece", text("Hallo"), Kind::text, "Hallo"},
    {"blanks kept", text(" und "), Kind::text, " und "},
    {"multi-byte text", text("Grüße 😀"), Kind::text, "Grüße 😀"},
    {"escaped text", R"({"type":"content_block_delta","delta":{"text":"\u00e4\ud83d\ude00"}})",
     Kind::text, "ä😀"},
    {"empty text", text(""), Kind::skipped},
    {"no text", delta({{"type", wire::TEXT_DELTA_TYPE}}), Kind::skipped},
    {"no delta", json{{"type", wire::TEXT_DELTA_EVENT}}.dump(), Kind::skipped},
    {"end marker", "[DONE]", Kind::end},
    {"stop event", json{{"type", wire::MESSAGE_STOP_EVENT}}.dump(), Kind::end},
    {"another type", R"({"type":"message_start","message":{}})", Kind::skipped},
    {"no type", R"({"delta":{"text":"x"}})", Kind::skipped},
    {"type a number", R"({"type":3})", Kind::skipped},
    {"not JSON", "not json", Kind::skipped},
    {"empty payload", "", Kind::skipped},
    {"end marker with a blank", "[DONE] ", Kind::skipped},
    {"cut off", R"({"type":"content_block_delta","delta":{"text":"Hal)", Kind::skipped},
    {"lone surrogate", R"({"type":"content_block_delta","delta":{"text":"\udc00"}})",
     Kind::skipped},
    {"a number", "123", Kind::failed, "event is not a JSON object: 123"},
    {"an array", "[1]", Kind::failed, "event is not a JSON object: [1]"},
    {"delta a text", delta("x"), Kind::failed, "\"delta\" is not an object"},
    {"delta null", delta(nullptr), Kind::failed, "\"delta\" is not an object"},
    {"text a number", text(5), Kind::failed, "\"text\" is not a text"},
    {"text null", text(nullptr), Kind::failed, "\"text\" is not a text"},
    {"error with a message", error({{"type", "overloaded_error"}, {"message", "Overloaded"}}),
     Kind::failed, "Overloaded"},
    {"error without a message", error(json::object()), Kind::failed,
     "the service ended the answer"},
    {"error not an object", error("bad"), Kind::failed, "the service ended the answer"},
    {"error message a number", error({{"message", 5}}), Kind::failed, "[json.exception.type_error"},
};

} // namespace

TEST(AnswerEvent, ReadsEachPayloadIntoWhatItMeansForTheAnswer) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const AnswerEvent e = read_answer_event(c.payload);
        EXPECT_EQ(e.kind, c.kind);
        if (c.kind == Kind::text) {
            EXPECT_EQ(e.text, QString::fromStdString(c.text));
        } else {
            EXPECT_TRUE(e.text.toStdString().starts_with(c.text)) << e.text.toStdString();
        }
        if (c.kind == Kind::failed) {
            EXPECT_FALSE(e.text.isEmpty());
        }
    }
}
