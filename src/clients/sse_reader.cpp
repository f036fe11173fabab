#include "clients/sse_reader.h"

namespace zelvora {

namespace {

constexpr std::string_view kDataField = "data: ";

} // namespace

bool SseReader::feed(std::string_view bytes, std::vector<std::string> &payloads) {
    // Lines end in LF, CR LF or CR, as Server-Sent Events define.
    for (const char c : bytes) {
        if (_overlong)
            return false;
        if (_after_cr && c == '\n') { // the LF of a CR LF pair
            _after_cr = false;
            continue;
        }
        _after_cr = c == '\r';
        if (c == '\n' || c == '\r') {
            _line_done(payloads);
        } else if (_line.size() < _max_line) {
            _line += c;
        } else {
            _overlong = true;
            _line.clear();
        }
    }
    return !_overlong;
}

void SseReader::finish(std::vector<std::string> &payloads) {
    if (!_line.empty() && !_overlong)
        _line_done(payloads);
    _after_cr = false;
}

void SseReader::_line_done(std::vector<std::string> &payloads) {
    if (_line.size() >= kDataField.size() && std::string_view(_line).starts_with(kDataField))
        payloads.push_back(_line.substr(kDataField.size()));
    _line.clear();
}

} // namespace zelvora
