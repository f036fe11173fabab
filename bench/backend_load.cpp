// Load on zelvora-backend: many speech-to-text sockets streaming 100 ms blocks through the
// scripted engine (which answers each block with an interim result naming it), token calls
// per second, and the time to the first answer event. Abuse and overload: the connection
// cap reached, long speech beside new sockets, shutdown under load, and the memory that
// many distinct device identifiers cost.
//
// Usage: backend_load HOST PORT CA_FILE N SECONDS [MODE] [PID]
//   MODE: sockets (default) | tokens | answer
//         cap N:        hold N idle connections, then time refused clients
//         longspeech N: N handshakes alone, then beside 4 long speech requests (device
//                       "bench-slow" must have a slow scripted speech)
//         shutdown N:   N sockets, N/2 answer streams (device "bench-slow-answer") and six
//                       stalled speech calls (device "bench-slow"), then SIGTERM to PID:
//                       who got a goodbye, and how long the exit took
//         identities N: tokens for N distinct identifiers; PID's resident memory
//         flood N:      token latency of a known device, idle and while new devices ask at
//                       50 a second, after N distinct devices filled the rate limiter
//         abandoned N:  first speech byte for a new client, alone and after N speech
//                       requests whose clients left after 200 ms (device "bench-slow")
//         bursts N:     five bursts of N connections that never start TLS (from 40 loopback
//                       addresses), each held a second: PID's resident memory
//         paced N:      N speech-to-text sockets opened at SECONDS per second (the rate),
//                       each for one second of audio: handshake p50/p99 and the flush

#include <utility> // before asio on Boost 1.74

#include "percentile.h"
#include "wire.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wire = zelvora::wire;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Where the service listens and how to check it. The port stays text because it goes into URLs and
// the resolver as it is; only run_bursts turns it into a number. The ca field is the path of a
// certificate file, given to both libcurl and OpenSSL.
struct Target {
    std::string host, port, ca;
};

// libcurl's write callback: it may run many times for one response, so it appends. It must return
// the full byte count, since libcurl takes a different number as a failed write and ends the
// transfer.
size_t collect(char *d, size_t s, size_t n, void *out) {
    static_cast<std::string *>(out)->append(d, s * n);
    return s * n;
}

// Sets `curl` up to POST `body` (which must outlive the transfer) to `path` on the target;
// the header list it returns is the caller's to free after the transfer.
curl_slist *prepare_post(CURL *curl, const Target &t, const std::string &path,
                         const std::string &body, const std::vector<std::string> &headers) {
    // The write callback isn't set here, so a caller that performs the transfer itself must set
    // CURLOPT_WRITEFUNCTION and CURLOPT_WRITEDATA. Other options already on the handle, such as a
    // timeout, stay in force, and post_once and run_abandoned depend on that.
    curl_slist *list = nullptr;
    for (const auto &h : headers)
        list = curl_slist_append(list, h.c_str());
    // This string may die with the function because libcurl copies the URL. It doesn't copy what
    // CURLOPT_POSTFIELDS points to, which is why only the body has to stay alive.
    const std::string url = "https://" + t.host + ":" + t.port + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // No size is given, so libcurl measures the body with strlen and would stop at an embedded
    // zero byte. The JSON texts sent here have none.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_CAINFO, t.ca.c_str());
    // Timeouts must not be built on signals, because several modes run transfers on many threads
    // at once.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    return list;
}

// POST with libcurl on a reused handle; status and body.
long post(CURL *curl, const Target &t, const std::string &path, const std::string &body,
          const std::vector<std::string> &headers, std::string *out) {
    // Cleared first so that a string reused across calls, as in run_identities, holds only the
    // latest response.
    out->clear();
    curl_slist *list = prepare_post(curl, t, path, body, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
    // Zero stays in place when the transfer itself fails (refused, timed out, TLS error), so
    // callers can tell that from an HTTP error such as 429, which libcurl reports as a completed
    // transfer.
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // From here the handle still holds a pointer to the freed list, and to the caller's body and
    // output. Reusing the handle is fine as long as prepare_post runs again before the next
    // transfer, as it does on each path here.
    curl_slist_free_all(list);
    return status;
}

// Asks for a token for one device, naming it in the header and in the JSON body alike. Every
// status but 200 gives an empty string, so callers that count successes test for empty. The
// default path gives speech-to-text tokens; the answer and speech modes pass AUTHORIZE_PATH
// instead.
std::string token_for(CURL *curl, const Target &t, const std::string &device,
                      const char *path = wire::AUTHORIZE_STT_PATH) {
    std::string body;
    const std::string payload = nlohmann::json{{"deviceId", device}}.dump();
    if (post(
            curl, t, path, payload,
            {std::string(wire::DEVICE_ID_HEADER) + ": " + device, "Content-Type: application/json"},
            &body) != 200)
        return {};
    return nlohmann::json::parse(body).value("token", "");
}

// Totals over all sockets of run_sockets. The mutex is needed because one_socket coroutines for
// different sockets can finish on two threads at the same moment. The final print reads without
// it, after both threads have ended.
struct Stats {
    std::mutex mutex;
    std::vector<double> latency_ms;
    long sent = 0, results = 0, failed_sockets = 0;
};

using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// What one socket's reader gathers for its writer. It has no lock: read_results is spawned on the
// same strand as one_socket, so the two never run at the same time. The sent_at vector belongs to
// one_socket and is only read through this pointer.
struct SocketResults {
    const std::vector<Clock::time_point> *sent_at = nullptr;
    std::vector<double> latencies;
    long results = 0;
    bool done = false;
};

// Matches "block N" results to their send time. Pointers only: gcc 12 mishandles lambda
// coroutines and by-value coroutine parameters.
asio::awaitable<void> read_results(Ws *ws, SocketResults *r) {
    // The loop has no stop flag. It ends when a read fails, which includes the service closing the
    // socket after CloseStream, and then sets done so that one_socket may leave.
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
        co_await ws->async_read(buffer, asio::redirect_error(use_awaitable, ec));
        if (ec)
            break;
        const std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        // Parsing without exceptions turns malformed text into a discarded value, which fails the
        // is_object test below and counts as no transcript.
        const auto j = nlohmann::json::parse(text, nullptr, false);
        // Results only: the service's own first message (its session limit) has no channel.
        const std::string transcript = j.is_object() && j.contains("channel")
                                           ? j["channel"]["alternatives"][0].value("transcript", "")
                                           : "";
        // A prefix test: rfind from position 0 can match only at the start. For "block 12",
        // substr(6) is "12", so n is 12 and the latency runs from sent_at[12]. The bound check
        // drops a number beyond the blocks planned for this socket.
        if (transcript.rfind("block ", 0) == 0) {
            const size_t n = std::stoul(transcript.substr(6));
            if (n < r->sent_at->size()) {
                r->latencies.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - (*r->sent_at)[n])
                        .count());
                ++r->results;
            }
        }
    }
    r->done = true;
}

