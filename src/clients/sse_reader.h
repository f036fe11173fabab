#pragma once
// SseReader: the data lines of a Server-Sent Events body, as its bytes arrive in reads split
// anywhere (inside a line, between a CR and its LF, inside a UTF-8 character).
//
// The answer stream carries one event per data line: each line written "data: " (with the
// blank) is handed on alone, never joined with the next; comments, the other fields (event,
// id, retry), blank lines and "data:" without the blank are dropped.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelvora {

class SseReader {
public:
    // The longest line the answer stream has a use for: an event with one piece of text is a
    // few hundred bytes. A body that goes on without a line break is broken, and is not
    // gathered until memory runs out.
    static constexpr std::size_t kMaxLine = 1 << 20;

    explicit SseReader(std::size_t max_line = kMaxLine)
        : _max_line(max_line) {}

    // Appends to `payloads` the data lines that `bytes` completes, without their "data: ".
    // False once a line has grown past the longest (then and after: nothing more is read).
    bool feed(std::string_view bytes, std::vector<std::string> &payloads);
    // The body ended: a last line without its line break counts as well.
    void finish(std::vector<std::string> &payloads);
    bool overlong() const { return _overlong; }

private:
    void _line_done(std::vector<std::string> &payloads);

    std::size_t _max_line;
    std::string _line;      // the line so far, without its break
    bool _after_cr = false; // the last byte was a CR, whose LF (if it comes) ends nothing
    bool _overlong = false; // a line grew past _max_line
};

} // namespace zelvora
