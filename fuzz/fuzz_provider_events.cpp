// Any bytes as a provider's answer stream, in two pieces cut anywhere, and as a provider's
// error body: the lines come out the same however the bytes are cut, each event yields steps
// the program can read or a refusal with a status it knows, and an error body's excerpt is
// short, keeps the key out and can go into a JSON body.

#include "engines/provider_events.h"
#include "fuzz_checks.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

using namespace zelvora::server;

namespace {

const std::string kKey = "sk-test-4711";

using zelvora::fuzz::is_text;

std::vector<std::string> lines_of(const std::string &bytes, std::size_t cut) {
    std::vector<std::string> lines;
    EventLines reader;
    const auto take = [&lines](const std::string &line) {
        lines.push_back(line);
        return true;
    };
    reader.feed(std::string_view(bytes).substr(0, cut), take);
    reader.feed(std::string_view(bytes).substr(cut), take);
    return lines;
}

void check_steps(const std::string &line,
                 std::vector<AnswerStep> (*parse)(const std::string &, bool &)) {
    bool end = false;
    try {
        for (const AnswerStep &step : parse(line, end)) {
            const auto event = nlohmann::json::parse(step.data, nullptr, false);
            if (step.kind != AnswerStep::Event || !event.is_object() || !event.contains("type"))
                std::abort();
        }
    } catch (const Refusal &refusal) {
        if ((refusal.status != 429 && refusal.status != 502 && refusal.status != 503) ||
            !is_text(refusal.what()))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    const std::size_t cut = size ? data[0] % (size + 1) : 0;
    const std::vector<std::string> lines = lines_of(bytes, cut);
    if (lines != lines_of(bytes, size))
        std::abort();
    for (const std::string &line : lines) {
        check_steps(line, parse_anthropic);
        check_steps(line, parse_openai);
    }

    const std::string text = excerpt(bytes, kKey);
    if (text.size() > 203 || text.find(kKey) != std::string::npos || !is_text(text))
        std::abort();
    return 0;
}
