#pragma once
// What every fuzzer of the service's readers asks of a text they produce: that it can go into
// a JSON message as it is (valid UTF-8, which nlohmann's dump refuses otherwise).

#include <nlohmann/json.hpp>

#include <string>

namespace zelvora::fuzz {

inline bool is_text(const std::string &s) {
    try {
        (void)nlohmann::json(s).dump();
        return true;
    } catch (const nlohmann::json::exception &) {
        return false;
    }
}

} // namespace zelvora::fuzz
