#pragma once
// A response whose body goes out in chunks as it is produced, and the waits of the
// connection that streams it. The head goes with the first piece, so a failure before it can
// still answer with a status of its own; the body ends whole (the last chunk) or broken off
// (the connection closed without it), so that a client never takes a cut body for whole.

#include "network/net.h"
#include "network/shared_state.h"

#include <functional>
#include <memory>
#include <string>

namespace zelvora::server {

class ChunkedReply {
public:
    // `headers`: the head's lines after its Content-Type, each ending in "\r\n"; `first`: a
    // piece of the body that goes out with the head (none when empty).
    ChunkedReply(Stream &stream, const std::string &content_type, const std::string &headers,
                 bool keep_alive, const std::string &first = {});

    bool started() const { return _started; }
    // A write has failed: the client has gone.
    bool gone() const { return _gone; }
    // When the last bytes went out (the construction before any).
    std::chrono::steady_clock::time_point last_write() const { return _last_write; }
    // The head, if it hasn't gone yet. False: the client has gone.
    asio::awaitable<bool> begin();
    // One chunk, after the head if that hasn't gone yet. False: the client has gone.
    asio::awaitable<bool> send(const std::string &piece);
    // The last chunk (after the head if nothing was sent). False: the client has gone.
    asio::awaitable<bool> finish();
    // Ends the body without its last chunk: the connection closes.
    void break_off();
    // Before the body has started: a whole response in its place.
    asio::awaitable<void> refuse(const Response &res, unsigned version, bool keep_alive);

private:
    asio::awaitable<bool> _write(const std::string &bytes);

    Stream &_stream;
    const std::string _head;
    bool _started = false;
    bool _gone = false;
    std::chrono::steady_clock::time_point _last_write = std::chrono::steady_clock::now();
};

// What keeps a streamed reply alive while its producer works and nothing comes: the head once
// the producer has had `head_after` to refuse with a status of its own, then a comment line
// whenever `every` has passed without a byte, so that neither a proxy's read time-out nor a
// client's takes the silence for a dead service.
class StreamPulse {
public:
    StreamPulse(ChunkedReply &reply, std::chrono::milliseconds head_after,
                std::chrono::milliseconds every);
    // When the next beat is due: wait until then (or a wake-up) and call beat().
    std::chrono::steady_clock::time_point due() const;
    // The head or a comment when due, else nothing. False: the client has gone.
    asio::awaitable<bool> beat();

private:
    ChunkedReply &_reply;
    const std::chrono::steady_clock::time_point _head_at;
    const std::chrono::milliseconds _every;
};

// The client has closed its side of the connection (its FIN has come, or a reset), seen
// without reading from it: a request the client pipelined after this one stays unread for the
// next parse.
bool client_left(Stream &stream);

// What a streamed response waits on, on its connection's strand: `wake()`, from any thread
// (an engine call that is done, a piece at hand), ends the current wait; so does the
// service's goodbye, which also sets `bye`. Given the client's stream, every wait also looks
// at the client every 100 ms and ends, with `gone` set, once it has left: work that waits for
// an engine or a provider is given up then, not at the next write, which may be a minute away.
class StreamWaits {
public:
    StreamWaits(SharedState &shared, const asio::any_io_executor &executor,
                Stream *client = nullptr);

    // Waits until `until` or the next wake-up, whichever comes first. Check what the wait is
    // for before it, with no other await between: a wake-up only ends a wait under way.
    asio::awaitable<void>
    wait(asio::steady_timer::time_point until = asio::steady_timer::time_point::max());
    bool bye() const { return *_bye; }
    // The client has left (seen by a wait); its work can end.
    bool gone() const { return _gone; }
    // Either: nothing more can go out.
    bool over() const { return bye() || gone(); }
    // Ends the current wait; any thread. Copies may outlive the stream (an engine's thread).
    const std::function<void()> &waker() const { return _wake; }

private:
    const asio::any_io_executor _executor;
    // Shared with the wake-ups that may still be on their way when the stream has gone.
    const std::shared_ptr<asio::steady_timer> _timer;
    const std::shared_ptr<bool> _bye;
    const std::function<void()> _wake;
    const SharedState::Goodbye _goodbye;
    Stream *const _client;
    bool _gone = false;
};

} // namespace zelvora::server
