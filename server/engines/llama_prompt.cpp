#include "engines/llama_prompt.h"

#include "rules/api.h"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace zelvora::server {

namespace {

// Room an answer needs at the least: below it the question is too long to be answered.
constexpr int kLeastAnswerTokens = 16;

// Stands for a message's text while the template runs: it is no text a template writes, nor
// one a user's text can bring in (its text never passes through the template).
std::string placeholder(std::size_t i) {
    return "\x02zelvora-text-" + std::to_string(i) + "\x03";
}

std::string apply_template(const std::string &name, const std::vector<llama_chat_message> &m,
                           std::size_t size) {
    std::vector<char> buf(2 * size + 256);
    int32_t n = llama_chat_apply_template(name.c_str(), m.data(), m.size(), true, buf.data(),
                                          static_cast<int32_t>(buf.size()));
    if (n > static_cast<int32_t>(buf.size())) {
        buf.resize(static_cast<std::size_t>(n));
        n = llama_chat_apply_template(name.c_str(), m.data(), m.size(), true, buf.data(), n);
    }
    if (n < 0)
        throw Refusal(500, "the local answer model's chat template failed");
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

// A prompt in reading order: control tokens, and between them plain text, each run as it will
// be tokenized (a template's text and a message's text joined where they meet, as the model
// saw them in training).
struct Piece {
    llama_token control = -1; // -1: `text` is plain text
    std::string text;
};

using TokenCache = std::unordered_map<std::string, std::vector<llama_token>>;

// The byte offsets at which each character of `text` starts, and its end.
std::vector<std::size_t> character_starts(const std::string &text) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            at.push_back(i);
    at.push_back(text.size());
    return at;
}

} // namespace

LlamaPrompt::LlamaPrompt(const llama_model *model)
    : _vocab(llama_model_get_vocab(model))
    , _template("chatml") {
    if (const char *own = llama_model_chat_template(model, nullptr)) {
        llama_chat_message probe{"user", "x"};
        if (llama_chat_apply_template(own, &probe, 1, true, nullptr, 0) >= 0)
            _template = own;
        else
            log_line("WARN", "the model's chat template is not one llama.cpp knows; using ChatML");
    }
    const int32_t n = llama_vocab_n_tokens(_vocab);
    for (llama_token t = 0; t < n; ++t)
        if (llama_vocab_get_attr(_vocab, t) & LLAMA_TOKEN_ATTR_CONTROL)
            if (const char *text = llama_vocab_get_text(_vocab, t); text && *text)
                _controls.emplace_back(text, t);
    std::stable_sort(_controls.begin(), _controls.end(),
                     [](const auto &a, const auto &b) { return a.first.size() > b.first.size(); });
}

namespace {

// The template's text cut at its markers, appended to `out`.
void split_markers(const std::string &text,
                   const std::vector<std::pair<std::string, llama_token>> &controls,
                   std::vector<Piece> &out) {
    std::size_t plain = 0; // where the plain text since the last marker starts
    for (std::size_t at = 0; at < text.size();) {
        const auto marker = std::find_if(controls.begin(), controls.end(), [&](const auto &c) {
            return text.compare(at, c.first.size(), c.first) == 0;
        });
        if (marker == controls.end()) {
            ++at;
            continue;
        }
        if (at > plain) {
            if (out.empty() || out.back().control >= 0)
                out.push_back({});
            out.back().text.append(text, plain, at - plain);
        }
        out.push_back({marker->second, {}});
        at += marker->first.size();
        plain = at;
    }
    if (plain < text.size()) {
        if (out.empty() || out.back().control >= 0)
            out.push_back({});
        out.back().text.append(text, plain);
    }
}

std::vector<Piece> pieces_of(const std::string &chat_template, const AnswerPrompt &prompt,
                             const std::vector<std::pair<std::string, llama_token>> &controls) {
    std::vector<const std::string *> texts{&prompt.system};
    std::vector<std::string> roles{"system"};
    for (const ChatMessage &m : prompt.messages) {
        texts.push_back(&m.content);
        roles.push_back(m.role);
    }
    std::vector<std::string> holders;
    for (std::size_t i = 0; i < texts.size(); ++i)
        holders.push_back(placeholder(i));
    std::vector<llama_chat_message> messages;
    std::size_t size = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        messages.push_back({roles[i].c_str(), holders[i].c_str()});
        size += holders[i].size() + roles[i].size();
    }
    const std::string templated = apply_template(chat_template, messages, size);

