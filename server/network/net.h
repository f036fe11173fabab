#pragma once
// What the service's network code shares: Boost.Beast and Asio with their short names, the
// TLS stream type, the time-outs, and the conversions between Beast messages and the plain
// requests and responses that api.cpp decides on. These headers are precompiled (see
// CMakeLists.txt), so every file of the network code includes them through here.

#include <utility> // before asio on Boost 1.74

#include "rules/api.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <string>

namespace zelvora::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using Stream = beast::ssl_stream<beast::tcp_stream>;
using HttpRequest = http::request<http::string_body>;
using namespace std::chrono_literals;

// gcc 12 destroys temporaries with destructors inside a co_await expression twice, and the
// by-value parameters of a co_awaited coroutine too. So no co_await in the service has such
// a temporary (values are named first) and no awaited coroutine takes one by value.

constexpr auto kRequestTimeout = 60s;         // keep-alive idle and each read or write
constexpr auto kUpstreamConnectTimeout = 10s; // a provider's connect, TLS and handshake
constexpr auto kUpstreamCloseGrace = 3s;      // the provider's answer to our close
constexpr auto kTlsShutdownTimeout = 5s;

Request to_request(const HttpRequest &req);
http::response<http::string_body> to_http(const Response &res, unsigned version, bool keep_alive);

// Writes a whole response; errors end the connection at its next read.
asio::awaitable<void> write_response(Stream &stream, const Response &res, unsigned version,
                                     bool keep_alive);

// One piece of a chunked body.
std::string chunk(const std::string &data);

long long elapsed_ms(std::chrono::steady_clock::time_point since);

// A close frame carries at most 123 bytes of reason; cut on a character boundary.
std::string close_text(std::string reason);

// Close codes a close frame may carry; the rest (1005, 1006, 1015, unknown) become 1011.
int sendable_code(int code);

} // namespace zelvora::server
