// The local answer engine on random weights of real model shapes, through the service as the
// program asks: answer request -> first text on the client, the tokens a second after it, and
// the service's memory with the model loaded. Beside it in the same run, the reference: the
// OpenAI-compatible relay to an instant stand-in (what an Ollama answer adds on top of its
// own generation). Random weights make random text, so the figures are speed only: a real
// model's answers end earlier than the length's token limit. Each question is another: the
// first reads the whole prompt, later ones only their own words (the service keeps the rest).
// With "speech" among the shapes, the 0.5B shape runs once more beside the local
// speech-to-text's base shape, both loaded in one service: its memory as a user running
// offline has it, and again with each question asked two seconds into a speech stream sent in
// real time (its interim decodes running). With LLAMA_BENCH naming llama.cpp's llama-bench,
// it runs on the same model file as the reference: the prompt's reading (pp, the first
// question's prompt size) and generation (tg) on 1 and 2 threads. ZELVORA_BENCH_BACKEND names
// another build's zelvora-backend to measure (before a change).
// Usage: local_answers [QUESTIONS] [SHAPES] [LLAMA_THREADS] [WHISPER_THREADS]
//        (default 5 questions; shapes "0.5b,1.5b,speech"; threads 0: the service's own)

#include "percentile.h"
#include "support/audio_harness.h"
#include "support/backend.h"
#include "support/mock_upstream.h"
#include "support/service_calls.h"
#include "support/tiny_gguf.h"
#include "support/tiny_whisper.h"
#include "support/ws_client.h"
#include "wire.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace wire = zelvora::wire;

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace zelvora::test;

namespace {

const std::string kDevice = "d582447d-7eca-884a-1c62-4a323f80d5fe";

struct Stream {
    Clock::time_point start, first, last;
    int deltas = 0;
    std::string buffer;
};

size_t on_data(char *data, size_t size, size_t n, void *p) {
    auto *s = static_cast<Stream *>(p);
    s->buffer.append(data, size * n);
    size_t at = 0;
    while ((at = s->buffer.find(wire::TEXT_DELTA_EVENT)) != std::string::npos) {
        const auto now = Clock::now();
        if (s->deltas++ == 0)
            s->first = now;
        s->last = now;
        s->buffer.erase(0, at + 19);
    }
    return size * n;
}

std::string post(const std::string &url, const std::string &body,
                 const std::vector<std::string> &headers, Stream *stream = nullptr) {
    CURL *curl = curl_easy_init();
    curl_slist *list = nullptr;
    for (const auto &h : headers)
        list = curl_slist_append(list, h.c_str());
    std::string out;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_CAINFO, test_pki().ca.toStdString().c_str());
    if (stream) {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_data);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, stream);
    } else {
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION, +[](char *d, size_t s, size_t n, void *p) {
                static_cast<std::string *>(p)->append(d, s * n);
                return s * n;
            });
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    }
    curl_easy_perform(curl);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return out;
}

long rss_mb(qint64 pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6)) / 1024;
    return 0;
}

struct Row {
    std::vector<double> first_ms, tokens_per_s;
    int deltas = 0;
};

std::string answer_token(const std::string &base) {
    return json::parse(post(base + wire::AUTHORIZE_PATH, json{{"deviceId", kDevice}}.dump(),
                            {std::string(wire::DEVICE_ID_HEADER) + ": " + kDevice}))
        .value("token", "");
}

Row ask(Backend &b, int questions, const std::string &length, int first = 0,
        const std::string &mode = "interview") {
    const std::string base = b.base_url().toStdString();
    Row row;
    for (int i = first; i < first + questions; ++i) {
        const std::string token = answer_token(base);
        Stream s;
        s.start = Clock::now();
        static const char *const kQuestions[] = {
            "Was ist der Unterschied zwischen einem Prozess und einem Thread?",
            "Wie funktioniert ein Hash-Verfahren?",
            "Erklären Sie bitte, was eine Datenbanktransaktion ist.",
            "Was bedeutet Polymorphie in der objektorientierten Programmierung?",
            "Wann würden Sie eine verkettete Liste statt eines Arrays nehmen?"};
        post(base + wire::ANSWER_PATH,
             json{{"question", kQuestions[i % 5]},
                  {"language", "de"},
                  {"mode", mode},
                  {"length", length}}
                 .dump(),
             {std::string(wire::DEVICE_ID_HEADER) + ": " + kDevice,
              std::string(wire::TOKEN_HEADER) + ": " + token, "Content-Type: application/json"},
             &s);
        if (s.deltas == 0) {
            std::fprintf(stderr, "no answer\n");
            continue;
        }
        row.first_ms.push_back(
            std::chrono::duration<double, std::milli>(s.first - s.start).count());
        const double seconds = std::chrono::duration<double>(s.last - s.first).count();
        if (s.deltas > 1 && seconds > 0)
            row.tokens_per_s.push_back((s.deltas - 1) / seconds);
        row.deltas = s.deltas;
    }
    return row;
}

