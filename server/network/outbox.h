#pragma once
// One socket's outgoing frames. Beast allows one write (a close counts as one) beside the
// pending read, so every writer of a socket queues here and a single coroutine writes the
// queue out in order; the close goes last and nothing is queued after it. All users run on
// the socket's strand, so plain fields suffice.

#include "network/net.h"

#include <deque>
#include <functional>
#include <memory>

namespace zelvora::server {

template <class Ws> class Outbox {
public:
    explicit Outbox(Ws &ws)
        : _ws(ws)
        , _idle(ws.get_executor(), asio::steady_timer::time_point::max()) {}

    // What keeps the socket (and this outbox) alive while frames are being written.
    std::weak_ptr<void> owner;

    void send(std::string text) {
        Frame f;
        f.text = std::move(text);
        push(std::move(f));
    }
    // A frame as it was read, without a copy.
    void send(beast::flat_buffer &&data, bool binary) {
        Frame f;
        f.kind = binary ? Frame::Binary : Frame::Text;
        f.buffer = std::move(data);
        f.from_buffer = true;
        push(std::move(f));
    }
    // The close frame, once; frames queued before it go out first, later ones are dropped.
    void close(int code, std::string reason) {
        if (_closing)
            return;
        Frame f;
        f.kind = Frame::Close;
        f.text = std::move(reason);
        f.code = code;
        push(std::move(f));
        _closing = true;
    }
    bool closing() const { return _closing; }
    bool failed() const { return _failed; }
    // Sends a text frame and waits until it is written (or has failed). With nothing else
    // queued it is written straight away, without a writer of its own. The caller keeps
    // the socket alive.
    asio::awaitable<void> write(const std::string &text) {
        if (_writing || _closing || _failed) {
            send(text);
            co_await idle();
            co_return;
        }
        _writing = true;
        _ws.binary(false);
        beast::error_code ec;
        co_await _ws.async_write(asio::buffer(text), asio::redirect_error(use_awaitable, ec));
        if (ec) { // the socket is gone; its reader reports why
            _failed = true;
            _queue.clear();
        }
        co_await drain_queue(); // what came meanwhile: a limit's close, a goodbye
    }

    // Until everything queued so far has been written (or has failed).
    asio::awaitable<void> idle() {
        while (_writing) {
            beast::error_code ec;
            co_await _idle.async_wait(asio::redirect_error(use_awaitable, ec));
        }
    }

private:
    struct Frame {
        enum Kind { Text, Binary, Close } kind = Text;
        std::string text; // Text; Close: the reason
        beast::flat_buffer buffer;
        int code = 0; // Close
        bool from_buffer = false;
    };

    void push(Frame frame) {
        if (_closing || _failed)
            return;
        _queue.push_back(std::move(frame));
        if (_writing)
            return;
        std::shared_ptr<void> keep = owner.lock();
        if (!keep)
            return;
        _writing = true;
        asio::co_spawn(_ws.get_executor(), drain(std::move(keep)), asio::detached);
    }

    // `keep` holds the socket for as long as the frame lives.
    asio::awaitable<void> drain([[maybe_unused]] std::shared_ptr<void> keep) {
        co_await drain_queue();
    }

    asio::awaitable<void> drain_queue() {
        while (!_queue.empty()) {
            Frame frame = std::move(_queue.front());
            _queue.pop_front();
            beast::error_code ec;
            if (frame.kind == Frame::Close) {
                const websocket::close_reason why(static_cast<websocket::close_code>(frame.code),
                                                  close_text(frame.text));
                co_await _ws.async_close(why, asio::redirect_error(use_awaitable, ec));
                break;
            }
            _ws.binary(frame.kind == Frame::Binary);
            const asio::const_buffer data =
                frame.from_buffer ? frame.buffer.data()
                                  : asio::const_buffer(frame.text.data(), frame.text.size());
            co_await _ws.async_write(data, asio::redirect_error(use_awaitable, ec));
            if (ec) { // the socket is gone; its reader reports why
                _failed = true;
                break;
            }
        }
        _queue.clear();
        _writing = false;
        _idle.cancel();
    }

    Ws &_ws;
    std::deque<Frame> _queue;
    asio::steady_timer _idle; // never expires: cancelled whenever the writer stops
    bool _writing = false;
    bool _closing = false;
    bool _failed = false;
};

} // namespace zelvora::server
