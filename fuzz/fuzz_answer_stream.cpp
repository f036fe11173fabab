// Any bytes as the answer stream's body, read in pieces cut where the input's first bytes
// say: the data lines, and whether a line was too long, are the same as when the body is read
// whole; none holds a line break or is longer than the longest line; and every data line
// reads into an event without a crash, whose texts are valid Unicode (a piece of the answer
// never empty, a failure always saying why).

#include "clients/answer_event.h"
#include "clients/sse_reader.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace zelvora;
using Kind = AnswerEvent::Kind;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4)
        return 0;
    // The first four bytes: how many cuts and where, and the longest line (the reader's own
    // unless the top bits name a short one); the rest is the body.
    const unsigned cuts = data[0] % 8;
    const size_t max_line = (data[0] >> 3) ? (data[0] >> 3) * 3u : SseReader::kMaxLine;
    unsigned seed = data[1] | data[2] << 8 | data[3] << 16;
    const std::string_view body(reinterpret_cast<const char *>(data + 4), size - 4);

    std::vector<std::string> whole;
    SseReader once(max_line);
    if (once.feed(body, whole) == once.overlong())
        std::abort();
    once.finish(whole);

    std::vector<std::string> pieces;
    SseReader cut(max_line);
    size_t at = 0;
    bool refused = false;
    for (unsigned i = 0; i <= cuts; ++i) {
        size_t n = body.size() - at;
        if (i < cuts) {
            seed = seed * 1103515245u + 12345u;
            n = (seed >> 8) % (n + 1);
        }
        const bool took = cut.feed(body.substr(at, n), pieces);
        if (refused && took) // a reader that refused a line takes nothing after it
            std::abort();
        refused = refused || !took;
        at += n;
    }
    cut.finish(pieces);
    if (pieces != whole || cut.overlong() != once.overlong() || refused != cut.overlong())
        std::abort();

    QString answer;
    for (const std::string &payload : whole) {
        if (payload.find_first_of("\r\n") != std::string::npos ||
            payload.size() + 6 > max_line) // "data: " and the payload make the line
            std::abort();
        const AnswerEvent e = read_answer_event(payload);
        if (!QStringView(e.text).isValidUtf16())
            std::abort();
        switch (e.kind) {
        case Kind::text:
            if (e.text.isEmpty())
                std::abort();
            answer += e.text;
            break;
        case Kind::failed:
            if (e.text.isEmpty())
                std::abort();
            break;
        case Kind::skipped:
        case Kind::end:
            if (!e.text.isEmpty())
                std::abort();
            break;
        }
    }
    // What is shown and kept of the answer survives its way through UTF-8 unchanged.
    if (QString::fromUtf8(answer.toUtf8()) != answer)
        std::abort();
    return 0;
}
