// Scripted engines: each scenario says what to send and when, so that the program's client
// tests meet every behaviour of a real service on demand.
//
// A scenario (all members optional):
//   "authorize": {"status": 500, "body": "text", "delay_ms": 0}   (the token endpoints)
//   "stt": {"refuse": {"status": 401, "reason": "..."},
//           "open_delay_ms": N,           the handshake is answered after N ms
//           "echo_text": true,            an interim result holding each text frame as sent
//           "echo": true,                 an interim "block N" for every audio block
//           "echo_language": true,        with echo: "block N (de)", the socket's language
//           "echo_samples": true,         a final "bV" for every audio block, V its first
//                                         sample (a test marks each block with its number)
//           "echo_lag": N,                with echo_samples: each block's final comes N blocks
//                                         later, and at CloseStream the held ones come first,
//                                         each after "echo_lag_delay_ms" (300), as the local
//                                         engine sends its last utterances' finals
//           "steps": [{"after_bytes": N, <action>}, ...],
//           "on_close_stream": [<action>, ...]}     default: one final "scripted transcript"
//      <action>: "partial": "text" | "final": "text" | "raw": "frame text" |
//                "delay_ms": N | "close": code, "reason": "..." | "stall": true
//   "answer": {"status": 503, "body": "...", "times": N} (the first N answers refused, the
//             rest as if "status" were not there; without "times", every one) or
//             {"events": [{"text": "piece"} | {"data": {...}} | {"raw": "bytes"} |
//                         {"delay_ms": N} | {"break": true}]}
//      default: the words of "Scripted answer to: <question>" as deltas, then message_stop
//             {"echo_prompt": true}: one delta holding, as JSON, the prompt every engine gets
//             ({"system": ..., "messages": [{"role": ..., "content": ...}, ...]})
//   "tts": {"status": 500, "body": "..."} or
//          {"samples_per_char": 240, "delay_ms": N,
//           "odd_bytes_for": "fragment",   one byte too many when the text holds the fragment
//           "pieces": N,                   handed over in N pieces as they are "produced"
//           "piece_delay_ms": N,           a pause before each piece after the first
//           "fail_after_pieces": N}        the engine fails after N pieces

#include "engines/engines.h"
#include "engines/step_channel.h"
#include "rules/prompts.h"
#include "wire.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