// One client from name lookup to close. Each connection step runs only if the one before left ec
// clear, so a single check after the handshake catches a failure at any stage. Then it writes
// audio on a fixed schedule while read_results collects the answers, and adds its figures to the
// shared totals at the end.
asio::awaitable<void> one_socket(ssl::context &tls, Target t, std::string device, std::string token,
                                 int seconds, Stats *stats) {
    auto executor = co_await asio::this_coro::executor;
    Ws ws(executor, tls);
    tcp::resolver resolver(executor);
    beast::error_code ec;
    auto endpoints =
        co_await resolver.async_resolve(t.host, t.port, asio::redirect_error(use_awaitable, ec));
    if (!ec)
        co_await beast::get_lowest_layer(ws).async_connect(endpoints,
                                                           asio::redirect_error(use_awaitable, ec));
    if (!ec) {
        // Sends the host name in the TLS hello (SNI). It has to be set before the handshake
        // starts, as the name travels in the first message.
        SSL_set_tlsext_host_name(ws.next_layer().native_handle(), t.host.c_str());
        co_await ws.next_layer().async_handshake(ssl::stream_base::client,
                                                 asio::redirect_error(use_awaitable, ec));
    }
    if (!ec) {
        // Takes the deadline off the TCP layer, so that it can't end a socket that is meant to
        // stay open for the whole run.
        beast::get_lowest_layer(ws).expires_never();
        // The decorator runs while the upgrade request is built, so capturing by reference works:
        // device and token live in this coroutine's frame, which outlasts the handshake.
        ws.set_option(websocket::stream_base::decorator([&](websocket::request_type &req) {
            req.set(wire::DEVICE_ID_HEADER, device);
            req.set(wire::TOKEN_HEADER, token);
        }));
        const std::string target =
            std::string(wire::SOCKET_PATH) + "?language=en&deviceId=" + device + "&token=" + token;
        const std::string host = t.host;
        co_await ws.async_handshake(host, target, asio::redirect_error(use_awaitable, ec));
    }
    if (ec) {
        std::lock_guard lock(stats->mutex);
        ++stats->failed_sockets;
        co_return;
    }

    const int blocks = seconds * 10;
    // One slot more than the blocks, because blocks are numbered from 1: with 5 seconds there are
    // 50 blocks, in slots 1 to 50, and slot 0 stays unused. The vector must not be resized once
    // the reader has its address.
    std::vector<Clock::time_point> sent_at(static_cast<size_t>(blocks) + 1);

    SocketResults mine;
    mine.sent_at = &sent_at;
    asio::co_spawn(executor, read_results(&ws, &mine), asio::detached);

    // One 100 ms block of silence: 3200 bytes, so each socket sends 32,000 bytes a second.
    const std::string block(3200, '\0');
    asio::steady_timer timer(executor);
    const auto start = Clock::now();
    for (int n = 1; n <= blocks; ++n) {
        // Due times are counted from the start and not from the previous block, so a slow write
        // doesn't shift the later ones. Block 30 is due 3 s after the start however long blocks 1
        // to 29 took.
        timer.expires_at(start + n * 100ms);
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        // Stamped before the write, so the latency includes the time the block needs to leave the
        // client. It must also be in place before the result can arrive, since the reader looks it
        // up by number.
        sent_at[static_cast<size_t>(n)] = Clock::now();
        ws.binary(true);
        co_await ws.async_write(asio::buffer(block), asio::redirect_error(use_awaitable, ec));
        if (ec)
            break;
    }
    const std::string close_stream = R"({"type": "CloseStream"})";
    ws.text(true);
    co_await ws.async_write(asio::buffer(close_stream), asio::redirect_error(use_awaitable, ec));
    // The reader holds pointers to ws and mine, which are locals of this coroutine, so the frame
    // must not end before the reader does. Polling every 20 ms gives the strand back in between,
    // which the reader needs to make progress.
    while (!mine.done) {
        timer.expires_after(20ms);
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    std::lock_guard lock(stats->mutex);
    // Counts the planned blocks, even when a write error ended the loop early. Blocks that were
    // never written therefore show up as lost in the printed figures.
    stats->sent += blocks;
    stats->results += mine.results;
    stats->latency_ms.insert(stats->latency_ms.end(), mine.latencies.begin(), mine.latencies.end());
}

// Runs all sockets at once and prints blocks lost and result latency. With 10 sockets over 5
// seconds, 500 blocks are planned; 498 results give blocks_lost=2. A socket that fails to connect
// adds nothing to those counts and appears only in failed_sockets.
int run_sockets(const Target &t, int sockets, int seconds) {
    CURL *curl = curl_easy_init();
    // All tokens are fetched before the first socket opens, so that token calls don't compete with
    // the audio being measured.
    std::vector<std::pair<std::string, std::string>> identities;
    for (int i = 0; i < sockets; ++i) {
        const std::string device = "bench-socket-" + std::to_string(i);
        identities.emplace_back(device, token_for(curl, t, device));
    }
    curl_easy_cleanup(curl);

    asio::io_context ioc;
    ssl::context tls(ssl::context::tls_client);
    tls.load_verify_file(t.ca);
    tls.set_verify_mode(ssl::verify_peer);
    Stats stats;
    // Each socket gets its own strand, because two threads run the context: different sockets may
    // run in parallel, while one socket's reader and writer stay in turn.
    for (const auto &[device, token] : identities)
        asio::co_spawn(asio::make_strand(ioc), one_socket(tls, t, device, token, seconds, &stats),
                       asio::detached);
    // The threads start after the spawns, so run() finds work at once and needs no work guard. It
    // returns by itself when the last coroutine has finished.
    std::thread second([&] { ioc.run(); });
    ioc.run();
    second.join();
    std::printf("sockets=%d seconds=%d failed_sockets=%ld blocks_sent=%ld blocks_lost=%ld "
                "p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n",
                sockets, seconds, stats.failed_sockets, stats.sent, stats.sent - stats.results,
                percentile(stats.latency_ms, 0.5), percentile(stats.latency_ms, 0.99),
                percentile(stats.latency_ms, 1.0));
    return 0;
}

// Counts the token calls that a number of threads can complete before a common end time. Calls
// that come back empty aren't counted. A call in flight at the deadline is still finished and
// counted, while the rate divides by the nominal seconds.
int run_tokens(const Target &t, int threads, int seconds) {
    std::vector<long> counts(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            CURL *curl = curl_easy_init(); // one handle: connections are reused
            long n = 0;
            while (Clock::now() < end) {
                // A fresh device each call keeps the per-device limit out of the way.
                if (!token_for(curl, t,
                               "bench-token-" + std::to_string(i) + "-" + std::to_string(n),
                               wire::AUTHORIZE_PATH)
                         .empty())
                    ++n;
            }
            // The thread counts in a local and writes its own slot once, so the vector needs no
            // lock and the threads don't touch each other's counters in the loop. The totals are
            // read only after the joins.
            counts[static_cast<size_t>(i)] = n;
            curl_easy_cleanup(curl);
        });
    for (auto &th : pool)
        th.join();
    long total = 0;
    for (long c : counts)
        total += c;
    std::printf("token_calls_per_second=%.0f (threads=%d)\n", total / double(seconds), threads);
    return 0;
}

