// The local answer engine (llama.cpp) on a tiny model with random weights, generated here: the
// real file format, loading and generation; the answers are random text.

#include "config.h"
#include "engines.h"
#include "support/backend.h"
#include "support/http.h"
#include "support/service_calls.h"
#include "support/tiny_gguf.h"
#include "utf8_pieces.h"
#include "wire.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

namespace wire = zelvora::wire;

using namespace zelvora::server;
using namespace zelvora::test;
using nlohmann::json;

namespace {

const std::string kDevice = "d582447d-7eca-884a-1c62-4a323f80d5fe";

struct Models {
    QTemporaryDir dir;
    std::string path(const char *name) const { return dir.filePath(name).toStdString(); }
    std::string tiny() {
        const std::string p = path("tiny.gguf");
        if (!std::filesystem::exists(p))
            write_tiny_model(p);
        return p;
    }
};

HttpResult post(Backend &b, const std::string &path, const json &body) {
    const std::string token = device_token(b.base_url(), kDevice);
    return service_post(b.base_url(), path, body, identity_headers(token, kDevice));
}

HttpResult ask(Backend &b, const std::string &length = "short") {
    return post(b, wire::ANSWER_PATH,
                {{"question", "Was ist ein Thread?"},
                 {"language", "de"},
                 {"mode", "interview"},
                 {"length", length}});
}

std::vector<json> events_of(const std::string &body) {
    std::vector<json> out;
    size_t at = 0;
    while ((at = body.find("data: ", at)) != std::string::npos) {
        const size_t end = body.find('\n', at);
        out.push_back(json::parse(body.substr(at + 6, end - at - 6)));
        at = end;
    }
    return out;
}

Config config_for(const std::string &model, int max_waiting = 2) {
    Config c;
    c.llama_model_file = model;
    c.llama_threads = 1;
    c.llama_context_tokens = 1024;
    c.llama_max_waiting = max_waiting;
    return c;
}

} // namespace

TEST(LocalAnswers, TheModelsAnswerStreamsAsItIsGenerated) {
    Models models;
    Backend b(json{{"engines", {{"answers", "llama"}}},
                   {"llama_model_file", models.tiny()},
                   {"llama_threads", 1}});
    const HttpResult r = ask(b);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::vector<json> events = events_of(r.body);
    ASSERT_GE(events.size(), 3u) << r.body;
    std::string answer;
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        ASSERT_EQ(events[i].value("type", ""), wire::TEXT_DELTA_EVENT) << events[i].dump();
        answer += events[i]["delta"].value("text", "");
    }
    EXPECT_EQ(events.back(), json({{"type", wire::MESSAGE_STOP_EVENT}}));
    // A random model writes random text, but text: every piece was valid UTF-8 (the JSON
    // parsed).
    EXPECT_FALSE(answer.empty());
    EXPECT_TRUE(b.log().contains("local answer model loaded"));
}

TEST(LocalAnswers, AFileThatIsNoModelIsRefusedWithItsReasonWhileSpeechWorks) {
    Models models;
    const std::string truncated = models.path("truncated.gguf");
    {
        const std::string whole = models.tiny();
        std::filesystem::copy_file(whole, truncated);
        std::filesystem::resize_file(truncated, std::filesystem::file_size(whole) / 2);
    }
    const std::string text = models.path("notes.txt");
    std::ofstream(text) << "not a model";
    struct Case {
        std::string file, reason;
    };
    for (const Case &c :
         {Case{models.path("missing.gguf"), "cannot be read"}, Case{text, "not a GGUF model file"},
          Case{truncated, "llama_model_load: error loading model: tensor "}}) {
        SCOPED_TRACE(c.file);
        Backend b(json{{"engines", {{"answers", "llama"}, {"tts", "espeak"}}},
                       {"llama_model_file", c.file}});
        const HttpResult r = ask(b);
        EXPECT_EQ(r.status, 503);
        const std::string error = json::parse(r.body).value("error", "");
        EXPECT_NE(
            error.find("the local answer model could not be loaded: " + c.file + ": " + c.reason),
            std::string::npos)
            << error;
        EXPECT_TRUE(b.log().contains("the local answer model could not be loaded"));
        const HttpResult speech =
            post(b, wire::SPEECH_PATH, {{"text", "Hallo."}, {"language", "de"}});
        EXPECT_EQ(speech.status, 200);
    }
}

