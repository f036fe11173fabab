#pragma once
// What the answer and speech relays read from a provider: the lines of its event stream, the
// answer steps each event yields, and the short text of an error body. Any bytes get an
// answer here, never a fault: a provider, or a proxy in front of it, may send anything.

#include "rules/engine_contract.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvora::server {

// The lines of an event stream as its bytes come, in pieces of any size: a line ends at LF,
// carriage returns are dropped.
class EventLines {
public:
    // Hands each whole line to `line`, which returns false to read no further; false then.
    bool feed(std::string_view bytes, const std::function<bool(const std::string &)> &line);

private:
    std::string _line; // the line begun, not yet ended
};

// The data of an event stream's line ("data: x" or "data:x"); empty for any other line.
std::string payload_of(const std::string &line);

// One line of a provider's event stream to the answer steps it yields: `end` is set at the
// provider's end marker, Refusal thrown at its error event.
// Anthropic Messages API: text deltas pass on, message_stop ends, an error event breaks.
std::vector<AnswerStep> parse_anthropic(const std::string &line, bool &end);
// OpenAI-compatible chat completions: content pieces pass on, [DONE] ends.
std::vector<AnswerStep> parse_openai(const std::string &line, bool &end);

// A provider's error body as the program's status line shows it: its error's message when it
// has one, else the body; at most 200 bytes and an ellipsis, `key` masked.
std::string excerpt(const std::string &body, const std::string &key);

// What a provider's refusal becomes for the program: a rate limit and an overload keep their
// status (with the provider's Retry-After), so the program knows that a later try may work;
// every other status is the relay's own failure.
int program_status(long provider_status);

} // namespace zelvora::server
