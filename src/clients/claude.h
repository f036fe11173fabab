#pragma once
// ClaudeClient: one question to the answer endpoint, the answer read back as Server-Sent
// Events while it is generated.

#include "core/constants.h"

#include <QString>

#include <atomic>
#include <functional>

namespace zelvora {

class ClaudeClient {
public:
    using TextCallback = std::function<void(const QString &)>;

    explicit ClaudeClient(QString base_url = BASE_URL, int timeout = 60,
                          QString ca_bundle = CA_BUNDLE);

    // Streams one answer on the calling thread. on_token gets the whole answer after each
    // piece; on_complete the whole answer at a normal end; on_error the failure's text.
    // Returns the answer, or what arrived before a failure.
    QString stream_answer(const QString &question, const QString &device_id,
                          const QString &token, const QString &language = QStringLiteral("de"),
                          const QString &mode = QStringLiteral("interview"),
                          const QString &length = QStringLiteral("medium"),
                          const TextCallback &on_token = {}, const TextCallback &on_complete = {},
                          const TextCallback &on_error = {});

    // Aborts every answer stream of this client, now and later (the program is closing).
    // Any thread.
    void cancel() { _cancelled = true; }

private:
    std::atomic<bool> _cancelled{false};
    QString _base;
    int _timeout;
    QString _ca_bundle;
};

} // namespace zelvora
