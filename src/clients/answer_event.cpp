/*
 * Sorts one payload of the answer stream into a single event and keeps no state between calls. The
 * end marker is compared as plain text first, since it isn't valid JSON; everything else is parsed
 * and told apart by its "type". A payload with nothing for the answer gives the default, skipped
 * event, while a wrong shape gives a failure with its reason.
 */
#include "clients/answer_event.h"

#include "wire.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace zelvora {

namespace {

AnswerEvent failed(const std::string &why) {
    return {AnswerEvent::Kind::failed, QString::fromStdString(why)};
}

} // namespace

AnswerEvent read_answer_event(const std::string &payload) {
    if (payload == "[DONE]")
        return {AnswerEvent::Kind::end, {}};
    // The false turns parse exceptions off: bad input gives a discarded value, which matters
    // because this call stands outside the try.
    const nlohmann::json event = nlohmann::json::parse(payload, nullptr, false);
    if (event.is_discarded())
        return {}; // not JSON: skipped
    try {
        if (!event.is_object())
            return failed("event is not a JSON object: " + payload);
        const auto type_member = event.find("type");
        if (type_member == event.end() || !type_member->is_string())
            return {}; // no type, or not a text: not an event of ours
        const std::string type = type_member->get<std::string>();
        if (type == wire::TEXT_DELTA_EVENT) {
            // A missing "delta" becomes an empty object and is skipped below; "delta": null is
            // present, so it fails.
            const nlohmann::json delta = event.value("delta", nlohmann::json::object());
            if (!delta.is_object())
                return failed("\"delta\" is not an object");
            const auto text = delta.find("text");
            if (text == delta.end())
                return {};
            if (!text->is_string())
                return failed("\"text\" is not a text");
            const std::string piece = text->get<std::string>();
            if (piece.empty())
                return {};
            return {AnswerEvent::Kind::text, QString::fromStdString(piece)};
        }
        if (type == wire::MESSAGE_STOP_EVENT)
            return {AnswerEvent::Kind::end, {}};
        if (type == wire::ERROR_EVENT) {
            // The service ends the answer and says why: that is the failure shown.
            const nlohmann::json error = event.value("error", nlohmann::json::object());
            // A "message" that isn't a string makes value() throw, and the catch below reports the
            // library's text instead.
            const std::string message =
                error.is_object() ? error.value("message", std::string()) : std::string();
            return failed(message.empty() ? "the service ended the answer" : message);
        }
        return {};
    } catch (const std::exception &e) {
        return failed(e.what());
    }
}

} // namespace zelvora
