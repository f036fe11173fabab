#include "clients/claude.h"

#include "clients/answer_event.h"
#include "clients/client_error.h"
#include "clients/http_transfer.h"
#include "clients/sse_reader.h"
#include "core/logging.h"
#include "wire.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace zelvora {

ClaudeClient::ClaudeClient(QString base_url, int timeout, QString ca_bundle)
    : _base(std::move(base_url))
    , _timeout(timeout)
    , _ca_bundle(std::move(ca_bundle)) {}

void ClaudeClient::set_token_refresh(TokenRefresh refresh) {
    _refresh = std::move(refresh);
}

QString ClaudeClient::stream_answer(const QString &question, const QString &device_id,
                                    const QString &token, const QString &language,
                                    const QString &mode, const QString &length,
                                    const TextCallback &on_token, const TextCallback &on_complete,
                                    const TextCallback &on_error, const AnswerContext &context,
                                    const AnswerCall &call) {
    const std::string body = answer_request_body(question, language, mode, length, context);
    QString answer;
    // Stopped by its caller: not a failure, and not whole either.
    const auto stopped_here = [&](const QString &part) {
        qCInfo(lcClaude).noquote()
            << QStringLiteral("Answer stream stopped by its caller (%1 characters kept)")
                   .arg(part.size());
        return part;
    };
    try {
        try {
            answer = _stream_when_free(body, device_id, token, on_token, call);
        } catch (const ClientError &e) {
            // An expired token: the service refused before any text, so one more try with a
            // fresh token starts the answer again.
            if (!e.unauthorized() || !_refresh || _stopped(call.stop))
                throw;
            qCInfo(lcClaude).noquote()
                << QStringLiteral("Answer token refused, retrying with a fresh one");
            answer = _stream_when_free(body, device_id, _refresh(), on_token, call);
        }
        if (call.stop && *call.stop && !_cancelled)
            return stopped_here(answer);
        if (on_complete)
            on_complete(answer);
        return answer;
    } catch (const PartialAnswer &e) {
        if (call.stop && *call.stop && !_cancelled)
            return stopped_here(e.answer);
        _report_failure(e.what(), on_error);
        return e.answer;
    } catch (const std::exception &e) {
        if (call.stop && *call.stop && !_cancelled)
            return stopped_here(answer);
        _report_failure(e.what(), on_error);
        return answer;
    }
}

QString ClaudeClient::_stream_when_free(const std::string &body, const QString &device_id,
                                        const QString &token, const TextCallback &on_token,
                                        const AnswerCall &call) {
    int wait_ms = 500;
    for (int tries = 0;; ++tries) {
        try {
            return _stream(body, device_id, token, on_token, call.stop);
        } catch (const ClientError &e) {
            const bool busy =
                e.kind() == FailureKind::http_status && (e.status() == 503 || e.status() == 429);
            if (!busy || tries >= call.busy_retries || _stopped(call.stop))
                throw;
            qCInfo(lcClaude).noquote()
                << QStringLiteral("Answer service busy (HTTP %1), asking again in %2 s")
                       .arg(e.status())
                       .arg(wait_ms / 1000.0);
            if (!_pause(wait_ms, call.stop))
                throw;
            wait_ms *= 2;
        }
    }
}

bool ClaudeClient::_pause(int ms, const std::atomic<bool> *stop) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (_stopped(stop))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !_stopped(stop);
}

void ClaudeClient::_report_failure(const char *what, const TextCallback &on_error) {
    qCCritical(lcClaude).noquote()
        << QStringLiteral("Claude streaming error: %1").arg(QString::fromUtf8(what));
    if (on_error)
        on_error(QString::fromUtf8(what));
}