// Measures one answer request per round, each with a new device and token. The token comes over
// the other handle, so the stream handle starts without a connection, and TCP and TLS set-up are
// part of the figure. A round that shows no event adds no sample, though the printed round count
// still includes it.
int run_answer(const Target &t, int rounds) {
    CURL *curl = curl_easy_init();
    std::vector<double> first_ms;
    for (int i = 0; i < rounds; ++i) {
        const std::string device = "bench-answer-" + std::to_string(i);
        const std::string token = token_for(curl, t, device, wire::AUTHORIZE_PATH);
        CURL *stream = curl_easy_init();
        struct First {
            Clock::time_point start, first;
            bool seen = false;
        } first{Clock::now(), {}, false};
        // Keeps only the time of the first chunk that contains an event line, and lets the rest of
        // the stream run to its end.
        auto on_data = [](char *d, size_t s, size_t n, void *p) -> size_t {
            auto *f = static_cast<First *>(p);
            if (!f->seen && std::string(d, s * n).find("data: ") != std::string::npos) {
                f->seen = true;
                f->first = Clock::now();
            }
            return s * n;
        };
        const std::string url = "https://" + t.host + ":" + t.port + wire::ANSWER_PATH;
        const std::string body = nlohmann::json{
            {"question", "Was ist ein Thread?"},
            {"language", "de"},
            {"mode", "interview"},
            {"length", "short"}}.dump();
        curl_slist *list = nullptr;
        list =
            curl_slist_append(list, (std::string(wire::DEVICE_ID_HEADER) + ": " + device).c_str());
        list = curl_slist_append(list, (std::string(wire::TOKEN_HEADER) + ": " + token).c_str());
        list = curl_slist_append(list, "Content-Type: application/json");
        curl_easy_setopt(stream, CURLOPT_URL, url.c_str());
        curl_easy_setopt(stream, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(stream, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(stream, CURLOPT_CAINFO, t.ca.c_str());
        // The plus turns the captureless lambda into a plain function pointer. It is needed
        // because curl_easy_setopt takes variadic arguments and would otherwise be passed the
        // lambda object.
        curl_easy_setopt(stream, CURLOPT_WRITEFUNCTION, +on_data);
        curl_easy_setopt(stream, CURLOPT_WRITEDATA, &first);
        // Set again just before the transfer, so that building the body and the headers isn't
        // counted.
        first.start = Clock::now();
        curl_easy_perform(stream);
        if (first.seen)
            first_ms.push_back(
                std::chrono::duration<double, std::milli>(first.first - first.start).count());
        curl_slist_free_all(list);
        curl_easy_cleanup(stream);
    }
    curl_easy_cleanup(curl);
    std::printf("first_answer_event_ms: median=%.2f p99=%.2f (rounds=%d, fresh TLS connection "
                "each)\n",
                percentile(first_ms, 0.5), percentile(first_ms, 0.99), rounds);
    return 0;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One POST on a fresh handle; status (0 when the exchange failed) and body.
long post_once(const Target &t, const std::string &path, const std::string &body,
               const std::vector<std::string> &headers, std::string *out, long timeout_s = 20) {
    // The new handle has no connection to reuse, so each call pays for TCP and TLS. That is what
    // run_cap relies on: a reused connection would already be past the cap. The timeout is set
    // before post, which leaves it alone.
    CURL *curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
    const long status = post(curl, t, path, body, headers, out);
    curl_easy_cleanup(curl);
    return status;
}

// Opens one speech-to-text socket on `ioc`'s thread; the time its TCP, TLS and WebSocket
// handshakes took, or a negative value when it failed.
struct SocketProbe {
    // Held by the probe and not by the coroutine's frame, since the stream can only be built once
    // the coroutine knows its executor. The probes are declared after their io_context in the
    // modes that use them, so the streams are destroyed first.
    std::unique_ptr<Ws> ws;
    // The two atomics are polled by the main thread while the io thread writes them. The close
    // code and reason are plain and are written after closed is set, so they may be read only once
    // the io thread has been joined, as run_shutdown does.
    std::atomic<double> handshake_ms{-1};
    std::atomic<bool> closed{false};
    int close_code = 0;
    std::string close_reason;
};

// Takes pointers to the TLS context, the target and the probe, so all three must outlive the
// coroutine; the device and token are its own copies. On a failed connection it returns with
// handshake_ms still at -1.
asio::awaitable<void> open_probe(ssl::context *tls, const Target *t, std::string device,
                                 std::string token, SocketProbe *probe) {
    auto executor = co_await asio::this_coro::executor;
    probe->ws = std::make_unique<Ws>(executor, *tls);
    Ws &ws = *probe->ws;
    // The clock starts before the name lookup, so this figure includes it. paced_socket starts its
    // clock after the lookup, so the two handshake times don't measure quite the same span.
    const auto start = Clock::now();
    tcp::resolver resolver(executor);
    beast::error_code ec;
    auto endpoints =
        co_await resolver.async_resolve(t->host, t->port, asio::redirect_error(use_awaitable, ec));
    if (!ec)
        co_await beast::get_lowest_layer(ws).async_connect(endpoints,
                                                           asio::redirect_error(use_awaitable, ec));
    if (!ec) {
        SSL_set_tlsext_host_name(ws.next_layer().native_handle(), t->host.c_str());
        co_await ws.next_layer().async_handshake(ssl::stream_base::client,
                                                 asio::redirect_error(use_awaitable, ec));
    }
    if (!ec) {
        beast::get_lowest_layer(ws).expires_never();
        ws.set_option(
            websocket::stream_base::decorator([device, token](websocket::request_type &req) {
                req.set(wire::DEVICE_ID_HEADER, device);
                req.set(wire::TOKEN_HEADER, token);
            }));
        const std::string target =
            std::string(wire::SOCKET_PATH) + "?language=en&deviceId=" + device + "&token=" + token;
        const std::string host = t->host;
        co_await ws.async_handshake(host, target, asio::redirect_error(use_awaitable, ec));
    }
    if (ec)
        co_return;
    // Publishes the result: handshakes on the main thread waits for this value to stop being
    // negative. The coroutine then goes on reading to keep the socket served.
    probe->handshake_ms = ms_since(start);
    // Read until the service closes: a close frame leaves its code and reason.
    beast::flat_buffer buffer;
    // Incoming messages are thrown away, but the read must stay pending: Beast handles pings and
    // close frames only while a read is running, so without it the goodbye in run_shutdown would
    // go unseen.
    for (;;) {
        co_await ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
        buffer.consume(buffer.size());
        if (ec)
            break;
    }
    probe->closed = true;
    // This error means that a close frame arrived. If the connection simply broke, ec is something
    // else and close_code stays 0, which run_shutdown doesn't count as a goodbye.
    if (ec == websocket::error::closed) {
        probe->close_code = ws.reason().code;
        probe->close_reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
    }
}

// Opens `n` sockets one after the other and returns their handshake times; they stay open
// until `ioc` is stopped.
std::vector<double> handshakes(asio::io_context &ioc, ssl::context &tls, const Target &t,
                               const std::vector<std::pair<std::string, std::string>> &ids,
                               std::vector<std::unique_ptr<SocketProbe>> &probes) {
    // The context must already be running on another thread, since this one only sleeps and polls.
    // The 1 ms polling doesn't blur the figures, because open_probe takes the time itself. A probe
    // with no handshake enters as the time waited for it, so it raises the percentiles instead of
    // vanishing.
    std::vector<double> times;
    for (const auto &[device, token] : ids) {
        probes.push_back(std::make_unique<SocketProbe>());
        SocketProbe *probe = probes.back().get();
        asio::co_spawn(asio::make_strand(ioc), open_probe(&tls, &t, device, token, probe),
                       asio::detached);
        const auto start = Clock::now();
        while (probe->handshake_ms < 0 && !probe->closed && ms_since(start) < 30000)
            std::this_thread::sleep_for(1ms);
        times.push_back(probe->handshake_ms < 0 ? ms_since(start) : probe->handshake_ms.load());
    }
    return times;
}

// Makes device and token pairs before any socket is timed. The prefix keeps one phase's devices
// apart from another's, such as bench-quiet-0 and bench-busy-0. A refused token stays in the list
// as an empty string, so the list has n entries either way.
std::vector<std::pair<std::string, std::string>> stt_identities(const Target &t,
                                                                const std::string &prefix, int n) {
    CURL *curl = curl_easy_init();
    std::vector<std::pair<std::string, std::string>> ids;
    for (int i = 0; i < n; ++i) {
        const std::string device = prefix + std::to_string(i);
        ids.emplace_back(device, token_for(curl, t, device));
    }
    curl_easy_cleanup(curl);
    return ids;
}

// With verify_peer set, the handshake fails when the service's certificate doesn't chain to the
// given file, and the socket then counts as failed.
ssl::context client_tls(const Target &t) {
    ssl::context tls(ssl::context::tls_client);
    tls.load_verify_file(t.ca);
    tls.set_verify_mode(ssl::verify_peer);
    return tls;
}

// A socket opened on a schedule: its handshake time (TCP connect to the upgrade's answer),
// then one second of audio and the flush: the time from CloseStream to the close.
struct PacedSocket {
    // Both times stay at -1 until their stage is reached, and run_paced reads a negative handshake
    // as a failure. Only done is atomic: it is set last, on success and failure alike, because the
    // main thread polls it.
    double handshake_ms = -1, flush_ms = -1;
    int close_code = 0;
    std::atomic<bool> done{false};
};

asio::awaitable<void> paced_socket(ssl::context *tls, const Target *t, std::string device,
                                   std::string token, PacedSocket *out) {
    auto executor = co_await asio::this_coro::executor;
    Ws ws(executor, *tls);
    tcp::resolver resolver(executor);
    beast::error_code ec;
    auto endpoints =
        co_await resolver.async_resolve(t->host, t->port, asio::redirect_error(use_awaitable, ec));
    // Started after the lookup, so that the figure covers TCP, TLS and the upgrade but no resolver
    // time.
    const auto start = Clock::now();
    if (!ec)
        co_await beast::get_lowest_layer(ws).async_connect(endpoints,
                                                           asio::redirect_error(use_awaitable, ec));
    if (!ec) {
        SSL_set_tlsext_host_name(ws.next_layer().native_handle(), t->host.c_str());
        co_await ws.next_layer().async_handshake(ssl::stream_base::client,
                                                 asio::redirect_error(use_awaitable, ec));
    }
    if (!ec) {
        beast::get_lowest_layer(ws).expires_never();
        ws.set_option(
            websocket::stream_base::decorator([device, token](websocket::request_type &req) {
                req.set(wire::DEVICE_ID_HEADER, device);
                req.set(wire::TOKEN_HEADER, token);
            }));
        const std::string target =
            std::string(wire::SOCKET_PATH) + "?language=en&deviceId=" + device + "&token=" + token;
        const std::string host = t->host;
        co_await ws.async_handshake(host, target, asio::redirect_error(use_awaitable, ec));
    }
    if (!ec) {
        out->handshake_ms = ms_since(start);
        const std::string block(3200, '\0');
        asio::steady_timer timer(executor);
        // Sends ten blocks, each followed by a 100 ms wait, which makes about one second of audio.
        // A failed write ends up in ec; the wait that follows uses the same variable.
        for (int n = 0; n < 10 && !ec; ++n) {
            ws.binary(true);
            co_await ws.async_write(asio::buffer(block), asio::redirect_error(use_awaitable, ec));
            timer.expires_after(100ms);
            co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        }
        const std::string close_stream = R"({"type": "CloseStream"})";
        ws.text(true);
        // Taken before CloseStream is written, so the flush figure includes sending it.
        const auto flushed = Clock::now();
        co_await ws.async_write(asio::buffer(close_stream),
                                asio::redirect_error(use_awaitable, ec));
        beast::flat_buffer buffer;
        // Nothing was read during the audio, so this loop first drains the results that piled up
        // and then waits for the close. The read error that ends it, normally the close itself,
        // also ends the flush time.
        while (!ec) {
            co_await ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
            buffer.consume(buffer.size());
        }
        out->flush_ms = ms_since(flushed);
        out->close_code = ws.reason().code;
    }
    out->done = true;
}

// `n` new speech-to-text sockets at `per_second`, each open for a second of audio: the
// handshake's p50 and p99, and what the flush took.
int run_paced(const Target &t, int n, int per_second) {
    const auto ids = stt_identities(t, "bench-paced-", n);
    asio::io_context ioc;
    // Keeps run() from returning while there is nothing to do yet: the io thread starts before the
    // first socket is spawned, and at a low rate it can be idle between two sockets.
    auto guard = asio::make_work_guard(ioc);
    ssl::context tls = client_tls(t);
    std::thread io([&] { ioc.run(); });
    // Holds pointers because the coroutines keep the address of their entry while the vector
    // grows, and because an atomic member can't be moved.
    std::vector<std::unique_ptr<PacedSocket>> sockets;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        // Each start is computed from the beginning, so delays don't add up. The division is
        // whole-numbered: 50 a second gives 20 ms, 30 gives 33 ms (slightly over 30 a second), and
        // more than 1000 gives 0, which opens all at once. The rate must not be 0; main raises it
        // to at least 1.
        std::this_thread::sleep_until(start + i * std::chrono::milliseconds(1000 / per_second));
        sockets.push_back(std::make_unique<PacedSocket>());
        asio::co_spawn(asio::make_strand(ioc),
                       paced_socket(&tls, &t, ids[static_cast<size_t>(i)].first,
                                    ids[static_cast<size_t>(i)].second, sockets.back().get()),
                       asio::detached);
    }
    // The 120 s limit is counted from the start of the run and shared by all sockets, so it isn't
    // granted to each one anew.
    for (const auto &s : sockets)
        while (!s->done && ms_since(start) < 120000)
            std::this_thread::sleep_for(10ms);
    guard.reset();
    // Ends run() even if some sockets haven't finished. After the join, no other thread writes the
    // plain fields read below.
    ioc.stop();
    io.join();
    std::vector<double> handshake, flush;
    int failed = 0, clean = 0;
    for (const auto &s : sockets) {
        if (s->handshake_ms < 0) {
            ++failed;
            continue;
        }
        handshake.push_back(s->handshake_ms);
        flush.push_back(s->flush_ms);
        // Adds 1 when the service ended the socket with the normal closure code, 1000.
        clean += s->close_code == 1000;
    }
    std::printf("paced: %d sockets at %d/s: handshake_ms p50=%.1f p99=%.1f max=%.1f | "
                "flush_ms p50=%.1f p99=%.1f | failed=%d closed_1000=%d\n",
                n, per_second, percentile(handshake, 0.5), percentile(handshake, 0.99),
                percentile(handshake, 1.0), percentile(flush, 0.5), percentile(flush, 0.99), failed,
                clean);
    return 0;
}

// The connection cap reached: `held` idle TCP connections, then clients that must be refused
// at once (time to the refusal), then one that gets in once the idle ones have gone.
int run_cap(const Target &t, int held) {
    // This context is never run: it only serves the blocking resolve and connect calls. The idle
    // connections stop at TCP and send no TLS bytes.
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    const auto endpoints = resolver.resolve(t.host, t.port);
    std::vector<tcp::socket> idle;
    for (int i = 0; i < held; ++i) {
        idle.emplace_back(ioc);
        asio::connect(idle.back(), endpoints);
    }
    std::this_thread::sleep_for(500ms); // accepted by the service
    std::vector<double> refused_ms;
    int refused = 0, timed_out = 0;
    for (int i = 0; i < 50; ++i) {
        std::string body;
        const auto start = Clock::now();
        const long status = post_once(
            t, "/api/authorize", R"({"deviceId":"bench-cap"})",
            {std::string(wire::DEVICE_ID_HEADER) + ": bench-cap", "Content-Type: application/json"},
            &body, 10);
        const double ms = ms_since(start);
        // Both a refusal and a timeout give status 0, so the time tells them apart. With the 10 s
        // limit, a failure after 12 ms is a refusal, and one after 10,000 ms is a timeout. The 9 s
        // line leaves room for timer slack. Requests that were answered count as neither.
        if (status == 0 && ms < 9000) {
            ++refused;
            refused_ms.push_back(ms);
        } else if (status == 0) {
            ++timed_out;
        }
    }
    // Destroying the sockets closes them, which gives the service its places back. The clock below
    // starts right after.
    idle.clear();
    const auto start = Clock::now();
    long status = 0;
    // Retries without a pause until a token is served or 10 s have gone by. The time printed means
    // "served again" only if the status beside it is 200; otherwise it is just how long was
    // waited.
    while (status != 200 && ms_since(start) < 10000) {
        std::string body;
        status = post_once(
            t, "/api/authorize", R"({"deviceId":"bench-cap"})",
            {std::string(wire::DEVICE_ID_HEADER) + ": bench-cap", "Content-Type: application/json"},
            &body);
    }
    std::printf("cap: held=%d refused=%d/50 timed_out=%d refusal_ms median=%.2f p99=%.2f "
                "served_again_after_ms=%.0f (status %ld)\n",
                held, refused, timed_out, percentile(refused_ms, 0.5), percentile(refused_ms, 0.99),
                ms_since(start), status);
    return 0;
}

// Handshakes alone (the reference), then beside four long speech requests.
int run_longspeech(const Target &t, int n) {
    asio::io_context ioc;
    auto guard = asio::make_work_guard(ioc);
    ssl::context tls = client_tls(t);
    std::thread io([&] { ioc.run(); });
    std::vector<std::unique_ptr<SocketProbe>> probes;
    // The reference is taken first, on a quiet service. These sockets stay open, so the second
    // series runs beside the first n sockets as well as the speech requests.
    const auto quiet = handshakes(ioc, tls, t, stt_identities(t, "bench-quiet-", n), probes);

    CURL *curl = curl_easy_init();
    const std::string token = token_for(curl, t, "bench-slow", wire::AUTHORIZE_PATH);
    curl_easy_cleanup(curl);
    const std::string text(2000, 'a');
    const std::string body = nlohmann::json{{"text", text}, {"language", "en"}}.dump();
    std::vector<std::thread> speakers;
    // The threads use body and token by reference, which holds because they are joined before the
    // function returns. Each waits up to 60 s for its speech.
    for (int i = 0; i < 4; ++i)
        speakers.emplace_back([&] {
            std::string out;
            post_once(t, wire::SPEECH_PATH, body,
                      {std::string(wire::DEVICE_ID_HEADER) + ": bench-slow",
                       std::string(wire::TOKEN_HEADER) + ": " + token,
                       "Content-Type: application/json"},
                      &out, 60);
        });
    // Gives the four requests time to reach the service, so that the second series doesn't start
    // on a quiet one.
    std::this_thread::sleep_for(300ms);
    const auto busy = handshakes(ioc, tls, t, stt_identities(t, "bench-busy-", n), probes);
    for (auto &s : speakers)
        s.join();
    guard.reset();
    // Needed besides releasing the guard: each open probe has a read pending that would keep run()
    // busy for as long as the service leaves its socket open.
    ioc.stop();
    io.join();
    std::printf("longspeech: handshake_ms alone median=%.2f p99=%.2f | beside 4 long speech "
                "requests median=%.2f p99=%.2f (n=%d each)\n",
                percentile(quiet, 0.5), percentile(quiet, 0.99), percentile(busy, 0.5),
                percentile(busy, 0.99), n);
    return 0;
}

// N sockets and N/2 answer streams open, then SIGTERM: who got a goodbye, and the exit time.
int run_shutdown(const Target &t, int n, pid_t pid) {
    asio::io_context ioc;
    auto guard = asio::make_work_guard(ioc);
    ssl::context tls = client_tls(t);
    std::thread io([&] { ioc.run(); });
    std::vector<std::unique_ptr<SocketProbe>> probes;
    // The times aren't used here; the call is made for the n open sockets it leaves in probes.
    handshakes(ioc, tls, t, stt_identities(t, "bench-bye-", n), probes);

    CURL *curl = curl_easy_init();
    const std::string token = token_for(curl, t, "bench-slow-answer", wire::AUTHORIZE_PATH);
    curl_easy_cleanup(curl);
    const std::string body = nlohmann::json{
        {"question", "Was ist ein Thread?"},
        {"language", "de"},
        {"mode", "interview"},
        {"length", "short"}}.dump();
    const int streams = n / 2;
    // One answer stream. Its body is written by a single reader thread and read by the main thread
    // only after the join; started is atomic because the main thread polls it before that. The
    // vector is made at full size at once, since the threads keep references to its entries.
    struct Answer {
        std::string body;
        std::atomic<bool> started{false};
    };
    std::vector<Answer> answers(static_cast<size_t>(streams));
    std::vector<std::thread> readers;
    for (int i = 0; i < streams; ++i)
        readers.emplace_back([&, i] {
            Answer &a = answers[static_cast<size_t>(i)];
            CURL *curl = curl_easy_init();
            curl_slist *list = prepare_post(
                curl, t, wire::ANSWER_PATH, body,
                {std::string(wire::DEVICE_ID_HEADER) + ": bench-slow-answer",
                 std::string(wire::TOKEN_HEADER) + ": " + token, "Content-Type: application/json"});
            auto on_data = [](char *d, size_t s, size_t k, void *p) -> size_t {
                auto *answer = static_cast<Answer *>(p);
                answer->body.append(d, s * k);
                // Searches all the text received so far, so the marker is found even when it is
                // split between two chunks.
                if (answer->body.find("data: ") != std::string::npos)
                    answer->started = true;
                return s * k;
            };
            curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +on_data);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a);
            curl_easy_perform(curl);
            curl_slist_free_all(list);
            curl_easy_cleanup(curl);
        });
    // Six engine calls that won't end for a long time.
    CURL *speech_curl = curl_easy_init();
    const std::string speech_token = token_for(speech_curl, t, "bench-slow", wire::AUTHORIZE_PATH);
    curl_easy_cleanup(speech_curl);
    const std::string speech = nlohmann::json{{"text", "Ein Satz."}, {"language", "de"}}.dump();
    for (int i = 0; i < 6; ++i)
        readers.emplace_back([&] {
            std::string out;
            post_once(t, wire::SPEECH_PATH, speech,
                      {std::string(wire::DEVICE_ID_HEADER) + ": bench-slow",
                       std::string(wire::TOKEN_HEADER) + ": " + speech_token,
                       "Content-Type: application/json"},
                      &out, 60);
        });
    // Every stream has its first event before the signal.
    const auto opening = Clock::now();
    auto started = [&] {
        int k = 0;
        for (const auto &a : answers)
            k += a.started;
        return k;
    };
    while (started() < streams && ms_since(opening) < 20000)
        std::this_thread::sleep_for(10ms);
    // Taken just before the signal and printed beside the result: if some streams hadn't started
    // within 20 s, the run goes on, and this figure shows how many really were streaming.
    const int streaming = started();
    const auto start = Clock::now();
    // The pid must be that of the running service on this machine, as the signal and the /proc
    // checks below both act on it.
    kill(pid, SIGTERM);
    // Signal 0 sends nothing and only tests that the process exists. That alone isn't enough: an
    // exited process whose parent hasn't collected it still exists, as a zombie, so the state is
    // read too. The 5 ms sleep sets how finely the exit time is measured.
    while (kill(pid, 0) == 0 && ms_since(start) < 30000) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string skip, state;
        // The state is the third field, as in "1234 (name) S": the two skips take the number and
        // the name. This counts on a command name without spaces. A failed read means that the
        // process has gone.
        stat >> skip >> skip >> state;
        if (!stat || state == "Z")
            break;
        std::this_thread::sleep_for(5ms);
    }
    // Taken before the joins, so slow clients don't add to the service's exit time.
    const double exit_ms = ms_since(start);
    for (auto &r : readers)
        r.join();
    // Leaves the io thread time to read close frames that have arrived but aren't processed yet;
    // stopping the context at once could lose them and lower the count.
    std::this_thread::sleep_for(200ms);
    guard.reset();
    ioc.stop();
    io.join();
    int goodbyes = 0, ended_events = 0;
    // A goodbye needs both the going-away code, 1001, and the exact reason text, so a socket that
    // merely broke isn't counted.
    for (const auto &p : probes)
        goodbyes += p->close_code == 1001 && p->close_reason == "service shutting down";
    // The && binds before the +=, so a stream adds 1 only when its body holds both the error type
    // and the reason.
    for (const auto &a : answers)
        ended_events += a.body.find(R"("type":"error")") != std::string::npos &&
                        a.body.find("service shutting down") != std::string::npos;
    std::printf("shutdown: sockets with a 1001 close frame %d/%d (%.1f%%), answer streams ended "
                "with an error event %d/%d (%d streaming at the signal), exit after %.0f ms\n",
                goodbyes, n, 100.0 * goodbyes / std::max(1, n), ended_events, streams, streaming,
                exit_ms);
    return 0;
}