// One answer at a time: questions wait in a short queue and past it are refused; a question
// whose client left gives the model back at once.
TEST(LocalAnswers, OneAnswerAtATimeAQueueAndARefusal) {
    Models models;
    auto engine = make_llama_answers(config_for(models.tiny(), 1));
    AnswerRequest request{"Was ist ein Thread?", "de", "interview", "long", kDevice};
    auto first = engine->start(request);
    ASSERT_TRUE(first->next().has_value()); // generating now: the queue is empty
    auto second = engine->start(request);   // waits
    try {
        engine->start(request);
        FAIL() << "a third question was taken";
    } catch (const Refusal &r) {
        EXPECT_EQ(r.status, 503);
        EXPECT_STREQ(r.what(), "the local answer model is busy (1 questions waiting); "
                               "try again shortly");
    }
    first.reset(); // the client left: its generation stops, the waiting question goes on
    std::optional<AnswerStep> step;
    std::string last;
    while ((step = second->next()))
        last = step->data;
    EXPECT_EQ(last, R"({"type":"message_stop"})");
}

// A client that leaves while its long question is still being read: the service sees it go
// without a write, the model stops inside the read (the rest of the question is never read),
// the request is logged as 499, not as an answer given, and the model is free for the next
// question.
namespace {

// A model wide enough that reading a long question takes seconds on one thread, served one
// question at a time with one more waiting.
struct SlowModel {
    Models models;
    std::string path = models.path("slow.gguf");
    std::unique_ptr<Backend> backend;
    SlowModel() {
        write_tiny_model(path, {.embedding = 512, .layers = 8, .heads = 8, .feed_forward = 1536});
        backend = std::make_unique<Backend>(json{{"engines", {{"answers", "llama"}}},
                                                 {"llama_model_file", path},
                                                 {"llama_threads", 1},
                                                 {"llama_context_tokens", 4096},
                                                 {"llama_max_waiting", 1}});
    }
    // About 3,400 tokens with the prompt around it.
    static std::string long_question() {
        std::string question;
        while (question.size() < 2800)
            question += "Warum ist das so? ";
        return question;
    }
    // A question from a client that gives up after `timeout_s`.
    HttpResult ask(const std::string &question, long timeout_s) {
        const std::string token = device_token(backend->base_url(), kDevice);
        return service_post(backend->base_url(), wire::ANSWER_PATH,
                            {{"question", question},
                             {"language", "de"},
                             {"mode", "interview"},
                             {"length", "short"}},
                            identity_headers(token, kDevice), timeout_s);
    }
    // The log once it holds `count` lines with `text` (or after 30 s).
    QString log_once(const QString &text, int count = 1) {
        QString log;
        for (int i = 0; i < 600 && log.count(text) < count; ++i) {
            QThread::msleep(50);
            log = backend->log();
        }
        return log;
    }
};

} // namespace

TEST(LocalAnswers, AClientGoneWhileItsLongQuestionIsReadStopsTheModelThere) {
    SlowModel slow;
    Backend &b = *slow.backend;
    // The client gives up after a second, long before the question has been read.
    const HttpResult left = slow.ask(SlowModel::long_question(), 1);
    EXPECT_NE(left.curl_code, 0) << left.body;
    const QString log = slow.log_once("POST /api/claude/stream ");
    const QStringList lines = log.split('\n');
    const QStringList stopped = lines.filter("local answer stopped while reading the question");
    ASSERT_EQ(stopped.size(), 1) << log.toStdString();
    EXPECT_TRUE(lines.filter(QRegularExpression("local answer: \\d+ question tokens")).isEmpty())
        << "the whole question was read: " << log.toStdString();
    EXPECT_EQ(lines.filter("POST /api/claude/stream 499").size(), 1) << log.toStdString();
    std::printf("client gone after 1 s: %s\n", stopped[0].toStdString().c_str());
    const HttpResult next = ask(b);
    EXPECT_EQ(next.status, 200) << next.body;
}

