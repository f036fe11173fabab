// The latency the relays add: each stream runs once straight against a provider stand-in on
// loopback and once through zelvora-backend relaying to the same stand-in, at 1 and at 100
// concurrent streams.
//   speech-to-text: 100 ms blocks (3200 bytes) every 100 ms; the stand-in answers each block
//                   with a "Results" message; the time is block sent -> its result received.
//   answers:        Anthropic-style streams of 50 deltas 20 ms apart, each carrying the moment
//                   the stand-in wrote it; the time is written -> received by the client.
// The relay's added latency is the difference of the two (p50 and p99 each).
// Usage: relay_latency [SECONDS]   (speech-to-text streams run this long; default 20)

#include <utility> // before asio on Boost 1.74

#include "percentile.h"
#include "support/backend.h"
#include "support/http.h"
#include "support/mock_deepgram.h"
#include "support/mock_upstream.h"
#include "support/service_calls.h"
#include "wire.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace wire = zelvora::wire;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace zelvora::test;

namespace {

// Collects the results of one side of a comparison from up to 100 stream threads. Each stream
// gathers its times in a vector of its own and calls add once at its end, so the streams don't
// wait on this mutex while they are being timed. report reads the fields without the lock, which
// holds because run_concurrently has joined the threads by then.
struct Samples {
    std::mutex mutex;
    std::vector<double> ms;
    int failures = 0;
    void add(const std::vector<double> &v) {
        std::lock_guard lock(mutex);
        ms.insert(ms.end(), v.begin(), v.end());
    }
    void fail() {
        std::lock_guard lock(mutex);
        ++failures;
    }
};

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// ---- speech-to-text -------------------------------------------------------------------------

struct SocketTarget {
    std::string port, target;
    // Set on the WebSocket upgrade request. Empty for the direct run, while the relayed run passes
    // the device and its token.
    std::vector<std::pair<std::string, std::string>> headers;
};

// One stream: a block every 100 ms, each answered by "interim N" before the next goes out.
void stt_stream(const SocketTarget &t, int blocks, Samples *out) {
    // An exception that left a thread's function would end the whole program, so a failed stream
    // is counted instead. Its times go with it: add is reached only after the last block, so a
    // stream that breaks at block 150 contributes one failure and no samples.
    try {
        asio::io_context ioc;
        ssl::context tls(ssl::context::tls_client);
        tls.load_verify_file(test_pki().ca.toStdString());
        tls.set_verify_mode(ssl::verify_peer);
        websocket::stream<beast::ssl_stream<tcp::socket>> ws(ioc, tls);
        tcp::resolver resolver(ioc);
        asio::connect(beast::get_lowest_layer(ws), resolver.resolve("localhost", t.port));
        // Without this, Nagle's algorithm could hold back a small write until earlier data is
        // acknowledged, and that wait would be counted as latency.
        beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
        // The server name goes out in the TLS ClientHello, so it has to be set before the
        // handshake below.
        SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
        ws.next_layer().handshake(ssl::stream_base::client);
        // The decorator runs inside ws.handshake, so it must be installed first. Holding t by
        // reference is fine because the call finishes within this function.
        ws.set_option(websocket::stream_base::decorator([&t](websocket::request_type &req) {
            for (const auto &[k, v] : t.headers)
                req.set(k, v);
        }));
        ws.handshake("localhost", t.target);
        // At 16000 samples a second and two bytes each, 100 ms of sound is 16000 * 2 / 10 = 3200
        // bytes. The size must equal result_every in main, or the results would no longer match
        // the blocks one to one.
        const std::string block(3200, '\x01');
        std::vector<double> ms;
        const auto start = Clock::now();
        for (int n = 1; n <= blocks; ++n) {
            // Due times are counted from start, so delays don't add up. If block 2 goes out at 200
            // ms and its result takes 150 ms, block 3 leaves at once at 350 ms and block 4 is back
            // on time at 400 ms.
            std::this_thread::sleep_until(start + n * std::chrono::milliseconds(100));
            const auto sent = Clock::now();
            ws.binary(true);
            ws.write(asio::buffer(block));
            const std::string expected = "interim " + std::to_string(n);
            // Reads on past any other message until this block's own result arrives. Parsing is
            // told not to throw, so malformed text gives a value that is no object and is skipped
            // as well. A closed connection makes the read throw, which ends the stream as failed.
            for (;;) {
                beast::flat_buffer buffer;
                ws.read(buffer);
                const json j = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
                if (j.is_object() && j.contains("channel") &&
                    j["channel"]["alternatives"][0].value("transcript", "") == expected)
                    break;
            }
            ms.push_back(ms_since(sent));
        }
        ws.text(true);
        // The closing message is text, unlike the binary audio. The reads after it use the
        // error_code overload, so the peer's close ends the loop normally instead of throwing away
        // the times already gathered.
        ws.write(asio::buffer(std::string(R"({"type":"CloseStream"})")));
        beast::error_code ec;
        for (;;) {
            beast::flat_buffer buffer;
            ws.read(buffer, ec);
            if (ec)
                break;
        }
        out->add(ms);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "speech-to-text stream failed: %s\n", e.what());
        out->fail();
    }
}

