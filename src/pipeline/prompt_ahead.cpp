/*
 * Posts answer requests with an empty question from a background thread, so the caller never waits
 * for the network. tell() leaves a hint in a single slot and wakes the loop in _run(), which takes
 * it out and passes it to _send(). stop() ends both the wait and the transfer, and is also what
 * the destructor runs.
 */
#include "pipeline/prompt_ahead.h"

#include "clients/http_transfer.h"
#include "core/logging.h"
#include "wire.h"

#include <chrono>
#include <utility>

namespace zelvora {

PromptAhead::PromptAhead(QString base_url, QString ca_bundle)
    : _base_url(std::move(base_url))
    , _ca_bundle(std::move(ca_bundle))
    , _thread([this](std::stop_token stop) { _run(stop); }) {}

PromptAhead::~PromptAhead() {
    stop();
}

void PromptAhead::tell(Hint hint) {
    if (_stopped)
        return;
    {
        std::lock_guard lock(_mutex);
        _next = std::move(hint);
    }
    _wake.notify_one();
}

void PromptAhead::stop() {
    // Set before the join: tell() refuses new hints from here on, and the transfer that the join
    // would wait for sees its cancel flag.
    _stopped = true;
    _thread.request_stop(); // wakes the wait; the flag aborts a transfer under way
    // A second stop() finds the thread already joined, and a thread can't join itself.
    if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id())
        _thread.join();
}

void PromptAhead::_run(std::stop_token stop) {
    for (;;) {
        Hint hint;
        {
            std::unique_lock lock(_mutex);
            // False only when a stop was requested and the slot is empty.
            if (!_wake.wait(lock, stop, [this] { return _next.has_value(); }))
                return;
            // Moved out under the lock and sent without it, so tell() can fill the slot during a
            // transfer. Of two hints told meanwhile, only the later is sent.
            hint = std::move(*_next);
            _next.reset();
        }
        _send(hint);
    }
}

void PromptAhead::_send(const Hint &hint) {
    if (!ensure_curl().empty())
        return; // the answer itself will say what is missing
    PostRequest request;
    request.url = (_base_url + QLatin1String(wire::PROMPT_AHEAD_PATH)).toStdString();
    request.body =
        answer_request_body(QString(), hint.language, hint.mode, hint.length, hint.context);
    request.headers = {{wire::DEVICE_ID_HEADER, hint.device_id.toStdString()},
                       {wire::TOKEN_HEADER, hint.token.toStdString()},
                       {"Content-Type", "application/json"}};
    request.timeout = std::chrono::seconds(5);
    request.ca_bundle = _ca_bundle;
    request.cancel = &_stopped;
    std::string body;
    const PostResult r = http_post(request, [&body](long, const char *data, size_t size) {
        body.append(data, size);
        return body.size() < 4096; // a reason at most
    });
    // An aborted transfer is expected at closing and isn't logged as a failure.
    if (_stopped)
        return;
    if (r.code != CURLE_OK)
        qCDebug(lcWorker).noquote() << QStringLiteral("The prompt could not be read ahead: %1")
                                           .arg(QString::fromStdString(r.error));
    else if (r.status != 204)
        qCDebug(lcWorker).noquote() << QStringLiteral("The prompt was not read ahead: HTTP %1 %2")
                                           .arg(r.status)
                                           .arg(QString::fromStdString(body));
}

} // namespace zelvora
