#include "engines/provider_events.h"

#include "engines/step_channel.h"
#include "wire.h"

#include <nlohmann/json.hpp>

namespace zelvora::server {

using nlohmann::json;

bool EventLines::feed(std::string_view bytes,
                      const std::function<bool(const std::string &)> &line) {
    for (const char c : bytes) {
        if (c == '\r')
            continue;
        if (c != '\n') {
            _line += c;
            continue;
        }
        const std::string whole = std::move(_line);
        _line.clear();
        if (!line(whole))
            return false;
    }
    return true;
}

std::string excerpt(const std::string &body, const std::string &key) {
    std::string message = body;
    const json j = json::parse(body, nullptr, false);
    if (j.is_object() && j.contains("error")) {
        const json &e = j.at("error");
        message = e.is_object() ? e.value("message", e.dump()) : e.dump();
    }
    message = without_secret(std::move(message), key);
    return message.size() > 200 ? message.substr(0, 200) + "..." : message;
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
    const std::string type = event.value("type", "");
    if (type == wire::TEXT_DELTA_EVENT) {
        const json delta = event.value("delta", json::object());
        if (delta.is_object() && delta.value("type", "") == wire::TEXT_DELTA_TYPE) {
            const std::string text = delta.value("text", "");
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
        const std::string kind = error.is_object() ? error.value("type", "") : "";
        const std::string message = error.is_object() ? error.value("message", kind) : "";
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
    if (payload == "[DONE]") {
        end = true;
        return {{AnswerStep::Event, stop_event(), 0}};
    }
    const json chunk = json::parse(payload, nullptr, false);
    // An error in the stream (llama.cpp's server, vLLM, OpenAI itself): the answer ends there.
    if (chunk.is_object() && chunk.contains("error")) {
        const json &error = chunk["error"];
        const std::string message =
            error.is_object() ? error.value("message", error.dump()) : error.dump();
        const int code = error.is_object() && error.value("code", json()).is_number_integer()
                             ? error["code"].get<int>()
                             : 0;
        throw Refusal(program_status(code), "answer provider failed: " + message);
    }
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