// Resident memory in kB as Linux reports it. For a line such as "VmRSS:   5120 kB", the text after
// the six characters of the label is read as 5120. It gives 0 when the process has gone or the
// file can't be read.
long rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// Tokens for `n` distinct identifiers from two threads; the service's memory before and after.
int run_identities(const Target &t, int n, pid_t pid) {
    const long before = rss_kb(pid);
    std::atomic<int> next{0}, issued{0}, limited{0};
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int k = 0; k < 2; ++k)
        pool.emplace_back([&] {
            CURL *curl = curl_easy_init();
            std::string out;
            // The shared counter hands each index out once, so no identifier is asked for twice.
            // With n=3 the threads take 0, 1 and 2 between them, then each draws a number past the
            // end and stops.
            for (int i = next++; i < n; i = next++) {
                const std::string device = "bench-id-" + std::to_string(i);
                const long status =
                    post(curl, t, wire::AUTHORIZE_PATH, nlohmann::json{{"deviceId", device}}.dump(),
                         {std::string(wire::DEVICE_ID_HEADER) + ": " + device,
                          "Content-Type: application/json"},
                         &out);
                // Transport failures and other statuses raise neither counter, so issued and
                // refused together can be less than n.
                issued += status == 200;
                limited += status == 429;
            }
            curl_easy_cleanup(curl);
        });
    for (auto &th : pool)
        th.join();
    std::printf("identities: %d distinct in %.1f s (issued %d, refused 429 %d): service RSS "
                "%.1f MB before, %.1f MB after (%+.1f MB)\n",
                n, ms_since(start) / 1000, issued.load(), limited.load(), before / 1024.0,
                rss_kb(pid) / 1024.0, (rss_kb(pid) - before) / 1024.0);
    return 0;
}

} // namespace

