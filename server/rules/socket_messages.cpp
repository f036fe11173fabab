/*
 * Sorts the speech-to-text relay's JSON text messages by their "type" and words a provider's
 * refusal. The functions that classify or rebuild a message all read it through message_type, so
 * they agree on what counts as a type. Nothing is kept between calls, and input that isn't JSON
 * takes a fallback instead of throwing.
 */
#include "rules/socket_messages.h"

#include "rules/engine_contract.h"
#include "rules/utf8_pieces.h"
#include "wire.h"

#include <nlohmann/json.hpp>

namespace zelvora::server {

std::string message_type(const std::string &text) {
    // With exceptions off, bad JSON yields a discarded value, which is no object, so it ends as an
    // empty type like a missing or non-string one.
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    return message.is_object() && message.contains("type") && message.at("type").is_string()
               ? message.at("type").get<std::string>()
               : std::string();
}

ProgramRequest program_request(const std::string &text) {
    const std::string type = message_type(text);
    if (type == wire::CLOSE_STREAM_MESSAGE)
        return ProgramRequest::CloseStream;
    if (type == wire::KEEP_ALIVE_MESSAGE)
        return ProgramRequest::KeepAlive;
    if (type == wire::FINALIZE_MESSAGE)
        return ProgramRequest::Finalize;
    return ProgramRequest::Other;
}

std::optional<std::string> provider_request(const std::string &text) {
    const std::string type = message_type(text);
    if (type != wire::CLOSE_STREAM_MESSAGE && type != wire::KEEP_ALIVE_MESSAGE &&
        type != wire::FINALIZE_MESSAGE)
        return std::nullopt;
    return nlohmann::json{{"type", type}}.dump();
}

bool passes_to_program(const std::string &provider_message) {
    return message_type(provider_message) == wire::RESULTS_MESSAGE;
}

std::string provider_refusal(int status, const std::string &body, const std::string &error_header,
                             const std::string &secret) {
    std::string message;
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_object())
        for (const char *key : {"err_msg", "message", "error"})
            if (parsed.contains(key) && parsed.at(key).is_string()) {
                // The first key holding a string wins, even an empty one; the header then takes
                // over.
                message = parsed.at(key).get<std::string>();
                break;
            }
    // A header's bytes may be anything: the text goes out in a close frame, which carries
    // UTF-8 only, so each stray byte becomes U+FFFD.
    if (message.empty())
        message = error_header;
    message = take_whole_characters(message, true);
    std::string text =
        "speech-to-text provider refused the connection: HTTP " + std::to_string(status);
    // Status 401 with the body message "bad key" ends in "HTTP 401: bad key"; with no message the
    // text stops at the status.
    if (!message.empty())
        text += ": " + without_secret(message, secret);
    return text;
}

} // namespace zelvora::server
