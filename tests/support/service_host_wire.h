#pragma once
// How the provider stand-in's script and sessions cross the service host's connection.

#include "support/mock_deepgram.h"

#include <nlohmann/json.hpp>

namespace zelvora::test {

inline nlohmann::json script_to_json(const DeepgramScript &s) {
    return {{"refuse_status", s.refuse_status},
            {"result_every", s.result_every},
            {"chatter", s.chatter},
            {"close_after", s.close_after},
            {"close_code", s.close_code},
            {"close_reason", s.close_reason},
            {"ignore_close_stream", s.ignore_close_stream}};
}

inline DeepgramScript script_from_json(const nlohmann::json &j) {
    DeepgramScript s;
    s.refuse_status = j.at("refuse_status").get<int>();
    s.result_every = j.at("result_every").get<std::size_t>();
    s.chatter = j.at("chatter").get<bool>();
    s.close_after = j.at("close_after").get<std::size_t>();
    s.close_code = j.at("close_code").get<int>();
    s.close_reason = j.at("close_reason").get<std::string>();
    s.ignore_close_stream = j.at("ignore_close_stream").get<bool>();
    return s;
}

inline nlohmann::json session_to_json(const MockDeepgram::Session &s) {
    return {{"target", s.target},
            {"authorization", s.authorization},
            {"audio_bytes", s.audio_bytes},
            {"keepalives", s.keepalives},
            {"texts", s.texts},
            {"closed", s.closed},
            {"peer_close_code", s.peer_close_code}};
}

inline MockDeepgram::Session session_from_json(const nlohmann::json &j) {
    MockDeepgram::Session s;
    s.target = j.at("target").get<std::string>();
    s.authorization = j.at("authorization").get<std::string>();
    s.audio_bytes = j.at("audio_bytes").get<std::size_t>();
    s.keepalives = j.at("keepalives").get<int>();
    s.texts = j.at("texts").get<std::vector<std::string>>();
    s.closed = j.at("closed").get<bool>();
    s.peer_close_code = j.at("peer_close_code").get<int>();
    return s;
}

} // namespace zelvora::test
