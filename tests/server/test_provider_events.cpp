// What the answer relays read from a provider: the lines of its event stream however its bytes
// are cut, the steps each event of Anthropic's and OpenAI's streams yields, and the excerpt
// of an error body that the program's status line shows.

#include "engines/provider_events.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace wire = zelvora::wire;
using namespace zelvora::server;
using nlohmann::json;

namespace {

// The lines of `bytes` when they come in pieces of `piece` bytes.
std::vector<std::string> lines_of(const std::string &bytes, std::size_t piece) {
    std::vector<std::string> lines;
    // One reader takes all the pieces, since it has to hold the start of a line until a later
    // piece brings its end.
    EventLines reader;
    // The last piece may be shorter, as substr stops at the end of the bytes. A piece of 0 would
    // never advance, so callers pass at least 1.
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        reader.feed(std::string_view(bytes).substr(at, piece), [&lines](const std::string &l) {
            lines.push_back(l);
            return true;
        });
    return lines;
}

// What one line becomes: the data of its steps, "end" after the end marker, or the refusal's
// status and reason.
struct Outcome {
    // The defaults describe a line that yields nothing: no steps, no end, and status 0 for no
    // refusal. The tables below write that as {}.
    std::vector<std::string> steps;
    bool end = false;
    int status = 0;
    std::string reason;
    bool operator==(const Outcome &) const = default;
};
// GoogleTest finds this operator beside the type and prints both outcomes with it when they
// differ.
std::ostream &operator<<(std::ostream &out, const Outcome &o) {
    for (const std::string &s : o.steps)
        out << s << " ";
    return out << (o.end ? "end " : "") << o.status << " " << o.reason;
}

Outcome outcome_of(std::vector<AnswerStep> (*parse)(const std::string &, bool &),
                   const std::string &line) {
    // The parser sets o.end through its reference parameter and returns the steps. If it throws,
    // no step is recorded, because the loop hasn't begun; the refusal's status and text are kept
    // instead, so one comparison covers both ways out.
    Outcome o;
    try {
        for (const AnswerStep &step : parse(line, o.end))
            o.steps.push_back(step.data);
    } catch (const Refusal &r) {
        o.status = r.status;
        o.reason = r.what();
    }
    return o;
}

std::string delta(const std::string &text) {
    // nlohmann's json writes an object's members sorted by key, so the order they're given in here
    // doesn't matter and the dump can be compared as text.
    return json{{"type", wire::TEXT_DELTA_EVENT},
                {"delta", {{"type", wire::TEXT_DELTA_TYPE}, {"text", text}}}}
        .dump();
}
// Both providers' end markers are expected to become this one event, whether the line was
// message_stop or [DONE].
const std::string kStop = json{{"type", wire::MESSAGE_STOP_EVENT}}.dump();

std::string repeated(const std::string &piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

} // namespace

TEST(ProviderEvents, LinesAreTheSameHoweverTheBytesAreCut) {
    // The stream mixes CRLF and LF endings and has a blank line. Its last word has no line end, so
    // it must not be reported as a line.
    const std::string stream = "event: content_block_delta\r\n"
                               "data: {\"type\":\"ping\"}\r\n"
                               "\r\n"
                               ": a comment\n"
                               "data: [DONE]\n"
                               "unfinished";
    // The carriage returns are gone, while the blank line and the comment are still handed on: at
    // this level a line is only split off, not judged.
    const std::vector<std::string> lines = {"event: content_block_delta",
                                            "data: {\"type\":\"ping\"}", "", ": a comment",
                                            "data: [DONE]"};
    // One byte at a time parts every \r from its \n; 2 and 7 cut lines at shifting places; the
    // full size gives the stream in one go.
    for (std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{2}, std::size_t{7}})
        EXPECT_EQ(lines_of(stream, piece), lines) << piece;

    // A reader told to stop reads no further line.
    EventLines reader;
    std::vector<std::string> read;
    // All three lines arrive in one call. The callback answers false at "b", so feed returns false
    // and "c" is never handed over, though its bytes are there.
    EXPECT_FALSE(reader.feed("a\nb\nc\n", [&read](const std::string &l) {
        read.push_back(l);
        return l != "b";
    }));
    EXPECT_EQ(read, (std::vector<std::string>{"a", "b"}));
}

