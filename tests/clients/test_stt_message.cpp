// The speech socket's messages read into what they say, one table of what the service, its
// relay and a broken peer send.

#include "clients/stt_message.h"
#include "support/qt_print.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <climits>
#include <string>

using namespace zelvora;
using nlohmann::json;
using Kind = SttMessage::Kind;

namespace {

// Builds a results message with one alternative. Both parameters are JSON values, not a string and
// a bool, so a row can put in a wrong type: result(7) sends a number as the transcript,
// result("ja", "yes") a text as is_final.
std::string result(json transcript, json is_final = json()) {
    // The braces decide the shape: a list of pairs that begin with a string becomes an object, and
    // the extra pair around transcript and confidence makes alternatives an array holding that one
    // object.
    json m = {{"type", wire::RESULTS_MESSAGE},
              {"channel", {{"alternatives", {{{"transcript", transcript}, {"confidence", 0.9}}}}}}};
    // Null, the default, stands for a message without the member at all; is_final is never sent as
    // null.
    if (!is_final.is_null())
        m["is_final"] = is_final;
    return m.dump();
}

// The limits come as JSON, so a row can leave one out or send a fraction, a null or a text. The
// type is set on this function's own copy, last, and would replace one given by the row.
std::string limit(json members) {
    members["type"] = wire::SESSION_LIMIT_MESSAGE;
    return members.dump();
}

// Rows fill the fields by position, so a new field goes at the end, with a default, or every row
// shifts.
struct Case {
    const char *name;
    std::string message; // UTF-8, as the socket delivered it
    Kind kind;
    // Partial and final compare it whole, the other kinds only as a beginning. Left out, it is
    // empty and matches any description.
    std::string text = {}; // the transcript, or how the description begins
    // Checked for every kind, so a row that leaves them out demands 0.
    int max_seconds = 0, idle_seconds = 0;
};

const Case kCases[] = {
    {"partial", result("wie spät", false), Kind::partial, "wie spät"},
    {"final", result("wie spät ist es", true), Kind::final, "wie spät ist es"},
    {"no is_final is a partial", result("hallo"), Kind::partial, "hallo"},
    {"transcript kept as it came", result("  zwei  Wörter "), Kind::partial, "  zwei  Wörter "},
    {"four-byte characters", result("Grüße 😀", true), Kind::final, "Grüße 😀"},
    {"escaped characters",
     R"({"channel":{"alternatives":[{"transcript":"\u00fcber \ud83d\ude00"}]}})", Kind::partial,
     "über 😀"},
    {"empty final", result("", true), Kind::ignored},
    {"no transcript", R"({"channel":{"alternatives":[{"confidence":0}]},"is_final":true})",
     Kind::ignored},
    {"metadata", R"({"type":"Metadata","request_id":"a1","duration":2.5})", Kind::ignored},
    {"channel without alternatives", R"({"channel":{}})", Kind::ignored},
    {"a JSON array", "[1,2]", Kind::ignored},
    {"a JSON text", R"("channel")", Kind::ignored},
    {"session limit", limit({{"max_seconds", 300}, {"idle_seconds", 10}}), Kind::session_limit, "",
     300, 10},
    {"session limit without idle", limit({{"max_seconds", 60}}), Kind::session_limit, "", 60, 0},
    {"session limit below zero", limit({{"max_seconds", -5}, {"idle_seconds", 0}}),
     Kind::session_limit},
    {"session limit past an int", limit({{"max_seconds", 1e10}, {"idle_seconds", 3000000000u}}),
     Kind::session_limit, "", INT_MAX, INT_MAX},
    {"session limit in parts of a second", limit({{"max_seconds", 90.7}, {"idle_seconds", 0.5}}),
     Kind::session_limit, "", 90, 0},
    {"session limit null", limit({{"max_seconds", nullptr}}), Kind::malformed,
     "[json.exception.type_error"},
    {"session limit beside a channel",
     limit({{"max_seconds", 30}, {"channel", {{"alternatives", {{{"transcript", "x"}}}}}}}),
     Kind::session_limit, "", 30},
    {"decoding", json{{"type", wire::DECODING_MESSAGE}}.dump(), Kind::decoding},
    {"empty alternatives", R"({"channel":{"alternatives":[]}})", Kind::unreadable,
     "[json.exception.out_of_range.401] alternatives is an empty list"},
    {"not JSON", "not json", Kind::unreadable, "[json.exception.parse_error"},
    {"empty message", "", Kind::unreadable, "[json.exception.parse_error"},
    {"cut off", R"({"channel":{"alternatives":[{"transcript":"hal)", Kind::unreadable,
     "[json.exception.parse_error"},
    {"lone surrogate", R"({"channel":{"alternatives":[{"transcript":"\ud800"}]}})",
     Kind::unreadable, "[json.exception.parse_error"},
    {"channel a number", R"({"channel":5})", Kind::malformed, "[json.exception.type_error"},
    {"alternatives an object", R"({"channel":{"alternatives":{}}})", Kind::malformed,
     "[json.exception.type_error"},
    {"alternative a number", R"({"channel":{"alternatives":[5]}})", Kind::malformed,
     "[json.exception.type_error"},
    {"transcript a number", result(7), Kind::malformed, "[json.exception.type_error"},
    {"is_final a text", result("ja", "yes"), Kind::malformed, "[json.exception.type_error"},
    {"type a number", R"({"type":5})", Kind::malformed, "[json.exception.type_error"},
    {"max_seconds a text", limit({{"max_seconds", "300"}}), Kind::malformed,
     "[json.exception.type_error"},
};

} // namespace

TEST(SttMessage, ReadsEachMessageIntoWhatItSays) {
    for (const Case &c : kCases) {
        // All rows share the checks below, so a failure is told apart only by this name. The
        // checks are EXPECTs, so the rows after a failing one still run.
        SCOPED_TRACE(c.name);
        const SttMessage m = parse_stt_message(QString::fromStdString(c.message));
        EXPECT_EQ(m.kind, c.kind);
        // The whole transcript has to match, blanks included: "  zwei  Wörter " must not come back
        // trimmed.
        if (c.kind == Kind::partial || c.kind == Kind::final) {
            EXPECT_EQ(m.text, QString::fromStdString(c.text));
        } else {
            // Only the start is compared, such as "[json.exception.type_error", so the rest of the
            // library's wording may differ.
            EXPECT_TRUE(m.text.toStdString().starts_with(c.text)) << m.text.toStdString();
        }
        // The comparison above passes with an empty expected text, so a row of these kinds that
        // left it out would not notice a missing description.
        if (c.kind == Kind::unreadable || c.kind == Kind::malformed) {
            EXPECT_FALSE(m.text.isEmpty());
        }
        EXPECT_EQ(m.max_seconds, c.max_seconds);
        EXPECT_EQ(m.idle_seconds, c.idle_seconds);
    }
}
