#pragma once
// A provider stand-in on loopback (plain HTTP): each request gets the scripted response of
// its path, written piece by piece with delays, or broken off. Runs on a thread of its own.

#include "support/loopback_socket.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelvora::test {

// Written as the steady clock's count in nanoseconds at the moment a piece goes out.
inline constexpr const char *kNowMarker = "{now_ns}";

struct MockResponse {
    struct Piece {
        std::string bytes;
        int delay_ms = 0;
    };
    std::vector<Piece> pieces; // the whole response: status line, headers, body
    bool break_off = false;    // close without finishing (the pieces are a broken stream)
};

// An event-stream response: a 200 head, then each body piece.
MockResponse sse_response(const std::vector<std::string> &events, int delay_ms = 0);
MockResponse plain_response(int status, const std::string &content_type, const std::string &body);

class MockUpstream {
public:
    MockUpstream();
    ~MockUpstream();
    int port() const { return _port; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(_port); }
    void on(const std::string &path_prefix, MockResponse response);

    struct Seen {
        std::string request_line, headers, body;
        // The service closed the request before the whole response had gone out: a relay
        // that gave up its answer.
        bool left_early = false;
    };
    std::vector<Seen> seen();

private:
    void serve(socket_handle client);
    socket_handle _listener = kNoSocket;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::thread _thread;
    std::mutex _mutex;
    std::map<std::string, MockResponse> _routes;
    std::vector<Seen> _seen;
    std::vector<std::thread> _clients;
};

} // namespace zelvora::test