TEST(ProviderEvents, AnthropicsStream) {
    const struct {
        const char *name;
        std::string line;
        // Read as steps, end, status, reason. An overload becomes 503 and a rate limit 429, while
        // the other errors here become 502. The reason falls back from the error's message to its
        // type, and to the word "error" when neither is text.
        Outcome outcome;
    } cases[] = {
        {"a text delta",
         R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hallo"}})",
         {{delta("Hallo")}}},
        {"data without its space",
         R"(data:{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Welt"}})",
         {{delta("Welt")}}},
        {"an empty delta",
         R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":""}})",
         {}},
        {"a tool's input",
         R"(data: {"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}})",
         {}},
        {"the end", R"(data: {"type":"message_stop"})", {{kStop}, true}},
        {"a ping", R"(data: {"type": "ping"})", {}},
        {"the message's start",
         R"(data: {"type":"message_start","message":{"id":"msg_1","role":"assistant","content":[]}})",
         {}},
        {"the event's name line", "event: content_block_delta", {}},
        {"a blank line", "", {}},
        {"an overload",
         R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
         {{}, false, 503, "answer provider failed: Overloaded"}},
        {"a rate limit",
         R"(data: {"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})",
         {{}, false, 429, "answer provider failed: slow down"}},
        {"an error without its message",
         R"(data: {"type":"error","error":{"type":"api_error"}})",
         {{}, false, 502, "answer provider failed: api_error"}},
        {"an error of no shape",
         R"(data: {"type":"error"})",
         {{}, false, 502, "answer provider failed: error"}},
        {"not JSON", "data: Hallo", {}},
        // Members of other types than the provider's documents say: passed over, never a
        // fault inside the transfer's callback.
        {"a type that is no text", R"(data: {"type":5})", {}},
        {"a delta whose text is no text",
         R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":5}})",
         {}},
        {"a delta whose type is no text",
         R"(data: {"type":"content_block_delta","delta":{"type":["text_delta"],"text":"Hallo"}})",
         {}},
        {"an error whose members are no text",
         R"(data: {"type":"error","error":{"type":5,"message":{"text":"Overloaded"}}})",
         {{}, false, 502, "answer provider failed: error"}},
    };
    // Each line is parsed on its own, with a fresh end flag, so no case depends on an earlier one.
    for (const auto &c : cases)
        EXPECT_EQ(outcome_of(parse_anthropic, c.line), c.outcome) << c.name;
}

TEST(ProviderEvents, OpenAIsStream) {
    const struct {
        const char *name;
        std::string line;
        // The error's code decides the status: 503 is kept, while 500 and an error without a code
        // become 502. An error that has no text message is quoted as its JSON, which is why the
        // plain string "bad" keeps its quotation marks and {"message":5,"code":503} comes back
        // with its members sorted. The finish_reason ends nothing; only [DONE] does.
        Outcome outcome;
    } cases[] = {
        {"content",
         R"(data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"Hallo"},"finish_reason":null}]})",
         {{delta("Hallo")}}},
        {"the role first",
         R"(data: {"choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})",
         {}},
        {"reasoning only",
         R"(data: {"choices":[{"delta":{"reasoning_content":"thinking..."}}]})",
         {}},
        {"null content", R"(data: {"choices":[{"delta":{"content":null}}]})", {}},
        {"the finish", R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", {}},
        {"usage without choices", R"(data: {"choices":[],"usage":{"total_tokens":9}})", {}},
        {"the end", "data: [DONE]", {{kStop}, true}},
        {"an error in the stream",
         R"(data: {"error":{"code":500,"message":"KV cache full","type":"server_error"}})",
         {{}, false, 502, "answer provider failed: KV cache full"}},
        {"an overload in the stream",
         R"(data: {"error":{"code":503,"message":"Loading model"}})",
         {{}, false, 503, "answer provider failed: Loading model"}},
        {"an error as text",
         R"(data: {"error":"bad"})",
         {{}, false, 502, "answer provider failed: \"bad\""}},
        {"a comment", ": keep-alive", {}},
        {"an error whose message is no text",
         R"(data: {"error":{"message":5,"code":503}})",
         {{}, false, 503, R"(answer provider failed: {"code":503,"message":5})"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(outcome_of(parse_openai, c.line), c.outcome) << c.name;
}

TEST(ProviderEvents, AnErrorBodysExcerpt) {
    // This is given to excerpt() with every body. Just one body holds it, and there the expected
    // text has *** in its place.
    const std::string key = "sk-test-4711";
    const struct {
        const char *name;
        // The limit is 200 bytes, not characters, before the "..." is added. An x and 99 two-byte
        // characters make 199 bytes; a hundredth would end at 201, so it is dropped whole. Fifty
        // four-byte characters fill the 200 exactly. A body that isn't a JSON error is quoted as
        // it came.
        std::string body, text;
    } cases[] = {
        {"Anthropic's error",
         R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
         "invalid x-api-key"},
        {"OpenAI's error", R"({"error":{"message":"Loading model","code":503}})", "Loading model"},
        {"an error without a message", R"({"error":{"code":400}})", R"({"code":400})"},
        {"an error as text", R"({"error":"bad request"})", R"("bad request")"},
        {"a body of no error", R"({"content":"Hallo"})", R"({"content":"Hallo"})"},
        {"a proxy's page", "<html><body>502 Bad Gateway</body></html>",
         "<html><body>502 Bad Gateway</body></html>"},
        {"the key echoed", R"({"error":{"message":"bad key sk-test-4711"}})", "bad key ***"},
        {"a long message", std::string(250, 'x'), std::string(200, 'x') + "..."},
        // What goes into the program's JSON is text: stray bytes become U+FFFD, and a long
        // message is cut between characters.
        {"a proxy's page in Latin-1", "Ung\xfcltige Anfrage \xa9 1999",
         "Ung\uFFFDltige Anfrage \uFFFD 1999"},
        {"a long message of two-byte characters", "x" + repeated("\u00fc", 150),
         "x" + repeated("\u00fc", 99) + "..."},
        {"a long message of four-byte characters", repeated("\U0001F600", 60),
         repeated("\U0001F600", 50) + "..."},
        {"an error whose message is no text", R"({"error":{"message":5,"code":400}})",
         R"({"code":400,"message":5})"},
    };
    // The same call handles JSON, HTML and stray bytes, so none of these bodies may make excerpt()
    // throw.
    for (const auto &c : cases)
        EXPECT_EQ(excerpt(c.body, key), c.text) << c.name;
}