// A question waiting behind another whose client leaves gives its place in the queue back at
// once: the next question waits in it instead of being refused as busy.
TEST(LocalAnswers, AClientGoneWhileItsQuestionWaitsGivesItsPlaceBack) {
    SlowModel slow;
    HttpResult first;
    std::thread reading([&] { first = slow.ask(SlowModel::long_question(), 60); });
    slow.log_once("POST /api/authorize ", 1);
    QThread::msleep(300); // the first question is being read
    const HttpResult waited = slow.ask("Was ist ein Thread?", 1); // waits, then leaves
    EXPECT_NE(waited.curl_code, 0) << waited.body;
    // Seen gone while the first question is still being read, not when its turn came.
    const QStringList ended =
        slow.log_once("POST /api/claude/stream ").split('\n').filter("POST /api/claude/stream ");
    ASSERT_FALSE(ended.isEmpty());
    EXPECT_TRUE(ended[0].contains("POST /api/claude/stream 499")) << ended.join('\n').toStdString();
    const HttpResult next = slow.ask("Was ist ein Prozess?", 60); // its place is free
    reading.join();
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(next.status, 200) << next.body;
}

std::string answer_of(AnswerEngine &engine, const AnswerRequest &request) {
    auto stream = engine.start(request);
    std::string text;
    while (std::optional<AnswerStep> step = stream->next())
        if (json j = json::parse(step->data); j.value("type", "") == wire::TEXT_DELTA_EVENT)
            text += j["delta"].value("text", "");
    return text;
}

// What the context kept from the answer before (the same prompt's start) changes nothing: with
// one seed the same question gets the same answer, after another question or in a new engine.
TEST(LocalAnswers, WhatTheContextKeepsChangesNoAnswer) {
    Models models;
    Config c = config_for(models.tiny());
    c.llama_seed = 7;
    const AnswerRequest question{"Was ist ein Thread?", "de", "interview", "short", kDevice};
    AnswerRequest other = question;
    other.question = "Was ist ein Prozess?";
    auto engine = make_llama_answers(c);
    const std::string first = answer_of(*engine, question);
    ASSERT_FALSE(first.empty());
    answer_of(*engine, other); // keeps the prompt, reads its own question
    answer_of(*engine, {"Hi", "en", "quiz", "long", kDevice}); // another prompt altogether
    answer_of(*engine, other);
    EXPECT_EQ(answer_of(*engine, question), first);
    EXPECT_EQ(answer_of(*make_llama_answers(c), question), first);
}

// The question's context is read like the question: each of them alone can overfill the model.
TEST(LocalAnswers, AQuestionLongerThanTheContextIsRefusedBeforeItsAnswer) {
    Models models;
    Config c = config_for(models.tiny());
    c.llama_context_tokens = 256;
    auto engine = make_llama_answers(c);
    const std::string long_text(2000, 'x');
    AnswerRequest question{long_text, "de", "interview", "short", kDevice};
    AnswerRequest history{"Warum?", "de", "interview", "short", kDevice, {{long_text, "Weil."}}};
    AnswerRequest background{"Warum?", "de", "interview", "short", kDevice, {}, long_text};
    AnswerRequest screen{"", "de", "interview", "short", kDevice, {}, {}, long_text};
    for (const AnswerRequest *r : {&question, &history, &background, &screen}) {
        auto stream = engine->start(*r);
        try {
            stream->next();
            ADD_FAILURE() << "answered";
        } catch (const Refusal &refusal) {
            EXPECT_EQ(refusal.status, 413);
            EXPECT_NE(std::string(refusal.what()).find("too long for the local answer model"),
                      std::string::npos);
        }
    }
}

TEST(LocalAnswers, BrokenCharactersBecomeReplacementsAndSplitOnesWait) {
    struct Case {
        std::string pending;
        bool at_end;
        std::string text, left;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"Hallo", false, "Hallo", ""},
        {"Gr\xC3", false, "Gr", "\xC3"},     // ü split after its first byte
        {"Gr\xC3", true, "Gr" + r, ""},      // and never finished
        {"\xE2\x82", false, "", "\xE2\x82"}, // two bytes of €
        {"\xFF"
         "a",
         false, r + "a", ""}, // no lead byte
        {"\xC3"
         "a",
         false, r + "a", ""},                                  // a lead without its continuation
        {"\xED\xA0\x80", false, r + r + r, ""},                // a surrogate is no character
        {"\xF0\x9F\x98\x80!", false, "\xF0\x9F\x98\x80!", ""}, // an emoji whole
    };
    for (const Case &c : cases) {
        std::string pending = c.pending;
        EXPECT_EQ(take_whole_characters(pending, c.at_end), c.text) << c.pending;
        EXPECT_EQ(pending, c.left) << c.pending;
    }
}
