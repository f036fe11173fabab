// The answer stream's data lines out of its bytes, whole and split at every byte.

#include "clients/sse_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zelvora;
using Lines = std::vector<std::string>;

namespace {

struct Case {
    const char *name;
    std::string body;
    Lines payloads;
    // Counts the bytes of a line with its field name but without its break: with a limit of 8,
    // "data: ab" passes, also before CR LF, and "data: abc" with 9 is too long.
    std::size_t max_line = SseReader::kMaxLine;
    bool overlong = false; // a line grew past max_line: nothing after it is read
};

// A payload is what follows exactly "data: ", so a line without the blank gives nothing and a
// second blank belongs to the payload. Neighbouring data lines are not joined. The NUL case passes
// its length, 10, because a string built from the bare literal would end at the NUL.
const Case kCases[] = {
    {"events apart", "data: a\n\ndata: b\n\n", {"a", "b"}},
    {"CR LF", "data: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}},
    {"CR alone", "data: a\r\rdata: b\r", {"a", "b"}},
    {"line breaks mixed", "data: a\r\ndata: b\rdata: c\n", {"a", "b", "c"}},
    {"data lines stand alone", "data: {\"a\":\ndata: 1}\n\n", {"{\"a\":", "1}"}},
    {"comments and other fields",
     ": keep-alive\nevent: content_block_delta\nid: 7\nretry: 100\ndata: x\n\n",
     {"x"}},
    {"data without the blank", "data:{\"a\":1}\ndata:\n", {}},
    {"field names are exact", "Data: a\n data: b\ndata : c\n", {}},
    {"empty data", "data: \n", {""}},
    {"two blanks keep one", "data:  x\n", {" x"}},
    {"last line without a break", "data: a\n\ndata: last", {"a", "last"}},
    {"a break alone", "\n\r\n\r", {}},
    {"multi-byte text", "data: {\"text\":\"Grüße 😀 ü\"}\r\n\r\n", {"{\"text\":\"Grüße 😀 ü\"}"}},
    {"NUL bytes kept", std::string("data: a\0b\n", 10), {std::string("a\0b", 3)}},
    {"the end marker is a payload", "data: [DONE]\n\ndata: after\n", {"[DONE]", "after"}},
    {"empty body", "", {}},
    {"a line of the longest", "data: ab\n", {"ab"}, 8},
    {"a line of the longest, CR LF", "data: ab\r\n", {"ab"}, 8},
    {"a line past the longest", "data: a\ndata: abc\ndata: b\n", {"a"}, 8, true},
    {"a comment past the longest", ": keep-alive, keep-alive\ndata: b\n", {}, 8, true},
    {"no line break at all", std::string(64, 'x'), {}, 16, true},
};

struct Read {
    Lines payloads;
    bool overlong = false;
};

// Reads `body` cut at `cuts` (ascending); every feed after an overlong line says so.
Read read_cut(const Case &c, const std::vector<size_t> &cuts) {
    SseReader reader(c.max_line);
    Read r;
    size_t at = 0;
    bool refused = false;
    // Runs once more than there are cuts, so the last piece reaches to the end of the body. A cut
    // at 3 in 10 bytes feeds 0 to 3 and 3 to 10; no cuts feed the body whole.
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t end = i < cuts.size() ? cuts[i] : c.body.size();
        const bool took = reader.feed(std::string_view(c.body).substr(at, end - at), r.payloads);
        EXPECT_FALSE(refused && took) << "a reader that refused takes nothing more";
        refused = refused || !took;
        at = end;
    }
    // Hands on a last line that had no break, such as "last" in "data: a\n\ndata: last".
    reader.finish(r.payloads);
    r.overlong = reader.overlong();
    // finish() reports no refusal of its own, so this also demands that an overlong line is
    // noticed while it is being fed.
    EXPECT_EQ(refused, r.overlong);
    return r;
}

} // namespace

TEST(SseReader, ReadsTheDataLinesWholeAndSplitAnywhere) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const Read whole = read_cut(c, {});
        EXPECT_EQ(whole.payloads, c.payloads);
        EXPECT_EQ(whole.overlong, c.overlong);
        // The first and the last position give an empty feed before or after the body, which must
        // change nothing.
        for (size_t at = 0; at <= c.body.size(); ++at) {
            SCOPED_TRACE(at);
            const Read split = read_cut(c, {at});
            EXPECT_EQ(split.payloads, c.payloads);
            EXPECT_EQ(split.overlong, c.overlong);
        }
        std::vector<size_t> every;
        for (size_t at = 1; at < c.body.size(); ++at)
            every.push_back(at);
        const Read bytewise = read_cut(c, every);
        EXPECT_EQ(bytewise.payloads, c.payloads) << "fed a byte at a time";
        EXPECT_EQ(bytewise.overlong, c.overlong);
    }
}

// A line comes out as soon as its break has arrived, not at the end of the body.
TEST(SseReader, HandsOnEachLineWhenItsBreakArrives) {
    SseReader reader;
    Lines out;
    reader.feed("data: a", out);
    EXPECT_TRUE(out.empty());
    // The CR ends the line without waiting to see whether an LF follows, so the reader has to
    // remember it and skip an LF at the start of the next feed.
    reader.feed("\r", out);
    EXPECT_EQ(out, Lines{"a"});
    reader.feed("\ndata: b\n", out);
    EXPECT_EQ(out, (Lines{"a", "b"})) << "the LF of a CR LF split across reads ends nothing";
}