// The token latency (a reused connection) of `calls` calls for one device.
std::vector<double> token_latencies(const Target &t, int calls, const std::string &device) {
    // One handle for all calls: the first sample includes the TCP and TLS set-up, and later ones
    // can reuse the connection. The token itself isn't looked at, so a refused call is timed like
    // a granted one. The 20 ms pause is outside the timing.
    CURL *curl = curl_easy_init();
    std::vector<double> ms;
    for (int i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        token_for(curl, t, device, wire::AUTHORIZE_PATH);
        ms.push_back(ms_since(start));
        std::this_thread::sleep_for(20ms);
    }
    curl_easy_cleanup(curl);
    return ms;
}

// Works in three steps that must keep this order: fill the service with n devices, time a known
// device while nothing else asks, then time the same device again while new ones arrive. Using one
// device and the same number of calls in both series makes the flood the difference between them.
int run_flood(const Target &t, int n) {
    std::atomic<int> next{0};
    std::vector<std::thread> fill;
    for (int k = 0; k < 2; ++k)
        fill.emplace_back([&] {
            CURL *curl = curl_easy_init();
            for (int i = next++; i < n; i = next++)
                token_for(curl, t, "bench-fill-" + std::to_string(i), wire::AUTHORIZE_PATH);
            curl_easy_cleanup(curl);
        });
    for (auto &th : fill)
        th.join();
    const std::vector<double> idle = token_latencies(t, 200, "bench-known");
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        CURL *curl = curl_easy_init();
        auto due = Clock::now();
        for (int i = 0; flooding; ++i) {
            token_for(curl, t, "bench-flood-" + std::to_string(i), wire::AUTHORIZE_PATH);
            // The due time moves on by a fixed 20 ms, so slow calls are made up for: after one
            // that took 50 ms, the next calls go out without a pause until the schedule is met
            // again.
            due += 20ms; // 50 a second
            std::this_thread::sleep_until(due);
        }
        curl_easy_cleanup(curl);
    });
    const std::vector<double> busy = token_latencies(t, 200, "bench-known");
    // The flood runs until the busy series is complete, so every sample in it is taken under load.
    // The thread ends after its current call and pause.
    flooding = false;
    flood.join();
    std::printf("flood: token ms with %d devices remembered: idle p50=%.2f p99=%.2f | while 50 new "
                "devices a second ask p50=%.2f p99=%.2f\n",
                n, percentile(idle, 0.5), percentile(idle, 0.99), percentile(busy, 0.5),
                percentile(busy, 0.99));
    return 0;
}

