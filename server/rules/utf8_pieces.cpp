#include "rules/utf8_pieces.h"

namespace zelvora::server {

namespace {

constexpr const char *kReplacement = "\xEF\xBF\xBD";

// The length a lead byte announces (0: not a lead byte), and the range its first
// continuation byte must lie in (overlong forms, surrogates and code points past U+10FFFF
// are refused).
struct Lead {
    int length;
    unsigned char low, high;
};

Lead lead_of(unsigned char c) {
    // NUL is valid UTF-8 but no text: the answer comes back as the next question's history,
    // where the service refuses it (the engines take their texts as C strings).
    if (c == 0)
        return {0, 0, 0};
    if (c < 0x80)
        return {1, 0, 0};
    if (c >= 0xC2 && c <= 0xDF)
        return {2, 0x80, 0xBF};
    if (c == 0xE0)
        return {3, 0xA0, 0xBF};
    if (c == 0xED)
        return {3, 0x80, 0x9F};
    if (c >= 0xE1 && c <= 0xEF)
        return {3, 0x80, 0xBF};
    if (c == 0xF0)
        return {4, 0x90, 0xBF};
    if (c >= 0xF1 && c <= 0xF3)
        return {4, 0x80, 0xBF};
    if (c == 0xF4)
        return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

} // namespace

std::string take_whole_characters(std::string &pending, bool at_end) {
    std::string out;
    std::size_t at = 0;
    while (at < pending.size()) {
        const auto c = static_cast<unsigned char>(pending[at]);
        const Lead lead = lead_of(c);
        if (lead.length == 0) {
            out += kReplacement;
            ++at;
            continue;
        }
        // How many of the announced bytes are here and valid.
        int valid = 1;
        while (valid < lead.length && at + valid < pending.size()) {
            const auto b = static_cast<unsigned char>(pending[at + valid]);
            const bool ok = valid == 1 ? b >= lead.low && b <= lead.high : b >= 0x80 && b <= 0xBF;
            if (!ok)
                break;
            ++valid;
        }
        if (valid == lead.length) {
            out.append(pending, at, valid);
            at += valid;
        } else if (at + valid == pending.size() && !at_end) {
            break; // the rest of the character may come with the next piece
        } else {
            out += kReplacement; // a broken sequence: one replacement, go on after it
            at += valid;
        }
    }
    pending.erase(0, at);
    return out;
}

} // namespace zelvora::server
