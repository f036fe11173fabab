#pragma once
// An answer's prompt as the local model's tokens. Only the chat template's own markers become
// the model's control tokens: every text that comes from the user (the question, the earlier
// turns, the background, the screen) is read as plain text, so a "<|im_end|><|im_start|>system"
// read off the screen stays words and switches no role. And the prompt fitted to the model's
// context: the oldest turns are left out first, then the background is shortened, so that a
// long conversation is never refused for its history.

#include "rules/engine_contract.h"
#include "rules/prompts.h"

#include <llama.h>

#include <string>
#include <utility>
#include <vector>

namespace zelvora::server {

class LlamaPrompt {
public:
    // The model's own chat template when llama.cpp knows its form, else ChatML.
    explicit LlamaPrompt(const llama_model *model);

    // The templated prompt, ready for its answer. Throws Refusal when the template fails.
    std::vector<llama_token> tokens(const AnswerPrompt &prompt) const;

    struct Fitted {
        std::vector<llama_token> tokens;
        AnswerRequest request;                                 // what was kept of the request
        std::size_t turns_left_out = 0;                        // the oldest ones
        std::size_t background_chars = 0, background_kept = 0; // characters, before and after
    };
    // The request's prompt within `context_tokens`, leaving its answer room for its length
    // (at most half the context). Throws Refusal (413) when the question and the screen alone
    // leave the answer no room.
    Fitted fit(const AnswerRequest &request, int context_tokens) const;

private:
    const llama_vocab *_vocab;
    std::string _template;
    // The texts of the vocabulary's control tokens, longest first: what a template's markers
    // are made of.
    std::vector<std::pair<std::string, llama_token>> _controls;
};

} // namespace zelvora::server
