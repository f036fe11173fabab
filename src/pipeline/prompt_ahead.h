#pragma once
// PromptAhead: tells the service what goes with the next question before it is asked (at a
// press, at a change of the answer mode): the answer request without its question. A service
// whose local model reads the prompt itself reads it then, while the user still speaks, so the
// question reads only its own words and its first word comes sooner. It is a hint: a failure is
// logged and changes nothing, and a newer hint replaces one not yet sent.
// One thread of its own sends them, started with the object and joined when it goes; the
// transfer under way is aborted then.

#include "clients/claude.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace zelvora {

class PromptAhead {
public:
    struct Hint {
        QString device_id, token;
        QString language, mode, length;
        AnswerContext context; // the next question's: its history, background, languages
    };

    PromptAhead(QString base_url, QString ca_bundle);
    ~PromptAhead();
    PromptAhead(const PromptAhead &) = delete;
    PromptAhead &operator=(const PromptAhead &) = delete;

    // Sent on the object's thread; never waits. Any thread.
    void tell(Hint hint);
    // Aborts the transfer under way and sends nothing more (the program is closing).
    void stop();

private:
    void _run(std::stop_token stop);
    void _send(const Hint &hint);

    const QString _base_url;
    const QString _ca_bundle;
    std::atomic<bool> _stopped{false};
    std::mutex _mutex; // `_next`
    std::condition_variable_any _wake;
    std::optional<Hint> _next;
    std::jthread _thread; // last: its loop uses the members above
};

} // namespace zelvora
