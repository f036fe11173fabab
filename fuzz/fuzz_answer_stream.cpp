// Any bytes as the answer stream's body, read in pieces cut where the input's first bytes
// say: the data lines are the same as when the body is read whole, none holds a line break,
// and every data line reads into an event without a crash, whose texts are valid Unicode
// (a piece of the answer never empty, a failure always saying why).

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
    // The first four bytes: how many cuts and where, the rest is the body.
    const unsigned cuts = data[0] % 8;
    unsigned seed = data[1] | data[2] << 8 | data[3] << 16;
    const std::string_view body(reinterpret_cast<const char *>(data + 4), size - 4);

    std::vector<std::string> whole;
    {
        SseReader reader;
        reader.feed(body, whole);
        reader.finish(whole);
    }

    std::vector<std::string> pieces;
    {
        SseReader reader;
        size_t at = 0;
        for (unsigned i = 0; i < cuts && at < body.size(); ++i) {
            seed = seed * 1103515245u + 12345u;
            const size_t n = (seed >> 8) % (body.size() - at + 1);
            reader.feed(body.substr(at, n), pieces);
            at += n;
        }
        reader.feed(body.substr(at), pieces);
        reader.finish(pieces);
    }
    if (pieces != whole)
        std::abort();

    QString answer;
    for (const std::string &payload : whole) {
        if (payload.find_first_of("\r\n") != std::string::npos)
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
