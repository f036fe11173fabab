#pragma once
// SseReader: the data lines of a Server-Sent Events body, as its bytes arrive in reads split
// anywhere (inside a line, between a CR and its LF, inside a UTF-8 character).
//
// The answer stream carries one event per data line: each line written "data: " (with the
// blank) is handed on alone, never joined with the next; comments, the other fields (event,
// id, retry), blank lines and "data:" without the blank are dropped.

#include <string>
#include <string_view>
#include <vector>

namespace zelvora {

class SseReader {
public:
    // Appends to `payloads` the data lines that `bytes` completes, without their "data: ".
    void feed(std::string_view bytes, std::vector<std::string> &payloads);
    // The body ended: a last line without its line break counts as well.
    void finish(std::vector<std::string> &payloads);

private:
    void _line_done(std::vector<std::string> &payloads);

    std::string _line;      // the line so far, without its break
    bool _after_cr = false; // the last byte was a CR, whose LF (if it comes) ends nothing
};

} // namespace zelvora