std::string answer_request_body(const QString &question, const QString &language,
                                const QString &mode, const QString &length,
                                const AnswerContext &context) {
    // The design's member order: question, language, mode, length; the context after them.
    nlohmann::ordered_json body = {{"question", question.toStdString()},
                                   {"language", language.toStdString()},
                                   {"mode", mode.toStdString()},
                                   {"length", length.toStdString()}};
    if (!context.history.isEmpty()) {
        nlohmann::ordered_json turns = nlohmann::ordered_json::array();
        for (const AnswerTurn &t : context.history) {
            turns.push_back(
                {{"question", t.question.toStdString()}, {"answer", t.answer.toStdString()}});
            if (t.cut)
                turns.back()["cut"] = true;
        }
        body["history"] = std::move(turns);
    }
    if (!context.background.isEmpty())
        body["background"] = context.background.toStdString();
    if (!context.screen.isEmpty())
        body["screen"] = context.screen.toStdString();
    if (!context.answer_language.isEmpty())
        body["answer_language"] = context.answer_language.toStdString();
    if (!context.key_points_language.isEmpty())
        body["key_points_language"] = context.key_points_language.toStdString();
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

QString ClaudeClient::_stream(const std::string &body, const QString &device_id,
                              const QString &token, const TextCallback &on_token,
                              const std::atomic<bool> *stop) {
    QString answer;
    std::string failure; // set by a failure inside the reader
    bool ended = false;  // an end marker arrived

    // The data lines a read completed, in order; false once the answer ended or failed.
    std::vector<std::string> payloads;
    auto take = [&]() -> bool {
        std::vector<std::string> batch;
        batch.swap(payloads);
        for (const std::string &payload : batch) {
            const AnswerEvent event = read_answer_event(payload);
            switch (event.kind) {
            case AnswerEvent::Kind::skipped:
                continue;
            case AnswerEvent::Kind::end:
                ended = true;
                return false;
            case AnswerEvent::Kind::failed:
                failure = event.text.toStdString();
                return false;
            case AnswerEvent::Kind::text:
                answer += event.text;
                if (on_token) {
                    try {
                        on_token(answer);
                    } catch (const std::exception &e) {
                        failure = e.what();
                        return false;
                    }
                }
                continue;
            }
        }
        return true;
    };

    PostRequest request;
    request.url = (_base + QLatin1String(wire::ANSWER_PATH)).toStdString();
    request.body = body;
    request.headers = {{wire::DEVICE_ID_HEADER, device_id.toStdString()},
                       {wire::TOKEN_HEADER, token.toStdString()},
                       {"Content-Type", "application/json"},
                       {"Accept", "text/event-stream"}};
    request.timeout = std::chrono::seconds(_timeout);
    request.ca_bundle = _ca_bundle;
    request.cancel = &_cancelled;
    request.stop = stop;

    SseReader reader;
    std::string refusal; // a failing status's body, for its reason
    const PostResult result = http_post(request, [&](long status, const char *data, size_t n) {
        if (status >= 400) {
            refusal.append(data,
                           std::min(n, size_t(4096) - std::min(refusal.size(), size_t(4096))));
            return refusal.size() < 4096;
        }
        const bool readable = reader.feed(std::string_view(data, n), payloads);
        if (!take())
            return false; // the answer ended or failed before the overlong line
        if (!readable)
            failure = "an answer stream line is longer than " +
                      std::to_string(SseReader::kMaxLine >> 20) + " MiB";
        return readable;
    });
    auto fail = [&](FailureKind kind, const std::string &message, long status = 0) {
        if (answer.isEmpty())
            throw ClientError(kind, message, status);
        throw PartialAnswer(kind, message, answer);
    };
    if (result.status >= 400 && result.status <= 599) {
        const std::string reason = refusal_reason(refusal);
        fail(FailureKind::http_status,
             "HTTP error " + std::to_string(result.status) + " from the answer endpoint" +
                 (reason.empty() ? "" : ": " + reason),
             result.status);
    }
    if (!failure.empty())
        fail(FailureKind::bad_response, failure);
    if (result.code != CURLE_OK && !(result.stopped_by_reader && ended))
        fail(result.timed_out ? FailureKind::timeout : FailureKind::transport, result.error);
    if (!ended) {
        reader.finish(payloads);
        take();
        if (!failure.empty())
            fail(FailureKind::bad_response, failure);
    }
    return answer;
}

} // namespace zelvora
