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
};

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
};

Lines read_whole(const std::string &body) {
    SseReader reader;
    Lines out;
    reader.feed(body, out);
    reader.finish(out);
    return out;
}

} // namespace

TEST(SseReader, ReadsTheDataLinesWholeAndSplitAnywhere) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_whole(c.body), c.payloads);
        for (size_t at = 0; at <= c.body.size(); ++at) {
            SCOPED_TRACE(at);
            SseReader reader;
            Lines out;
            reader.feed(std::string_view(c.body).substr(0, at), out);
            reader.feed(std::string_view(c.body).substr(at), out);
            reader.finish(out);
            EXPECT_EQ(out, c.payloads);
        }
        SseReader reader;
        Lines out;
        for (const char b : c.body)
            reader.feed(std::string_view(&b, 1), out);
        reader.finish(out);
        EXPECT_EQ(out, c.payloads) << "fed a byte at a time";
    }
}

// A line comes out as soon as its break has arrived, not at the end of the body.
TEST(SseReader, HandsOnEachLineWhenItsBreakArrives) {
    SseReader reader;
    Lines out;
    reader.feed("data: a", out);
    EXPECT_TRUE(out.empty());
    reader.feed("\r", out);
    EXPECT_EQ(out, Lines{"a"});
    reader.feed("\ndata: b\n", out);
    EXPECT_EQ(out, (Lines{"a", "b"})) << "the LF of a CR LF split across reads ends nothing";
}