    std::vector<Piece> out;
    std::size_t at = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::size_t found = templated.find(holders[i], at);
        // A template that drops a message, repeats it or reorders them is not one to trust
        // with the user's text.
        if (found == std::string::npos || templated.find('\x02', at) != found)
            throw Refusal(500, "the local answer model's chat template failed");
        split_markers(templated.substr(at, found - at), controls, out);
        if (out.empty() || out.back().control >= 0)
            out.push_back({});
        out.back().text += *texts[i];
        at = found + holders[i].size();
    }
    if (templated.find('\x02', at) != std::string::npos)
        throw Refusal(500, "the local answer model's chat template failed");
    split_markers(templated.substr(at), controls, out);
    return out;
}

std::vector<llama_token> plain_tokens(const llama_vocab *vocab, const std::string &text) {
    std::vector<llama_token> tokens(text.size() + 16);
    // No special tokens parsed: a marker's text in it is read as the letters it is made of.
    int32_t n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                               static_cast<int32_t>(tokens.size()), false, false);
    if (n < 0) {
        tokens.resize(static_cast<std::size_t>(-n));
        n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                           static_cast<int32_t>(tokens.size()), false, false);
    }
    if (n < 0)
        throw Refusal(500, "the local answer model could not read the question");
    tokens.resize(static_cast<std::size_t>(n));
    return tokens;
}

std::vector<llama_token> tokens_of(const llama_vocab *vocab, const std::vector<Piece> &pieces,
                                   TokenCache &cache) {
    std::vector<llama_token> out;
    if (llama_vocab_get_add_bos(vocab))
        out.push_back(llama_vocab_bos(vocab));
    for (const Piece &p : pieces) {
        if (p.control >= 0) {
            out.push_back(p.control);
            continue;
        }
        auto known = cache.find(p.text);
        if (known == cache.end())
            known = cache.emplace(p.text, plain_tokens(vocab, p.text)).first;
        out.insert(out.end(), known->second.begin(), known->second.end());
    }
    return out;
}

} // namespace

std::vector<llama_token> LlamaPrompt::tokens(const AnswerPrompt &prompt) const {
    TokenCache cache;
    return tokens_of(_vocab, pieces_of(_template, prompt, _controls), cache);
}

LlamaPrompt::Fitted LlamaPrompt::fit(const AnswerRequest &request, int context_tokens) const {
    Fitted f;
    f.request = request;
    // Each run of plain text is read once, however often the prompt is counted.
    TokenCache cache;
    auto count = [&] {
        f.tokens =
            tokens_of(_vocab, pieces_of(_template, answer_prompt(f.request), _controls), cache);
        return static_cast<int>(f.tokens.size());
    };
    const int room = std::min(max_tokens(request.length), context_tokens / 2);
    const auto fits = [&](int tokens) { return tokens + room <= context_tokens; };
    const std::vector<std::size_t> starts = character_starts(request.background);
    f.background_chars = f.background_kept = starts.size() - 1;

    int size = count();
    // The oldest turns go first: the newest say most about the question.
    while (!fits(size) && !f.request.history.empty()) {
        f.request.history.erase(f.request.history.begin());
        ++f.turns_left_out;
        size = count();
    }
    if (!fits(size) && !request.background.empty()) {
        // Its start is kept (a CV's start says who the user is), as much as fits.
        f.request.background_shortened = true;
        std::size_t lo = 0, hi = f.background_chars; // fits with lo characters, not with hi
        while (hi - lo > 1) {
            const std::size_t mid = lo + (hi - lo) / 2;
            f.request.background = request.background.substr(0, starts[mid]);
            (fits(count()) ? lo : hi) = mid;
        }
        f.background_kept = lo;
        f.request.background = request.background.substr(0, starts[lo]);
        size = count();
    }
    if (size + kLeastAnswerTokens > context_tokens)
        throw Refusal(413, "the question is too long for the local answer model (" +
                               std::to_string(size) + " tokens; it holds " +
                               std::to_string(context_tokens) + ")");
    return f;
}

} // namespace zelvora::server