// Each question asked two seconds into a speech stream sent in real time, on a thread of its
// own while this one streams.
Row ask_during_speech(Backend &b, int questions, const QByteArray &speech) {
    Row row;
    for (int i = 0; i < questions; ++i) {
        const std::string tok = device_token(b.base_url(), kDevice, wire::AUTHORIZE_STT_PATH);
        WsClient ws(test_pki().ca);
        if (!ws.open(speech_socket_url(b.ws_url(), kDevice, tok), QString::fromStdString(kDevice),
                     QString::fromStdString(tok), 30000))
            continue;
        Row one;
        std::thread asking;
        QElapsedTimer clock;
        clock.start();
        for (qsizetype at = 0, n = 0; at < speech.size(); at += 3200, ++n) {
            ws.send_binary(speech.mid(at, 3200));
            if (n == 20)
                asking = std::thread([&] { one = ask(b, 1, "short", i); });
            while (clock.elapsed() < (n + 1) * 100)
                ws.wait_messages(ws.messages.size() + 1000,
                                 static_cast<int>((n + 1) * 100 - clock.elapsed()));
        }
        ws.send_text(R"({"type": "CloseStream"})");
        ws.wait_closed(30000);
        if (asking.joinable())
            asking.join();
        row.first_ms.insert(row.first_ms.end(), one.first_ms.begin(), one.first_ms.end());
        row.tokens_per_s.insert(row.tokens_per_s.end(), one.tokens_per_s.begin(),
                                one.tokens_per_s.end());
        row.deltas = one.deltas;
    }
    return row;
}

// llama.cpp's llama-bench on the same file: reading `prompt` tokens and writing 32, on 1 and 2
// threads (nothing when LLAMA_BENCH is not set).
void llama_bench(const std::string &model, int prompt) {
    const QString tool = qEnvironmentVariable("LLAMA_BENCH");
    if (tool.isEmpty() || prompt <= 0)
        return;
    QProcess p;
    p.start(tool, {"-m", QString::fromStdString(model), "-p", QString::number(prompt), "-n", "32",
                   "-t", "1,2", "-r", "3"});
    p.waitForFinished(600000);
    for (const QString &line : QString::fromUtf8(p.readAllStandardOutput()).split('\n'))
        if (line.contains("pp") || line.contains("tg") || line.startsWith("| model"))
            std::printf("    llama-bench %s\n", line.toStdString().c_str());
}

// The first answer's prompt size, from the service's log ("local answer: 301 question tokens
// read (0 kept)"): what the first question read, and what it kept.
std::pair<int, int> first_prompt(Backend &b) {
    static const QRegularExpression line(
        "local answer: (\\d+) question tokens read \\((\\d+) kept");
    const QRegularExpressionMatch m = line.match(b.log());
    return m.hasMatch() ? std::pair{m.captured(1).toInt(), m.captured(2).toInt()} : std::pair{0, 0};
}

void print(const char *label, const Row &r, long rss);

// The first question after a change of the answer mode: asked at once (its new system prompt
// read with it), and asked after the program told the service at the change (the prompt read
// ahead while the user speaks: the bench waits for the service to say it was read). The modes
// go round, so every question's mode is another than the one before it.
void after_mode_change(Backend &b, int questions) {
    static const char *const kModes[] = {"quiz", "everyday", "interview"};
    const std::string base = b.base_url().toStdString();
    Row at_once, read_ahead;
    int next = 0;
    const auto take = [](Row &into, const Row &one) {
        into.first_ms.insert(into.first_ms.end(), one.first_ms.begin(), one.first_ms.end());
        into.tokens_per_s.insert(into.tokens_per_s.end(), one.tokens_per_s.begin(),
                                 one.tokens_per_s.end());
        into.deltas = one.deltas;
    };
    for (int i = 0; i < questions; ++i) {
        take(at_once, ask(b, 1, "short", i, kModes[next++ % 3]));
        const std::string mode = kModes[next++ % 3];
        const qsizetype before = b.log().count("prompt read ahead");
        const std::string token = answer_token(base);
        post(base + wire::PROMPT_AHEAD_PATH,
             json{{"question", ""}, {"language", "de"}, {"mode", mode}, {"length", "short"}}.dump(),
             {std::string(wire::DEVICE_ID_HEADER) + ": " + kDevice,
              std::string(wire::TOKEN_HEADER) + ": " + token, "Content-Type: application/json"});
        for (int w = 0; w < 3000 && b.log().count("prompt read ahead") == before; ++w)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        take(read_ahead, ask(b, 1, "short", i + 1, mode));
    }
    print("  after a mode change, asked at once", at_once, rss_mb(b.process().processId()));
    print("  after a mode change, read ahead", read_ahead, rss_mb(b.process().processId()));
}