// ---- answers --------------------------------------------------------------------------------

struct Reader {
    std::string line;
    std::vector<double> ms;
};

// curl hands over the body in pieces that need not end at a line break, so the unfinished line
// stays in the Reader until a later call completes it. Only lines starting with "data: " are
// parsed, from their seventh character on; "event:" lines and the blank lines between events are
// dropped.
size_t on_data(char *data, size_t size, size_t n, void *p) {
    auto *r = static_cast<Reader *>(p);
    for (size_t i = 0; i < size * n; ++i) {
        if (data[i] != '\n') {
            r->line += data[i];
            continue;
        }
        if (r->line.rfind("data: ", 0) == 0) {
            const json j = json::parse(r->line.substr(6), nullptr, false);
            if (j.is_object() && j.value("type", "") == wire::TEXT_DELTA_EVENT) {
                // The text of a delta is the writer's steady_clock reading. The subtraction makes
                // sense only because both ends read the same clock, and the division by 1e6 takes
                // its ticks as nanoseconds: a difference of 2500000 gives 2.5 ms.
                const long long written = std::stoll(j["delta"].value("text", "0"));
                const auto now = Clock::now().time_since_epoch().count();
                r->ms.push_back(static_cast<double>(now - written) / 1e6);
            }
        }
        r->line.clear();
    }
    // Any other count would make curl abort the transfer with a write error.
    return size * n;
}

// Sends one POST and blocks until the answer has ended, while on_data fills the Reader. curl keeps
// only a pointer to the body and uses the header list during the transfer, so both must live until
// curl_easy_perform returns.
void answer_stream(const std::string &url, const std::vector<std::string> &headers,
                   const std::string &body, Samples *out) {
    CURL *curl = curl_easy_init();
    curl_slist *list = nullptr;
    for (const auto &h : headers)
        list = curl_slist_append(list, h.c_str());
    Reader reader;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_CAINFO, test_pki().ca.toStdString().c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reader);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    // 50 is the number of deltas main scripts, and the two must change together. An answer cut
    // short is counted as a failure and none of its times are kept, so partial streams don't shift
    // the percentiles. The status stays 0 if no response came.
    if (code != CURLE_OK || status != 200 || reader.ms.size() != 50) {
        std::fprintf(stderr, "answer stream failed: curl %d, HTTP %ld, %zu events\n", code, status,
                     reader.ms.size());
        out->fail();
        return;
    }
    out->add(reader.ms);
}

std::string token_for(Backend &b, const std::string &device, const char *path) {
    return device_token(b.base_url(), device, path);
}

// Returns only when every stream has ended. That is what lets the threads hold `one`, and through
// it the caller's locals, by reference; the index is copied because the loop goes on changing it.
template <typename F> void run_concurrently(int streams, F one) {
    std::vector<std::thread> threads;
    for (int i = 0; i < streams; ++i)
        threads.emplace_back([&one, i] { one(i); });
    for (auto &t : threads)
        t.join();
}

