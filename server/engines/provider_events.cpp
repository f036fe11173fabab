/*
 * Turns a provider's raw bytes into answer steps, and its error bodies into short text. EventLines
 * joins the bytes into lines; each line goes to one of the two parsers, which takes the data out
 * with payload_of() and parses it as JSON without exceptions. A parser yields at most one step per
 * line, and none for data it doesn't know. The end is told through `end`, a provider's failure by
 * a thrown Refusal. The parsers keep no state: the unfinished line in EventLines is all that lasts
 * between calls.
 */
#include "engines/provider_events.h"

#include "engines/step_channel.h"
#include "rules/utf8_pieces.h"
#include "wire.h"

#include <nlohmann/json.hpp>

namespace zelvora::server {

using nlohmann::json;

namespace {

// `object`'s member `key` when it is text, else `fallback`: a provider's member of another
// type is no reason to fail (nlohmann's value() throws for it).
std::string text_of(const json &object, const char *key, const std::string &fallback) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

constexpr std::size_t kExcerptBytes = 200;

} // namespace

bool EventLines::feed(std::string_view bytes,
                      const std::function<bool(const std::string &)> &line) {
    for (const char c : bytes) {
        if (c == '\r')
            continue;
        if (c != '\n') {
            _line += c;
            continue;
        }
        // The member is emptied before the call, so the next line starts clear even if `line`
        // throws. "data: a" in one piece and "b" with its LF in the next give a single call with
        // "data: ab".
        const std::string whole = std::move(_line);
        _line.clear();
        if (!line(whole))
            return false;
    }
    return true;
}

// The key is masked before the cut: a key lying across byte 200 would otherwise be cut in two and
// no longer match.
std::string excerpt(const std::string &body, const std::string &key) {
    std::string message = body;
    // With `false` a body that is no JSON gives a discarded value instead of an exception; that is
    // no object, so the body itself stays the message.
    const json j = json::parse(body, nullptr, false);
    if (j.is_object() && j.contains("error")) {
        const json &e = j.at("error");
        message = e.is_object() ? text_of(e, "message", e.dump()) : e.dump();
    }
    // The excerpt goes into JSON and a status line: a body that is no UTF-8 (a proxy's page in
    // Latin-1) gets U+FFFD for each stray byte, and the cut falls between characters.
    message = without_secret(std::move(message), key);
    message = take_whole_characters(message, true);
    if (message.size() <= kExcerptBytes)
        return message;
    std::size_t cut = kExcerptBytes;
    // A byte 10xxxxxx continues a character. If one of three bytes starts at 199, byte 200 is such
    // a byte, so the cut moves back to 199 and the whole character goes.
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80)
        --cut;
    return message.substr(0, cut) + "...";
}

int program_status(long provider_status) {
    return provider_status == 429 || provider_status == 503 ? static_cast<int>(provider_status)
                                                            : 502;
}

std::string payload_of(const std::string &line) {
    return line.rfind("data:", 0) == 0 ? line.substr(line.size() > 5 && line[5] == ' ' ? 6 : 5)
                                       : std::string();
}

std::vector<AnswerStep> parse_anthropic(const std::string &line, bool &end) {
    const std::string payload = payload_of(line);
    if (payload.empty())
        return {};
    const json event = json::parse(payload, nullptr, false);
    if (!event.is_object())
        return {};
    const std::string type = text_of(event, "type", "");
    if (type == wire::TEXT_DELTA_EVENT) {
        const json delta = event.value("delta", json::object());
        if (delta.is_object() && text_of(delta, "type", "") == wire::TEXT_DELTA_TYPE) {
            const std::string text = text_of(delta, "text", "");
            if (!text.empty())
                return {{AnswerStep::Event, delta_event(text), 0}};
        }
        return {};
    }
    if (type == wire::MESSAGE_STOP_EVENT) {
        end = true;
        return {{AnswerStep::Event, stop_event(), 0}};
    }
    if (type == wire::ERROR_EVENT) {
        const json error = event.value("error", json::object());
        const std::string kind = error.is_object() ? text_of(error, "type", "") : "";
        const std::string message = error.is_object() ? text_of(error, "message", kind) : "";
        // The HTTP status of a running stream was sent long before, so the status is derived from
        // the error's type.
        const int status = kind == "rate_limit_error"   ? 429
                           : kind == "overloaded_error" ? 503
                                                        : 502;
        throw Refusal(status, "answer provider failed: " + (message.empty() ? "error" : message));
    }
    return {}; // ping, message_start, content_block_start/stop, message_delta, unknown
}

std::vector<AnswerStep> parse_openai(const std::string &line, bool &end) {
    const std::string payload = payload_of(line);
    if (payload.empty())
        return {};
    // Tested before the parse, because this marker is not valid JSON and would be skipped as an
    // unknown line.
    if (payload == "[DONE]") {
        end = true;
        return {{AnswerStep::Event, stop_event(), 0}};
    }
    const json chunk = json::parse(payload, nullptr, false);
    // An error in the stream (llama.cpp's server, vLLM, OpenAI itself): the answer ends there.
    if (chunk.is_object() && chunk.contains("error")) {
        const json &error = chunk["error"];
        const std::string message =
            error.is_object() ? text_of(error, "message", error.dump()) : error.dump();
        // Some providers send text or null as the code; that counts as 0, which program_status()
        // turns into 502, while a numeric 429 stays 429.
        const int code = error.is_object() && error.value("code", json()).is_number_integer()
                             ? error["code"].get<int>()
                             : 0;
        throw Refusal(program_status(code), "answer provider failed: " + message);
    }
    // These checks must come first: operator[] on a const json is undefined for a missing key.
    if (!chunk.is_object() || !chunk.contains("choices") || !chunk["choices"].is_array() ||
        chunk["choices"].empty())
        return {};
    const json &choice = chunk["choices"][0];
    if (!choice.is_object() || !choice.contains("delta") || !choice["delta"].is_object())
        return {};
    const json &delta = choice["delta"];
    if (!delta.contains("content") || !delta["content"].is_string())
        return {}; // null content, reasoning-only chunks
    const std::string text = delta["content"].get<std::string>();
    if (text.empty())
        return {};
    return {{AnswerStep::Event, delta_event(text), 0}};
}

} // namespace zelvora::server
