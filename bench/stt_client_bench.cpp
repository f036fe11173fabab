// DeepgramSTTClient costs: send_audio per block while the socket is busy answering every
// block, and the time from a block to the callback of its result (the service's result to
// on_final/on_partial is at most this round trip).
// Usage: stt_client_bench [BLOCKS]   (starts its own zelvora-backend with the scripted engine)

#include "clients/backend.h"
#include "clients/stt.h"
#include "percentile.h"
#include "support/backend.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

using namespace zelvora;
using Clock = std::chrono::steady_clock;

// Sends the blocks from this thread while results come back through the callback, then waits for
// the outstanding ones, times the disconnect and prints. The mutex guards `sent` and
// `round_trip_ms`, which both sides use; `send_us` belongs to this thread alone.
int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int blocks = argc > 1 ? std::atoi(argv[1]) : 1000;
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    test::Backend backend;
    const QString token =
        BackendClient(backend.base_url(), 15, test::test_pki().ca).authorize_stt("bench").token;

    std::mutex mutex;
    // Blocks are numbered from 1, so slot 0 stays unused and the extra element makes room for the
    // last number.
    std::vector<Clock::time_point> sent(static_cast<size_t>(blocks) + 1);
    std::vector<double> round_trip_ms;
    SttOptions options;
    options.ws_url = backend.ws_url();
    options.ca_bundle = test::test_pki().ca;
    auto client = std::make_shared<DeepgramSTTClient>(
        QStringLiteral("bench"), token, QStringLiteral("de"),
        [&](const QString &t) { // "block N"
            // The clock is read before the lock is taken, so waiting for the mutex doesn't count
            // as round trip. From "block 17", mid(6) leaves "17"; text without a number converts
            // to 0 and is ignored, as is a number past the end.
            const auto now = Clock::now();
            const size_t n = t.mid(6).toULong();
            std::lock_guard lock(mutex);
            if (n > 0 && n < sent.size())
                round_trip_ms.push_back(
                    std::chrono::duration<double, std::milli>(now - sent[n]).count());
        },
        DeepgramSTTClient::TextCallback(), DeepgramSTTClient::TextCallback(), options);
    client->connect();

    const QByteArray block(3200, '\0');
    std::vector<double> send_us;
    for (int n = 1; n <= blocks; ++n) {
        {
            // The time is stored before the block is sent, so that even an immediate result finds
            // it. The lock is released before send_audio, which keeps it out of the measured cost
            // and leaves the callback free to run.
            std::lock_guard lock(mutex);
            sent[static_cast<size_t>(n)] = Clock::now();
        }
        const auto start = Clock::now();
        client->send_audio(block);
        send_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        QThread::msleep(10); // ten times real time: results flow back all the while
    }
    QElapsedTimer wait;
    wait.start();
    // Gives up after ten seconds, so a lost result can't hang the benchmark. The number of results
    // printed below shows whether all of them came.
    while (wait.elapsed() < 10000) {
        std::lock_guard lock(mutex);
        if (round_trip_ms.size() >= static_cast<size_t>(blocks))
            break;
        QThread::msleep(10);
    }
    const auto flush_start = Clock::now();
    client->finish_and_disconnect();
    const double flush_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - flush_start).count();

    // The client still exists here, so the lock keeps a late callback from changing the round
    // trips while they are evaluated.
    std::lock_guard lock(mutex);
    std::printf("send_audio: median %.1f us, p99 %.1f us, worst %.1f us (%d blocks of 3200 "
                "bytes, one per 10 ms)\n",
                percentile(send_us, 0.5), percentile(send_us, 0.99), percentile(send_us, 1.0),
                blocks);
    std::printf("block -> result callback: median %.2f ms, p99 %.2f ms (%zu results)\n",
                percentile(round_trip_ms, 0.5), percentile(round_trip_ms, 0.99),
                round_trip_ms.size());
    std::printf("finish_and_disconnect with the final arriving at once: %.1f ms\n", flush_ms);
    return 0;
}