// The added figures are differences between percentiles, not percentiles of paired differences: a
// relayed p99 of 3.0 ms against a direct 2.0 ms prints 1.0, and noise can make the result
// negative. The sample count is that of the relayed side, while the failures are those of both.
void report(const char *what, int streams, Samples &direct, Samples &relayed) {
    const double d50 = percentile(direct.ms, 0.5), d99 = percentile(direct.ms, 0.99);
    const double r50 = percentile(relayed.ms, 0.5), r99 = percentile(relayed.ms, 0.99);
    std::printf("%-15s %3d streams: direct p50 %6.2f p99 %6.2f ms | relayed p50 %6.2f p99 %6.2f "
                "ms | added p50 %6.2f p99 %6.2f ms  (%zu samples, %d failed)\n",
                what, streams, d50, d99, r50, r99, r50 - d50, r99 - d99, relayed.ms.size(),
                direct.failures + relayed.failures);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    // Done before the first thread starts, since curl's global set-up is not thread-safe in every
    // build.
    curl_global_init(CURL_GLOBAL_DEFAULT);

    MockDeepgram deepgram(true);
    DeepgramScript echo;
    echo.result_every = 3200; // a result for every block
    deepgram.script(echo);
    MockUpstream anthropic;
    std::vector<std::string> events;
    for (int i = 0; i < 50; ++i)
        events.push_back(std::string("event: content_block_delta\ndata: "
                                     "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
                                     "{\"type\":\"text_delta\",\"text\":\"") +
                         kNowMarker + "\"}}\n\n");
    events.push_back("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    MockResponse answer = sse_response(events, 20);
    anthropic.on("/v1/messages", answer);

    QTemporaryDir dir;
    json deepgram_provider = provider_key(dir, "bench-key");
    // Copied before the update below, so the speech provider's address and CA file don't end up in
    // this entry.
    json anthropic_provider = deepgram_provider;
    deepgram_provider.update(
        {{"base_url", deepgram.base_url()}, {"ca_file", test_pki().ca.toStdString()}});
    anthropic_provider.update({{"base_url", anthropic.base_url()}});
    // The limits lie far above the load, so that they don't refuse streams: the device bench-0
    // alone takes 24 tokens over the whole run, and 100 streams are open at once.
    Backend backend(json{
        {"engines", {{"stt", "deepgram"}, {"answers", "anthropic"}}},
        {"providers", {{"deepgram", deepgram_provider}, {"anthropic", anthropic_provider}}},
        {"limits", {{"tokens_per_device_per_minute", 100000}, {"max_concurrent_sessions", 1000}}}});
    // The last colon is the one before the port, as the scheme has a colon too. This relies on an
    // address without a path after the port.
    const std::string deepgram_port =
        deepgram.base_url().substr(deepgram.base_url().rfind(':') + 1);
    const std::string backend_port = std::to_string(backend.port());

    for (const int streams : {1, 100}) {
        Samples direct, relayed;
        // Ten blocks a second: the default 20 seconds give 200 samples per stream, or 20000 with
        // 100 streams.
        const int blocks = seconds * 10;
        run_concurrently(streams, [&](int) {
            stt_stream({deepgram_port, "/v1/listen?encoding=linear16&sample_rate=16000", {}},
                       blocks, &direct);
        });
        // Tokens are fetched one after another before the threads start, so these requests don't
        // load the backend during the measurement and the threads only read the vector. Each is
        // issued for the device name that the stream with the same index presents.
        std::vector<std::string> tokens;
        for (int i = 0; i < streams; ++i)
            tokens.push_back(
                token_for(backend, "bench-" + std::to_string(i), wire::AUTHORIZE_STT_PATH));
        run_concurrently(streams, [&](int i) {
            const std::string device = "bench-" + std::to_string(i);
            stt_stream({backend_port,
                        std::string(wire::SOCKET_PATH) + "?language=en&deviceId=" + device +
                            "&token=" + tokens[i],
                        {{wire::DEVICE_ID_HEADER, device}, {wire::TOKEN_HEADER, tokens[i]}}},
                       blocks, &relayed);
        });
        report("speech-to-text", streams, direct, relayed);
    }

    const std::string question =
        json{{"question", "q"}, {"language", "en"}, {"mode", "quiz"}, {"length", "short"}}.dump();
    for (const int streams : {1, 100}) {
        Samples direct, relayed;
        // A single stream yields just 50 samples, so it is repeated more often: 20 rounds give
        // 1000, and two rounds of 100 streams give 10000.
        const int rounds = streams == 1 ? 20 : 2;
        for (int round = 0; round < rounds; ++round)
            run_concurrently(streams, [&](int) {
                answer_stream(anthropic.base_url() + "/v1/messages",
                              {"content-type: application/json"}, "{}", &direct);
            });
        // Runs after all direct rounds, so the two sides don't compete for the machine. Every
        // round fetches new tokens, so each token goes with one answer request.
        for (int round = 0; round < rounds; ++round) {
            std::vector<std::string> tokens;
            for (int i = 0; i < streams; ++i)
                tokens.push_back(
                    token_for(backend, "bench-" + std::to_string(i), wire::AUTHORIZE_PATH));
            run_concurrently(streams, [&](int i) {
                const std::string device = "bench-" + std::to_string(i);
                answer_stream(backend.base_url().toStdString() + wire::ANSWER_PATH,
                              {"content-type: application/json",
                               std::string(wire::DEVICE_ID_HEADER) + ": " + device,
                               std::string(wire::TOKEN_HEADER) + ": " + tokens[i]},
                              question, &relayed);
            });
        }
        report("answer events", streams, direct, relayed);
    }
    curl_global_cleanup();
    return 0;
}