// The time to a speech request's first byte (a new connection), or a negative value.
double first_speech_byte_ms(const Target &t, const std::string &device) {
    CURL *curl = curl_easy_init();
    const std::string token = token_for(curl, t, device, wire::AUTHORIZE_PATH);
    struct First {
        Clock::time_point start;
        double ms = -1;
    } first{Clock::now()};
    auto on_data = [](char *, size_t s, size_t k, void *p) -> size_t {
        auto *f = static_cast<First *>(p);
        // The first body bytes fix the time and later chunks leave it alone. If none arrive within
        // the 60 s limit, the result stays at -1.
        if (f->ms < 0)
            f->ms = ms_since(f->start);
        return s * k;
    };
    const std::string body = nlohmann::json{{"text", "Hello there."}, {"language", "en"}}.dump();
    curl_slist *list = prepare_post(curl, t, wire::SPEECH_PATH, body,
                                    {std::string(wire::DEVICE_ID_HEADER) + ": " + device,
                                     std::string(wire::TOKEN_HEADER) + ": " + token,
                                     "Content-Type: application/json"});
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    // The same handle has just fetched the token and would otherwise reuse that connection,
    // leaving TCP and TLS out of the figure.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &first);
    first.start = Clock::now();
    curl_easy_perform(curl);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return first.ms;
}

