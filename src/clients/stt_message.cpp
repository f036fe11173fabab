#include "clients/stt_message.h"

#include "wire.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace zelvora {

namespace {

SttMessage described(SttMessage::Kind kind, const char *what) {
    SttMessage m;
    m.kind = kind;
    m.text = QString::fromUtf8(what);
    return m;
}

SttMessage read(const nlohmann::json &message) {
    SttMessage m;
    if (message.is_object() && message.value("type", "") == wire::SESSION_LIMIT_MESSAGE) {
        m.kind = SttMessage::Kind::session_limit;
        m.max_seconds = std::max(message.value("max_seconds", 0), 0);
        m.idle_seconds = std::max(message.value("idle_seconds", 0), 0);
        return m;
    }
    if (message.is_object() && message.value("type", "") == wire::DECODING_MESSAGE) {
        m.kind = SttMessage::Kind::decoding;
        return m;
    }
    // Notices and metadata have no "channel": they read as a result without a transcript.
    const nlohmann::json channel = message.is_object() && message.contains("channel")
                                       ? message.at("channel")
                                       : nlohmann::json::object();
    const nlohmann::json alternatives =
        channel.value("alternatives", nlohmann::json::array({nlohmann::json::object()}));
    if (alternatives.is_array() && alternatives.empty())
        return described(SttMessage::Kind::unreadable,
                         "[json.exception.out_of_range.401] alternatives is an empty list");
    const std::string transcript = alternatives.at(0).value("transcript", "");
    if (transcript.empty())
        return m;
    m.kind = message.value("is_final", false) ? SttMessage::Kind::final : SttMessage::Kind::partial;
    m.text = QString::fromStdString(transcript);
    return m;
}

} // namespace

SttMessage parse_stt_message(const QString &text) {
    try {
        return read(nlohmann::json::parse(text.toStdString()));
    } catch (const nlohmann::json::parse_error &e) {
        return described(SttMessage::Kind::unreadable, e.what());
    } catch (const nlohmann::json::out_of_range &e) {
        return described(SttMessage::Kind::unreadable, e.what());
    } catch (const std::exception &e) {
        // A member of the wrong type: not a message the service sends.
        return described(SttMessage::Kind::malformed, e.what());
    }
}

} // namespace zelvora