void print(const char *label, const Row &r, long rss) {
    std::printf("%-34s first text p50 %7.0f ms  max %7.0f ms   %6.1f tokens/s   %4d deltas   "
                "service RSS %ld MB\n",
                label, percentile(r.first_ms, 0.5), percentile(r.first_ms, 1.0),
                percentile(r.tokens_per_s, 0.5), r.deltas, rss);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int questions = argc > 1 ? std::atoi(argv[1]) : 5;
    std::printf("service: %s\n",
                qEnvironmentVariable("ZELVORA_BENCH_BACKEND", "this build").toStdString().c_str());
    const std::string shapes = argc > 2 ? argv[2] : "0.5b,1.5b,speech";
    const int llama_threads = argc > 3 ? std::atoi(argv[3]) : 0;
    const int whisper_threads = argc > 4 ? std::atoi(argv[4]) : 0;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    QTemporaryDir dir;

    // The reference: the relay to an instant OpenAI-compatible stand-in, 60 chunks.
    {
        MockUpstream upstream;
        std::vector<std::string> chunks;
        for (int i = 0; i < 60; ++i)
            chunks.push_back(
                "data: " +
                json{{"choices", {{{"index", 0}, {"delta", {{"content", "Wort "}}}}}}}.dump() +
                "\n\n");
        chunks.push_back("data: [DONE]\n\n");
        upstream.on("/v1/chat/completions", sse_response(chunks));
        Backend b(json{{"engines", {{"answers", "openai"}}},
                       {"providers", {{"openai", {{"base_url", upstream.base_url()}}}}}});
        print("relay to an instant stand-in", ask(b, questions, "short"),
              rss_mb(b.process().processId()));
    }

    struct Shape {
        const char *name;
        TinyModelShape shape;
    };
    const Shape all[] = {
        {"0.5b", {896, 24, 14, 2, 4864, 151936, true}},
        {"1.5b", {1536, 28, 12, 2, 8960, 151936, true}},
    };
    const bool with_speech = shapes.find("speech") != std::string::npos;
    for (const Shape &s : all) {
        const bool base = std::string(s.name) == "0.5b" && with_speech;
        if (shapes.find(s.name) == std::string::npos && !base)
            continue;
        const std::string path = dir.filePath(QString(s.name) + ".gguf").toStdString();
        const auto written = Clock::now();
        write_tiny_model(path, s.shape);
        std::fprintf(stderr, "%s: written in %.0f s\n", s.name,
                     std::chrono::duration<double>(Clock::now() - written).count());
        if (base) {
            const std::string whisper = dir.filePath("whisper-base.bin").toStdString();
            write_tiny_whisper(whisper, whisper_base_shape());
            Backend b(json{{"engines", {{"answers", "llama"}, {"stt", "whisper"}}},
                           {"llama_model_file", path},
                           {"whisper_model_file", whisper},
                           {"llama_threads", llama_threads},
                           {"whisper_threads", whisper_threads}});
            const long loaded = rss_mb(b.process().processId());
            const Row row = ask(b, questions, "short");
            print("local 0.5b shape beside whisper base (random weights)", row,
                  std::max(loaded, rss_mb(b.process().processId())));
            const QByteArray speech = spoken_english(
                "what is the difference between a process and a thread in an operating system");
            print("  asked while a speech stream decodes", ask_during_speech(b, questions, speech),
                  rss_mb(b.process().processId()));
            if (shapes.find(s.name) == std::string::npos)
                continue;
        }
        Backend b(json{{"engines", {{"answers", "llama"}}},
                       {"llama_model_file", path},
                       {"llama_threads", llama_threads}});
        const long loaded = rss_mb(b.process().processId());
        const Row row = ask(b, questions, "short");
        const std::string label = std::string("local ") + s.name + " shape (random weights)";
        print(label.c_str(), row, std::max(loaded, rss_mb(b.process().processId())));
        // The service's own account of the last answer: question tokens, their reading time.
        const QStringList answers = b.log().split('\n').filter("local answer: ");
        if (!answers.isEmpty())
            std::printf("    %s\n", answers.last().toStdString().c_str());
        const auto [read, kept] = first_prompt(b);
        std::printf("    first question: %d prompt tokens read, %d kept from before\n", read, kept);
        after_mode_change(b, questions);
        llama_bench(path, read + kept);
    }
    curl_global_cleanup();
    return 0;
}