// Compares one new client's wait before and after n clients have given up. The two measurements
// use different devices from each other and from the abandoning clients, and all the abandoning
// threads are joined before the second one starts.
int run_abandoned(const Target &t, int n) {
    const double alone = first_speech_byte_ms(t, "bench-speech-alone");
    CURL *curl = curl_easy_init();
    const std::string token = token_for(curl, t, "bench-slow", wire::AUTHORIZE_PATH);
    curl_easy_cleanup(curl);
    std::vector<std::thread> leaving;
    for (int i = 0; i < n; ++i)
        leaving.emplace_back([&] {
            std::string out;
            CURL *c = curl_easy_init();
            // The limit covers the whole exchange, including connecting. When it runs out, libcurl
            // closes the connection, and that is how these clients leave; the status, 0 in that
            // case, is ignored.
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 200L);
            post(c, t, wire::SPEECH_PATH,
                 nlohmann::json{{"text", "Ein Satz."}, {"language", "de"}}.dump(),
                 {std::string(wire::DEVICE_ID_HEADER) + ": bench-slow",
                  std::string(wire::TOKEN_HEADER) + ": " + token, "Content-Type: application/json"},
                 &out);
            curl_easy_cleanup(c);
        });
    for (auto &th : leaving)
        th.join();
    const double after = first_speech_byte_ms(t, "bench-speech-new");
    std::printf("abandoned: first speech byte alone %.0f ms | after %d requests whose clients "
                "left %.0f ms\n",
                alone, n, after);
    return 0;
}

