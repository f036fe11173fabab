#include "clients/stt_message.h"

#include "wire.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace zelvora {

namespace {

SttMessage described(SttMessage::Kind kind, const char *what) {
    SttMessage m;
    m.kind = kind;
    m.text = QString::fromUtf8(what);
    return m;
}

// A bound the service named, in whole seconds: 0 when it named none (absent, zero or below),
// and at most what an int holds (a larger one is read as that). Read as a double, so that no
// number the service could write turns into an int it doesn't hold; a member that is not a
// number throws, as a message of the wrong shape.
int seconds_member(const nlohmann::json &message, const char *name) {
    const double seconds = message.value(name, 0.0);
    if (!(seconds > 0))
        return 0;
    if (seconds >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return static_cast<int>(seconds);
}

SttMessage read(const nlohmann::json &message) {
    SttMessage m;
    if (message.is_object() && message.value("type", "") == wire::SESSION_LIMIT_MESSAGE) {
        m.kind = SttMessage::Kind::session_limit;
        m.max_seconds = seconds_member(message, "max_seconds");
        m.idle_seconds = seconds_member(message, "idle_seconds");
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
