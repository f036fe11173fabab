// Any bytes as the body of an answer request and of a speech request, and as a request's
// target: the service answers each with a verdict, never a crash; what it accepts is within
// its limits, and what it refuses says why in a JSON body.

#include "engines/engines.h"
#include "rules/api.h"
#include "rules/prompts.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

using namespace zelvora::server;

namespace {

std::size_t characters(const std::string &s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

void check_refusal(const Response &r) {
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (r.status < 400 || !body.is_object() || !body.contains("error") ||
        !body.at("error").is_string())
        std::abort();
}

Api &api() {
    static Config config;
    static Api instance = [] {
        Engines engines;
        engines.answers = make_scripted_answers(nlohmann::json::object());
        engines.tts = make_scripted_tts(nlohmann::json::object());
        return Api(config, std::move(engines), std::string(32, 's'));
    }();
    return instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    Request r;
    r.method = "POST";
    r.target = "/api/claude/stream";
    r.body = bytes;
    const Limits &limits = api().config().limits;

    AnswerRequest answer;
    if (auto refused = api().parse_answer(r, "device", &answer)) {
        check_refusal(*refused);
    } else {
        if (answer.question.empty() && answer.screen.empty())
            std::abort();
        if (characters(answer.background) > static_cast<std::size_t>(limits.max_background_chars) ||
            characters(answer.screen) > static_cast<std::size_t>(limits.max_screen_chars))
            std::abort();
        std::size_t history = 0;
        for (const Turn &t : answer.history) {
            if (t.question.empty() || t.answer.empty())
                std::abort();
            history += characters(t.question) + characters(t.answer);
        }
        if (history > static_cast<std::size_t>(limits.max_history_chars))
            std::abort();
        const AnswerPrompt prompt = answer_prompt(answer);
        if (prompt.messages.empty() || prompt.messages.back().role != "user")
            std::abort();
        (void)context_sizes(answer);
    }

    SpeechRequest speech;
    if (auto refused = api().parse_speech(r, "device", &speech))
        check_refusal(*refused);
    else if (characters(speech.text) > static_cast<std::size_t>(limits.max_speech_chars))
        std::abort();

    // The same bytes as a target: its path and query decode without a crash, and what is
    // encoded decodes back to itself.
    (void)target_path(bytes);
    (void)query_parameters(bytes);
    if (percent_decode(percent_encode(bytes)) != bytes)
        std::abort();
    return 0;
}