namespace zelvora::server {

using nlohmann::json;

namespace {

const json &scenario_for(const json &scenarios, const std::string &device_id) {
    static const json empty = json::object();
    if (scenarios.contains(device_id))
        return scenarios.at(device_id);
    if (scenarios.contains("default"))
        return scenarios.at("default");
    return empty;
}

void refuse_if_asked(const json &part) {
    if (part.contains("status"))
        throw Refusal(part.at("status").get<int>(), part.value("body", part.value("reason", "")));
}

SttAction action_of(const json &step) {
    if (step.contains("partial"))
        return {SttAction::Send, stt_result(step.at("partial").get<std::string>(), false)};
    if (step.contains("final"))
        return {SttAction::Send, stt_result(step.at("final").get<std::string>(), true)};
    if (step.contains("raw"))
        return {SttAction::Send, step.at("raw").get<std::string>()};
    if (step.contains("delay_ms"))
        return {SttAction::Delay, {}, step.at("delay_ms").get<int>()};
    if (step.contains("close"))
        return {SttAction::Close, step.value("reason", ""), step.at("close").get<int>()};
    if (step.contains("stall"))
        return {SttAction::Stall, {}, 0};
    throw std::runtime_error("unknown speech-to-text step: " + step.dump());
}

class ScriptedSttSession : public SttSession {
public:
    ScriptedSttSession(const json &stt, const std::string &language)
        : _echo(stt.value("echo", !stt.contains("steps") && !stt.contains("echo_samples")))
        , _language(stt.value("echo_language", false) ? " (" + language + ")" : "")
        , _echo_text(stt.value("echo_text", false))
        , _echo_samples(stt.value("echo_samples", false))
        , _lag(stt.value("echo_lag", 0u))
        , _lag_delay_ms(stt.value("echo_lag_delay_ms", 300)) {
        for (const json &s : stt.value("steps", json::array()))
            _steps.push_back(s);
        _on_close = stt.value("on_close_stream", json::array({{{"final", "scripted transcript"}}}));
    }
    std::vector<SttAction> feed(std::string_view pcm) override {
        _bytes += pcm.size();
        ++_blocks;
        std::vector<SttAction> out;
        if (_echo)
            out.push_back({SttAction::Send,
                           stt_result("block " + std::to_string(_blocks) + _language, false)});
        if (_echo_samples && pcm.size() >= 2) {
            const auto first = static_cast<std::int16_t>(static_cast<unsigned char>(pcm[0]) |
                                                         (static_cast<unsigned char>(pcm[1]) << 8));
            _lagged.push_back(stt_result("b" + std::to_string(first), true));
            while (_lagged.size() > _lag) {
                out.push_back({SttAction::Send, std::move(_lagged.front())});
                _lagged.pop_front();
            }
        }
        while (!_steps.empty() && _steps.front().value("after_bytes", 0ull) <= _bytes) {
            out.push_back(action_of(_steps.front()));
            _steps.pop_front();
        }
        return out;
    }
    std::vector<SttAction> text(const std::string &frame) override {
        if (!_echo_text)
            return {};
        return {{SttAction::Send, stt_result(frame, false)}};
    }
    std::vector<SttAction> finish() override {
        std::vector<SttAction> out;
        for (std::string &result : _lagged) {
            out.push_back({SttAction::Delay, {}, _lag_delay_ms});
            out.push_back({SttAction::Send, std::move(result)});
        }
        _lagged.clear();
        for (const json &s : _on_close)
            out.push_back(action_of(s));
        return out;
    }
    bool quick() const override { return true; } // its delays are actions, not sleeps

private:
    bool _echo;
    std::string _language; // what an echo adds: the language listened for, or nothing
    bool _echo_text;
    bool _echo_samples;
    std::size_t _lag;
    int _lag_delay_ms;
    std::deque<std::string> _lagged; // echo_samples' finals held back, oldest first
    std::deque<json> _steps;
    json _on_close;
    unsigned long long _bytes = 0;
    unsigned long long _blocks = 0;
};

class ScriptedStt : public SttEngine {
public:
    explicit ScriptedStt(json scenarios)
        : _scenarios(std::move(scenarios)) {}
    std::unique_ptr<SttSession> open(const std::string &language,
                                     const std::string &device_id) override {
        const json stt = scenario_for(_scenarios, device_id).value("stt", json::object());
        if (stt.contains("refuse"))
            refuse_if_asked(stt.at("refuse"));
        if (int ms = stt.value("open_delay_ms", 0); ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return std::make_unique<ScriptedSttSession>(stt, language);
    }

private:
    json _scenarios;
};

class ListStream : public AnswerStream {
public:
    explicit ListStream(std::deque<AnswerStep> steps)
        : _steps(std::move(steps)) {}
    std::optional<AnswerStep> next() override {
        if (_steps.empty())
            return std::nullopt;
        AnswerStep s = std::move(_steps.front());
        _steps.pop_front();
        return s;
    }

private:
    std::deque<AnswerStep> _steps;
};

class ScriptedAnswers : public AnswerEngine {
public:
    explicit ScriptedAnswers(json scenarios)
        : _scenarios(std::move(scenarios)) {}
    std::unique_ptr<AnswerStream> start(const AnswerRequest &r) override {
        json answer = scenario_for(_scenarios, r.device_id).value("answer", json::object());
        if (answer.contains("times")) {
            std::lock_guard lock(_mutex);
            if (_refused >= answer.at("times").get<int>())
                answer.erase("status");
            else
                ++_refused;
        }
        refuse_if_asked(answer);
        std::deque<AnswerStep> steps;
        if (answer.contains("events")) {
            for (const json &e : answer.at("events")) {
                if (e.contains("text"))
                    steps.push_back(
                        {AnswerStep::Event, delta_event(e.at("text").get<std::string>())});
                else if (e.contains("data"))
                    steps.push_back({AnswerStep::Event, e.at("data").dump()});
                else if (e.contains("raw"))
                    steps.push_back({AnswerStep::Raw, e.at("raw").get<std::string>()});
                else if (e.contains("delay_ms"))
                    steps.push_back({AnswerStep::Delay, {}, e.at("delay_ms").get<int>()});
                else if (e.contains("break"))
                    steps.push_back({AnswerStep::Break, {}, 0});
            }
            return std::make_unique<ListStream>(std::move(steps));
        }
        if (answer.value("echo_prompt", false)) {
            const AnswerPrompt prompt = answer_prompt(r);
            json messages = json::array();
            for (const ChatMessage &m : prompt.messages)
                messages.push_back({{"role", m.role}, {"content", m.content}});
            steps.push_back(
                {AnswerStep::Event,
                 delta_event(json{{"system", prompt.system}, {"messages", messages}}.dump())});
            steps.push_back({AnswerStep::Event, stop_event()});
            return std::make_unique<ListStream>(std::move(steps));
        }
        std::istringstream words("Scripted answer to: " + r.question);
        std::string word;
        bool first = true;
        while (words >> word) {
            steps.push_back({AnswerStep::Event, delta_event(first ? word : " " + word)});
            first = false;
        }
        steps.push_back({AnswerStep::Event, stop_event()});
        return std::make_unique<ListStream>(std::move(steps));
    }

private:
    json _scenarios;
    std::mutex _mutex;
    int _refused = 0; // answers refused so far under a "times" refusal
};

class ScriptedTts : public TtsEngine {
public:
    explicit ScriptedTts(json scenarios)
        : _scenarios(std::move(scenarios)) {}
    std::string synthesize(const std::string &text, const std::string &,
                           const std::string &device_id) override {
        const json tts = scenario_for(_scenarios, device_id).value("tts", json::object());
        refuse_if_asked(tts);
        if (int ms = tts.value("delay_ms", 0); ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        // A quiet ramp, so a player has real samples to play.
        const size_t samples = text.size() * tts.value("samples_per_char", 240);
        std::string pcm(samples * 2, '\0');
        for (size_t i = 0; i < samples; ++i) {
            const int16_t v = static_cast<int16_t>((i % 200) * 40 - 4000);
            pcm[2 * i] = static_cast<char>(v & 0xff);
            pcm[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
        }
        const std::string odd = tts.value("odd_bytes_for", "");
        if (!odd.empty() && text.find(odd) != std::string::npos)
            pcm += '\0';
        return pcm;
    }

    void synthesize_stream(const std::string &text, const std::string &language,
                           const std::string &device_id,
                           const std::function<void(std::string_view)> &sink) override {
        const json tts = scenario_for(_scenarios, device_id).value("tts", json::object());
        const std::string pcm = synthesize(text, language, device_id);
        const std::size_t pieces = std::max(1, tts.value("pieces", 1));
        const int fail_after = tts.value("fail_after_pieces", -1);
        const int pause_ms = tts.value("piece_delay_ms", 0);
        const std::size_t size = (pcm.size() + pieces - 1) / pieces;
        for (std::size_t i = 0; i < pieces; ++i) {
            if (i > 0 && pause_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            if (static_cast<int>(i) == fail_after)
                throw Refusal(502, "scripted speech failure");
            const std::size_t at = std::min(i * size, pcm.size());
            sink(std::string_view(pcm).substr(at, size));
        }
    }

private:
    json _scenarios;
};

} // namespace

std::string stt_result(const std::string &transcript, bool is_final) {
    return json{
        {"type", wire::RESULTS_MESSAGE},
        {"channel",
         {{"alternatives", json::array({{{"transcript", transcript}, {"confidence", 0.9}}})}}},
        {"is_final", is_final},
        {"speech_final", is_final}}
        .dump();
}

std::unique_ptr<SttEngine> make_scripted_stt(const json &scenarios) {
    return std::make_unique<ScriptedStt>(scenarios);
}
std::unique_ptr<AnswerEngine> make_scripted_answers(const json &scenarios) {
    return std::make_unique<ScriptedAnswers>(scenarios);
}
std::unique_ptr<TtsEngine> make_scripted_tts(const json &scenarios) {
    return std::make_unique<ScriptedTts>(scenarios);
}

} // namespace zelvora::server
