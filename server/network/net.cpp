/*
 * Converts between Beast's messages and the plain Request and Response, and writes replies to the
 * TLS stream. A reply passes through to_http before write_response sends it. The remaining helpers
 * format chunks, measure time and fit close frames to the protocol's limits.
 */
#include "network/net.h"

#include <sstream>

namespace zelvora::server {

Request to_request(const HttpRequest &req) {
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto &field : req) {
        const std::string name = Request::lowered(std::string(field.name_string()));
        // The first value of a repeated header is kept; later ones are dropped and only the name
        // is noted.
        if (!r.headers.emplace(name, std::string(field.value())).second)
            r.repeated.insert(name);
    }
    r.body = req.body();
    return r;
}

http::response<http::string_body> to_http(const Response &res, unsigned version, bool keep_alive) {
    http::response<http::string_body> out{static_cast<http::status>(res.status), version};
    out.set(http::field::server, "zelvora-backend");
    out.set(http::field::content_type, res.content_type);
    // set replaces, so a header given here overrides the server name or content type above.
    for (const auto &[k, v] : res.headers)
        out.set(k, v);
    out.body() = res.body;
    out.keep_alive(keep_alive);
    // Derives Content-Length from the body, so the body must be set first.
    out.prepare_payload();
    return out;
}

asio::awaitable<void> write_response(Stream &stream, const Response &res, unsigned version,
                                     bool keep_alive) {
    beast::error_code ec;
    auto out = to_http(res, version, keep_alive);
    beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
    co_await http::async_write(stream, out, asio::redirect_error(use_awaitable, ec));
}

std::string chunk(const std::string &data) {
    std::ostringstream s;
    // The size is in hex: 26 bytes start with "1a". Empty data gives "0\r\n\r\n", which ends the
    // body.
    s << std::hex << data.size() << "\r\n" << data << "\r\n";
    return s.str();
}

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

std::string close_text(std::string reason) {
    if (reason.size() <= 123)
        return reason;
    std::size_t end = 123;
    // reason[end] is the first byte cut off. While it is a UTF-8 continuation byte, the cut moves
    // back: a character at bytes 122 and 123 is dropped whole, leaving 122 bytes.
    while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80)
        --end;
    reason.resize(end);
    return reason;
}

int sendable_code(int code) {
    const bool ok = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
                    (code >= 3000 && code <= 4999);
    return ok ? code : 1011;
}

} // namespace zelvora::server
