#pragma once
// One piece of an OpenAI-compatible streamed answer, as the stand-in of the tests and the
// benchmarks sends it.

#include <nlohmann/json.hpp>

#include <string>

inline std::string openai_chunk(const std::string &content) {
    return "data: " +
           nlohmann::json{
               {"id", "c1"},
               {"choices",
                {{{"index", 0}, {"delta", {{"content", content}}}, {"finish_reason", nullptr}}}}}
               .dump() +
           "\n\n";
}