// Five bursts of `n` bare connections, each from one of 40 loopback addresses (under the
// service's per-address bound), held a second and closed: the service's memory at the start
// (after a small first burst), at its largest and a few seconds after the last burst.
int run_bursts(const Target &t, int n, pid_t pid) {
    // Raises this process's limit on open files to the most it is allowed, as every held
    // connection takes one descriptor.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    long start = 0, peak = 0;
    int connected = 0;
    // Round 0 warms up (the code and the allocator's first pages that any connection brings
    // in): the start is measured after it.
    for (int round = 0; round <= 5; ++round) {
        // Starts the figures afresh after the warm-up round, which opens only a tenth of n. Its
        // connections are thus left out of the printed count.
        if (round == 1) {
            start = rss_kb(pid);
            peak = start;
            connected = 0;
        }
        std::vector<int> fds;
        for (int i = 0; i < (round == 0 ? n / 10 : n); ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(0x7f000002u + static_cast<unsigned>(i % 40));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(std::atoi(t.port.c_str())));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
                ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
                if (fd >= 0)
                    ::close(fd);
                // A connection that fails is skipped and not retried. The printed count, out of 5
                // times n, shows how many were really held.
                continue;
            }
            ++connected;
            fds.push_back(fd);
        }
        std::this_thread::sleep_for(1s);
        // Sampled while the connections are still open, once per round, so a shorter rise between
        // samples isn't seen.
        peak = std::max(peak, rss_kb(pid));
        for (const int fd : fds)
            ::close(fd);
        std::this_thread::sleep_for(1s);
    }
    // Comes on top of the second already waited at the end of the last round, to let the service
    // release what it can before the final reading.
    std::this_thread::sleep_for(3s);
    const long after = rss_kb(pid);
    std::printf("bursts: 5 x %d bare connections (%d connected): RSS at the start %.1f MB, "
                "largest %.1f MB, 3 s after the last %.1f MB (%+.0f%% of the start)\n",
                n, connected, start / 1024.0, peak / 1024.0, after / 1024.0,
                100.0 * (after - start) / std::max(1L, start));
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: %s HOST PORT CA_FILE N SECONDS "
                     "[sockets|tokens|answer|cap|longspeech|shutdown|identities|flood|abandoned|"
                     "bursts|paced] [PID]\n",
                     argv[0]);
        return 2;
    }
    const Target t{argv[1], argv[2], argv[3]};
    // The two numbers are required in every mode but change meaning: N is the threads for tokens
    // and the rounds for answer, and SECONDS is the rate for paced. Modes such as cap ignore
    // SECONDS, yet it must be there to keep MODE and PID in their places.
    const int n = std::atoi(argv[4]), seconds = std::atoi(argv[5]);
    const std::string mode = argc > 6 ? argv[6] : "sockets";
    // Done before a thread is started, because libcurl's global set-up isn't safe to run beside
    // other threads in every version.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (mode == "tokens")
        return run_tokens(t, n, seconds);
    if (mode == "answer")
        return run_answer(t, n);
    const pid_t pid = argc > 7 ? static_cast<pid_t>(std::atoi(argv[7])) : 0;
    if (mode == "cap")
        return run_cap(t, n);
    if (mode == "longspeech")
        return run_longspeech(t, n);
    if (mode == "shutdown")
        return run_shutdown(t, n, pid);
    if (mode == "identities")
        return run_identities(t, n, pid);
    if (mode == "flood")
        return run_flood(t, n);
    if (mode == "abandoned")
        return run_abandoned(t, n);
    if (mode == "bursts")
        return run_bursts(t, n, pid);
    if (mode == "paced")
        return run_paced(t, n, std::max(1, seconds));
    // Reached by "sockets" and also by a mode name that matches none of the above.
    return run_sockets(t, n, seconds);
}
