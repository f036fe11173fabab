// The local answer engine on random weights of real model shapes, through the service as the
// program asks: answer request -> first text on the client, the tokens a second after it, and
// the service's memory with the model loaded. Beside it in the same run, the reference: the
// OpenAI-compatible relay to an instant stand-in (what an Ollama answer adds on top of its
// own generation). Random weights make random text, so the figures are speed only: a real
// model's answers end earlier than the length's token limit. Each question is another: the
// first reads the whole prompt, later ones only their own words (the service keeps the rest).
// With "speech" among the shapes, the 0.5B shape runs once more beside the local
// speech-to-text's base shape, both loaded in one service: its memory as a user running
// offline has it.
// Usage: local_answers [QUESTIONS] [SHAPES]   (default 5 questions; shapes "0.5b,1.5b,speech")

#include "percentile.h"
#include "support/backend.h"
#include "support/mock_upstream.h"
#include "support/tiny_gguf.h"
#include "support/tiny_whisper.h"
#include "wire.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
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

Row ask(Backend &b, int questions, const std::string &length) {
    const std::string base = b.base_url().toStdString();
    Row row;
    for (int i = 0; i < questions; ++i) {
        const std::string token =
            json::parse(post(base + wire::AUTHORIZE_PATH, json{{"deviceId", kDevice}}.dump(),
                             {std::string(wire::DEVICE_ID_HEADER) + ": " + kDevice}))
                .value("token", "");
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
                  {"mode", "interview"},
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
    const std::string shapes = argc > 2 ? argv[2] : "0.5b,1.5b,speech";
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
                           {"whisper_model_file", whisper}});
            const long loaded = rss_mb(b.process().processId());
            const Row row = ask(b, questions, "short");
            print("local 0.5b shape beside whisper base (random weights)", row,
                  std::max(loaded, rss_mb(b.process().processId())));
            if (shapes.find(s.name) == std::string::npos)
                continue;
        }
        Backend b(json{{"engines", {{"answers", "llama"}}}, {"llama_model_file", path}});
        const long loaded = rss_mb(b.process().processId());
        const Row row = ask(b, questions, "short");
        const std::string label = std::string("local ") + s.name + " shape (random weights)";
        print(label.c_str(), row, std::max(loaded, rss_mb(b.process().processId())));
        // The service's own account of the last answer: question tokens, their reading time.
        const QStringList answers = b.log().split('\n').filter("local answer: ");
        if (!answers.isEmpty())
            std::printf("    %s\n", answers.last().toStdString().c_str());
    }
    curl_global_cleanup();
    return 0;
}
