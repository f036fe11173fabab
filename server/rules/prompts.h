#pragma once
// How mode, length and language shape an answer: the system prompt and the token limit; and
// how an answer's context (earlier turns, the user's background, the screen) joins it.

#include "rules/engine_contract.h"

#include <string>
#include <vector>

namespace zelvora::server {

// The system prompt for a mode (interview, everyday, quiz), a length (short, medium, long)
// and the language to answer in (a code of wire::LANGUAGES). Unknown keys take interview,
// medium and de. With `key_points_language` (a code; empty or unknown: none) the answer is
// followed by wire::KEY_POINTS_MARKER and its key points in that language.
std::string system_prompt(const std::string &mode, const std::string &length,
                          const std::string &language, const std::string &key_points_language = {});

// The answer's token limit for a length.
int max_tokens(const std::string &length);

struct ChatMessage {
    std::string role; // "user" or "assistant"
    std::string content;
};

// Everything an engine is given for one answer: the system text (with the user's background
// when there is one) and the conversation, earlier turns first and the question last. Every
// engine builds its request from this, so that each gets the context the same way.
struct AnswerPrompt {
    std::string system;
    std::vector<ChatMessage> messages;
};
AnswerPrompt answer_prompt(const AnswerRequest &request);

// "answer context: 2 earlier turns (812 bytes), background 530 bytes, screen 1234 bytes": what
// the log may say of a request's context (its sizes, never its words).
std::string context_sizes(const AnswerRequest &request);

} // namespace zelvora::server
