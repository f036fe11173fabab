#include <utility> // before asio on Boost 1.74

#include "support/mock_deepgram.h"

#include "support/backend.h"
#include "wire.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

namespace zelvora::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;

std::string deepgram_results(const std::string &transcript, bool is_final) {
    return json{
        {"type", wire::RESULTS_MESSAGE},
        {"channel_index", {0, 1}},
        {"duration", 1.0},
        {"start", 0.0},
        {"is_final", is_final},
        {"speech_final", is_final},
        {"channel",
         {{"alternatives",
           {{{"transcript", transcript}, {"confidence", 0.98}, {"words", json::array()}}}}}},
        {"metadata", {{"request_id", "mock"}, {"model_info", {{"name", "general"}}}}}}
        .dump();
}

struct MockDeepgram::Impl {
    bool tls;
    asio::io_context ioc;
    ssl::context context{ssl::context::tls_server};
    tcp::acceptor acceptor{ioc};
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread accept_thread;
    std::mutex mutex;
    DeepgramScript script;
    std::vector<std::shared_ptr<Session>> sessions;
    std::vector<int> fds;
    std::vector<std::thread> threads;

    void update(const std::shared_ptr<Session> &s, const std::function<void(Session &)> &f) {
        std::lock_guard lock(mutex);
        f(*s);
    }

    template <class S>
    void serve(S &stream, DeepgramScript sc, const std::shared_ptr<Session> &rec) {
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        http::read(stream, buffer, req);
        update(rec, [&](Session &s) {
            s.target = std::string(req.target());
            s.authorization = std::string(req[http::field::authorization]);
        });
        if (sc.refuse_status) {
            http::response<http::string_body> res{static_cast<http::status>(sc.refuse_status), 11};
            res.set(http::field::content_type, "application/json");
            if (!sc.refuse_header.empty()) {
                res.set("dg-error", sc.refuse_header);
            } else {
                res.set("dg-error", "Invalid credentials.");
                res.body() = json{
                    {"err_code", "INVALID_AUTH"},
                    {"err_msg", "Invalid credentials."},
                    {"request_id",
                     "mock"}}.dump();
            }
            res.prepare_payload();
            http::write(stream, res);
            return;
        }
        websocket::stream<S &> ws(stream);
        ws.accept(req);
        std::size_t bytes = 0, next_result = sc.result_every;
        int results = 0;
        auto send = [&](const std::string &text) {
            ws.text(true);
            ws.write(asio::buffer(text));
        };
        for (;;) {
            beast::flat_buffer frame;
            beast::error_code ec;
            ws.read(frame, ec);
            if (ec) {
                if (ec == websocket::error::closed)
                    update(rec, [&](Session &s) { s.peer_close_code = ws.reason().code; });
                return;
            }
            if (ws.got_binary()) {
                bytes += frame.size();
                update(rec, [&](Session &s) { s.audio_bytes = bytes; });
                if (sc.chatter && bytes == frame.size())
                    send(R"({"type":"SpeechStarted","channel":[0],"timestamp":0.0})");
                while (sc.result_every && bytes >= next_result) {
                    send(deepgram_results("interim " + std::to_string(++results), false));
                    next_result += sc.result_every;
                }
                if (sc.close_after && bytes >= sc.close_after && sc.close_code == 0) {
                    beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both);
                    return;
                }
                if (sc.close_after && bytes >= sc.close_after) {
                    ws.close(websocket::close_reason(
                        static_cast<websocket::close_code>(sc.close_code), sc.close_reason));
                    return;
                }
                continue;
            }
            const std::string text = beast::buffers_to_string(frame.data());
            const json message = json::parse(text, nullptr, false);
            const std::string type = message.is_object() ? message.value("type", "") : "";
            update(rec, [&](Session &s) {
                s.texts.push_back(text);
                if (type == wire::KEEP_ALIVE_MESSAGE)
                    ++s.keepalives;
            });
            if (type == wire::CLOSE_STREAM_MESSAGE && !sc.ignore_close_stream) {
                send(deepgram_results("final words", true));
                send(json{{"type", "Metadata"}, {"request_id", "mock"}, {"duration", 1.0}}.dump());
                ws.close(websocket::close_code::normal);
                return;
            }
        }
    }

    void accept_loop() {
        for (;;) {
            tcp::socket socket(ioc);
            beast::error_code ec;
            acceptor.accept(socket, ec);
            if (stop)
                return;
            if (ec)
                continue;
            auto rec = std::make_shared<Session>();
            std::lock_guard lock(mutex);
            sessions.push_back(rec);
            const int fd = socket.native_handle();
            fds.push_back(fd);
            threads.emplace_back([this, rec, fd, sc = script, s = std::move(socket)]() mutable {
                try {
                    if (tls) {
                        ssl::stream<tcp::socket &> stream(s, context);
                        stream.handshake(ssl::stream_base::server);
                        serve(stream, sc, rec);
                    } else {
                        serve(s, sc, rec);
                    }
                } catch (const std::exception &) {
                    // the peer went away; the record says how far it came
                }
                {
                    // Forget the descriptor before closing it: the number may be reused.
                    std::lock_guard lock(mutex);
                    std::erase(fds, fd);
                    rec->closed = true;
                }
                beast::error_code ignored;
                s.close(ignored);
            });
        }
    }
};

MockDeepgram::MockDeepgram(bool tls)
    : _impl(std::make_unique<Impl>()) {
    Impl &i = *_impl;
    i.tls = tls;
    if (tls) {
        i.context.use_certificate_chain_file(test_pki().cert.toStdString());
        i.context.use_private_key_file(test_pki().key.toStdString(), ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    i.acceptor.open(endpoint.protocol());
    i.acceptor.bind(endpoint);
    i.acceptor.listen();
    i.port = i.acceptor.local_endpoint().port();
    i.accept_thread = std::thread([&i] { i.accept_loop(); });
}

MockDeepgram::~MockDeepgram() {
    Impl &i = *_impl;
    i.stop = true;
    {
        // Wake the blocking accept with a connection of our own.
        tcp::socket wake(i.ioc);
        beast::error_code ec;
        wake.connect(i.acceptor.local_endpoint(), ec);
        i.accept_thread.join();
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(i.mutex);
        for (int fd : i.fds)
            ::shutdown(fd, SHUT_RDWR);
        threads = std::move(i.threads);
    }
    for (auto &t : threads)
        t.join();
}

std::string MockDeepgram::base_url() const {
    return (_impl->tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(_impl->port);
}

void MockDeepgram::script(const DeepgramScript &script) {
    std::lock_guard lock(_impl->mutex);
    _impl->script = script;
}

std::vector<MockDeepgram::Session> MockDeepgram::sessions() {
    std::lock_guard lock(_impl->mutex);
    std::vector<Session> out;
    for (const auto &s : _impl->sessions)
        out.push_back(*s);
    return out;
}

} // namespace zelvora::test
