// A long answer streamed fast into the answer pane, as a user would feel it: a 64 KB answer in
// 8-character pieces every 10 ms (by default), from a thread of its own as the answer client
// delivers it. Two ways in the same run:
//   now        the program's way: LatestText hands the newest text over (one hand-over on its
//              way at a time) and AnswerView renders at the display's pace
//   reference  the earlier way: every piece queued to the GUI thread with the whole text so
//              far, each rendered whole (markdown_to_html + setHtml)
// Figures: the GUI thread's answer to a probe event posted every 20 ms (as input waits for
// it), the process's CPU over the stream, its memory before and after, and how long after the
// last piece the pane showed the whole answer. A reference that hasn't caught up 30 s after
// the stream says so instead of waiting longer.
// Usage: answer_stream [KB [piece_chars [piece_ms [now]]]]   ("now": without the reference)

#include "core/markdown.h"
#include "pipeline/latest_text.h"
#include "shell/answer_view.h"

#include "percentile.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTextBrowser>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace zelvora;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double rss_mib() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

QString answer_text(int bytes) {
    const QString block = QStringLiteral(
        "In my last role I led a small team that rebuilt our **billing service**. The old "
        "system had grown over eight years, so the first thing I did was to write down what "
        "it actually did.\n\n- **Latency:** the 99th percentile\n- `reserve()` before the "
        "loop\n\n```cpp\nfor (auto &x : items) total += x.price;\n```\n\n");
    QString text;
    while (text.size() < bytes)
        text += block;
    text.truncate(bytes);
    return text;
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Figures {
    double p50 = 0, p99 = 0, max = 0, cpu_share = 0, rss_before = 0, rss_after = 0;
    double caught_up_ms = -1; // -1: not within the bound
};

// Streams `text` from a producer thread; `deliver(text_so_far)` runs on that thread and must
// get the text to the GUI thread; `shown()` tells (on the GUI thread) whether the pane shows
// it whole; `finish()` runs on the GUI thread after the last piece (the stream's end).
template <typename Deliver, typename Shown, typename Finish>
Figures stream(QApplication &app, const QString &text, int piece, int piece_ms, Deliver deliver,
               Shown shown, Finish finish) {
    Figures f;
    f.rss_before = rss_mib();
    std::vector<double> waits;
    std::atomic<bool> producing{true};
    Clock::time_point ended;
    QObject context;
    std::thread producer([&] {
        auto next = Clock::now();
        for (qsizetype at = piece; at < text.size() + piece; at += piece) {
            deliver(text.left(std::min(at, text.size())));
            next += std::chrono::milliseconds(piece_ms);
            std::this_thread::sleep_until(next);
        }
        ended = Clock::now();
        QMetaObject::invokeMethod(&context, finish, Qt::QueuedConnection);
        producing = false;
    });
    // The probe: an event posted every 20 ms, answered when the GUI thread gets to it.
    std::atomic<bool> probing{true};
    std::thread probe([&] {
        while (probing) {
            const auto posted = Clock::now();
            QMetaObject::invokeMethod(
                &context, [&waits, posted] { waits.push_back(ms_since(posted)); },
                Qt::QueuedConnection);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const double cpu_start = cpu_seconds();
    const auto start = Clock::now();
    while (producing || !shown()) {
        app.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        if (!producing && ms_since(ended) > 30000)
            break;
    }
    const double wall = ms_since(start) / 1000.0;
    if (!producing && shown())
        f.caught_up_ms = ms_since(ended);
    f.cpu_share = (cpu_seconds() - cpu_start) / wall;
    probing = false;
    probe.join();
    producer.join();
    app.processEvents();
    f.rss_after = rss_mib();
    f.p50 = percentile(waits, 0.5);
    f.p99 = percentile(waits, 0.99);
    f.max = percentile(waits, 1.0);
    return f;
}

void print(const char *name, const Figures &f) {
    std::printf("%-10s  input wait p50 %6.1f ms  p99 %7.1f ms  max %7.1f ms  CPU %4.0f%%  "
                "RSS %5.1f -> %5.1f MiB  whole answer shown %s\n",
                name, f.p50, f.p99, f.max, f.cpu_share * 100, f.rss_before, f.rss_after,
                f.caught_up_ms < 0 ? "not within 30 s of the end"
                                   : QStringLiteral("%1 ms after the end")
                                         .arg(f.caught_up_ms, 0, 'f', 0)
                                         .toUtf8()
                                         .constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    const int kb = argc > 1 ? std::atoi(argv[1]) : 64;
    const int piece = argc > 2 ? std::atoi(argv[2]) : 8;
    const int piece_ms = argc > 3 ? std::atoi(argv[3]) : 10;
    const QString text = answer_text(kb * 1024);
    std::printf("%d KB in %d-character pieces every %d ms (%lld pieces)\n", kb, piece, piece_ms,
                static_cast<long long>(text.size() / piece));

    {
        QTextBrowser pane;
        pane.resize(340, 400);
        pane.show();
        AnswerView view(&pane, nullptr);
        LatestText latest;
        QObject receiver;
        bool whole = false;
        const Figures f = stream(
            app, text, piece, piece_ms,
            [&](const QString &so_far) {
                if (latest.put(so_far))
                    QMetaObject::invokeMethod(
                        &receiver, [&] { view.show_markdown(latest.take()); },
                        Qt::QueuedConnection);
            },
            [&] { return whole; },
            [&] {
                view.flush();
                whole = true;
            });
        print("now", f);
    }
    if (argc <= 4) {
        QTextBrowser pane;
        pane.resize(340, 400);
        pane.show();
        QObject receiver;
        qsizetype shown_size = 0;
        bool ended = false;
        const Figures f = stream(
            app, text, piece, piece_ms,
            [&](const QString &so_far) {
                QMetaObject::invokeMethod(
                    &receiver,
                    [&pane, &shown_size, so_far] {
                        pane.setHtml(markdown_to_html(so_far));
                        shown_size = so_far.size();
                    },
                    Qt::QueuedConnection);
            },
            [&] { return ended && shown_size == text.size(); }, [&] { ended = true; });
        print("reference", f);
    }
    return 0;
}
