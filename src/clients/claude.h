#pragma once
// ClaudeClient: one question to the answer endpoint, the answer read back as Server-Sent
// Events while it is generated.

#include "clients/client_error.h"
#include "core/constants.h"

#include <QString>
#include <QVector>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

namespace zelvora {

// One earlier question of the conversation and its answer.
struct AnswerTurn {
    QString question, answer;
    bool cut = false; // the answer broke off: what arrived of it
};

// What goes with a question beyond its words; each part is left out of the request when empty,
// so an answer without context is asked exactly as before.
struct AnswerContext {
    QVector<AnswerTurn> history; // the conversation's earlier turns, oldest first
    QString background;          // what the user tells about themselves
    QString screen;              // text read from the user's screen
    // The language to answer in (empty: the one spoken) and the one its key points follow it
    // in (empty: none); codes of LANGUAGES.
    QString answer_language, key_points_language;
    bool empty() const {
        return history.isEmpty() && background.isEmpty() && screen.isEmpty() &&
               answer_language.isEmpty() && key_points_language.isEmpty();
    }
};

// How one answer may end early, and how it meets a busy service.
struct AnswerCall {
    // Ends this answer once true (a newer question took its place): the transfer is aborted,
    // the service sees its client go, and what arrived is returned without on_complete or
    // on_error. Null: only cancel() ends it.
    const std::atomic<bool> *stop = nullptr;
    // A refusal that says the service is busy (503, 429), before any text, is asked again this
    // many times at most, after 0.5 s, 1 s, 2 s, ...: one answer at a time on the service's
    // local engine frees up as soon as the answer before it has been given up.
    int busy_retries = 0;
};

// The answer request's JSON body: the question, language, mode and length in this order, then
// the context's parts that are there ("history", "background", "screen", "answer_language",
// "key_points_language").
std::string answer_request_body(const QString &question, const QString &language,
                                const QString &mode, const QString &length,
                                const AnswerContext &context);

class ClaudeClient {
public:
    using TextCallback = std::function<void(const QString &)>;

    // A fresh answer token; throws when none can be had.
    using TokenRefresh = std::function<QString()>;

    explicit ClaudeClient(QString base_url = BASE_URL, int timeout = 60,
                          QString ca_bundle = CA_BUNDLE);

    // Where a fresh token comes from when the service refuses the one given (401, an expired
    // token): the answer is then asked for once more with it. Without one, the 401 is the
    // failure. Set before the first answer.
    void set_token_refresh(TokenRefresh refresh);

    // Streams one answer on the calling thread. on_token gets the whole answer after each
    // piece; on_complete the whole answer at a normal end; on_error the failure's text.
    // Returns the answer, or what arrived before a failure (or before `call.stop`).
    QString stream_answer(const QString &question, const QString &device_id, const QString &token,
                          const QString &language = QStringLiteral("de"),
                          const QString &mode = QStringLiteral("interview"),
                          const QString &length = QStringLiteral("medium"),
                          const TextCallback &on_token = {}, const TextCallback &on_complete = {},
                          const TextCallback &on_error = {}, const AnswerContext &context = {},
                          const AnswerCall &call = {});

    // Aborts every answer stream of this client, now and later (the program is closing).
    // Any thread.
    void cancel() { _cancelled = true; }

private:
    // A failure after some of the answer arrived: the part is still returned.
    struct PartialAnswer : std::runtime_error {
        PartialAnswer(FailureKind k, const std::string &message, QString a)
            : std::runtime_error(message)
            , kind(k)
            , answer(std::move(a)) {}
        FailureKind kind;
        QString answer;
    };

    // One request; throws ClientError before any text, PartialAnswer after some.
    QString _stream(const std::string &body, const QString &device_id, const QString &token,
                    const TextCallback &on_token, const std::atomic<bool> *stop);
    // _stream, asked again while the service says it is busy (call.busy_retries times).
    QString _stream_when_free(const std::string &body, const QString &device_id,
                              const QString &token, const TextCallback &on_token,
                              const AnswerCall &call);
    // Waits `ms`, or less once the client or `stop` is cancelled; false then.
    bool _pause(int ms, const std::atomic<bool> *stop) const;
    bool _stopped(const std::atomic<bool> *stop) const { return _cancelled || (stop && *stop); }
    static void _report_failure(const char *what, const TextCallback &on_error);

    TokenRefresh _refresh;
    std::atomic<bool> _cancelled{false};
    QString _base;
    int _timeout;
    QString _ca_bundle;
};

} // namespace zelvora
