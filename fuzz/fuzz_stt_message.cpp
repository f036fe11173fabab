// Any bytes as a text message of the speech-to-text socket: it is read without a crash into
// one kind; every text it yields is valid Unicode, a transcript is never empty and reads back
// the same when the service sends it again, and a session limit is never below zero.

#include "clients/stt_message.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

using namespace zelvora;
using Kind = SttMessage::Kind;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The socket hands over text frames as QString, decoded from UTF-8.
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const SttMessage m = parse_stt_message(text);
    if (!QStringView(m.text).isValidUtf16())
        std::abort();
    if (m.max_seconds < 0 || m.idle_seconds < 0)
        std::abort();
    if (m.kind != Kind::session_limit && (m.max_seconds != 0 || m.idle_seconds != 0))
        std::abort();
    switch (m.kind) {
    case Kind::partial:
    case Kind::final: {
        if (m.text.isEmpty())
            std::abort();
        // The same transcript in a message of the service's own shape reads back unchanged.
        const nlohmann::json again = {
            {"channel", {{"alternatives", {{{"transcript", m.text.toStdString()}}}}}},
            {"is_final", m.kind == Kind::final}};
        const SttMessage back = parse_stt_message(QString::fromStdString(again.dump()));
        if (back.kind != m.kind || back.text != m.text)
            std::abort();
        break;
    }
    case Kind::unreadable:
    case Kind::malformed:
        if (m.text.isEmpty()) // the log line and the error report say why
            std::abort();
        break;
    case Kind::ignored:
    case Kind::decoding:
    case Kind::session_limit:
        if (!m.text.isEmpty())
            std::abort();
        break;
    }
    return 0;
}
