#pragma once
// How mode, length and language shape an answer: the system prompt and the token limit.

#include <string>

namespace zelvora::server {

// The system prompt for a mode (interview, everyday, quiz), a length (short, medium, long)
// and a language (de, en). Unknown keys take interview, medium and de.
std::string system_prompt(const std::string &mode, const std::string &length,
                          const std::string &language);

// The answer's token limit for a length.
int max_tokens(const std::string &length);

} // namespace zelvora::server
