#include "support/tiny_gguf.h"

#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

namespace zelvora::test {

namespace {

enum TokenType : int32_t { Normal = 1, Unknown = 2, Control = 3, Byte = 6 };

struct Vocabulary {
    std::vector<std::string> tokens;
    std::vector<float> scores;
    std::vector<int32_t> types;
    std::set<std::string> seen; // a piece is in a vocabulary once
    void add(std::string text, float score, TokenType type) {
        if (!seen.insert(text).second)
            return;
        tokens.push_back(std::move(text));
        scores.push_back(score);
        types.push_back(type);
    }
};

// Control tokens first (0 unknown, 1 begin, 2 end, 3 and 4 ChatML's markers), then every
// byte, then whole pieces the tokenizer prefers to bytes.
Vocabulary vocabulary(int size) {
    Vocabulary v;
    v.add("<unk>", 0, Unknown);
    v.add("<s>", 0, Control);
    v.add("</s>", 0, Control);
    v.add("<|im_start|>", 0, Control);
    v.add("<|im_end|>", 0, Control);
    for (int b = 0; b < 256; ++b) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "<0x%02X>", b);
        v.add(hex, 0, Byte);
    }
    const char *pieces[] = {"\xE2\x96\x81",
                            "\xE2\x96\x81"
                            "the",
                            "\xE2\x96\x81"
                            "is",
                            "\xE2\x96\x81"
                            "a",
                            "\xE2\x96\x81"
                            "Thread",
                            "\xE2\x96\x81"
                            "ist",
                            "\xE2\x96\x81"
                            "ein",
                            "\xE2\x96\x81"
                            "Antwort",
                            "e",
                            "n",
                            "r",
                            "s",
                            "t",
                            "a",
                            "i",
                            "o",
                            ".",
                            ","};
    float score = -1;
    for (const char *p : pieces)
        v.add(p, score--, Normal);
    // A full vocabulary cuts words into pieces of up to three letters, about as many tokens
    // as a real tokenizer makes of German: a prompt costs what it would.
    const std::string space = "\xE2\x96\x81";
    auto fits = [&] { return static_cast<int>(v.tokens.size()) < size; };
    for (int n = 1; n <= 3 && fits(); ++n) {
        const int count = n == 1 ? 26 : n == 2 ? 26 * 26 : 26 * 26 * 26;
        for (int i = 0; i < count && fits(); ++i) {
            std::string word;
            for (int k = 0, x = i; k < n; ++k, x /= 26)
                word.insert(word.begin(), static_cast<char>('a' + x % 26));
            std::string capital = word;
            capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
            for (const std::string &p : {word, space + word, capital, space + capital})
                if (fits())
                    v.add(p, static_cast<float>(n), Normal);
        }
    }
    for (int i = static_cast<int>(v.tokens.size()); i < size; ++i)
        v.add(space + "w" + std::to_string(i), score--, Normal);
    return v;
}

constexpr int kControlTokens = 5;

const char *const kChatMl =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + "
    "message['content'] + '<|im_end|>' + '\\n'}}{% endfor %}{% if add_generation_prompt %}"
    "{{ '<|im_start|>assistant\\n' }}{% endif %}";

struct GgufFree {
    void operator()(gguf_context *g) const { gguf_free(g); }
};
struct GgmlFree {
    void operator()(ggml_context *c) const { ggml_free(c); }
};

} // namespace

namespace {

struct TensorPlan {
    std::string name;
    int64_t ne0, ne1; // ne1 0: a vector
    ggml_type type;
    enum Fill { Random, Ones, RandomBut } fill; // RandomBut: the control tokens' rows zero
};

ggml_type type_for(const TinyModelShape &shape, int64_t ne0, bool big_table) {
    if (!shape.quantized)
        return GGML_TYPE_F32;
    if (big_table || ne0 % 256 != 0)
        return GGML_TYPE_Q8_0;
    return GGML_TYPE_Q4_K;
}

std::vector<TensorPlan> tensors_of(const TinyModelShape &shape, int64_t n_vocab) {
    const int64_t n_embd = shape.embedding, n_ff = shape.feed_forward;
    const int64_t n_kv = n_embd / shape.heads * (shape.kv_heads ? shape.kv_heads : shape.heads);
    auto matrix = [&](std::string name, int64_t ne0, int64_t ne1, bool big = false) {
        return TensorPlan{std::move(name), ne0, ne1, type_for(shape, ne0, big), TensorPlan::Random};
    };
    std::vector<TensorPlan> out;
    out.push_back(matrix("token_embd.weight", n_embd, n_vocab, true));
    out.push_back({"output_norm.weight", n_embd, 0, GGML_TYPE_F32, TensorPlan::Ones});
    // The control tokens' logits are held at zero, below the top of a random spread: the
    // answer never ends early, and never writes ChatML's markers.
    out.push_back(
        {"output.weight", n_embd, n_vocab, type_for(shape, n_embd, true), TensorPlan::RandomBut});
    for (int l = 0; l < shape.layers; ++l) {
        const std::string b = "blk." + std::to_string(l) + ".";
        out.push_back({b + "attn_norm.weight", n_embd, 0, GGML_TYPE_F32, TensorPlan::Ones});
        out.push_back(matrix(b + "attn_q.weight", n_embd, n_embd));
        out.push_back(matrix(b + "attn_k.weight", n_embd, n_kv));
        out.push_back(matrix(b + "attn_v.weight", n_embd, n_kv));
        out.push_back(matrix(b + "attn_output.weight", n_embd, n_embd));
        out.push_back({b + "ffn_norm.weight", n_embd, 0, GGML_TYPE_F32, TensorPlan::Ones});
        out.push_back(matrix(b + "ffn_gate.weight", n_embd, n_ff));
        out.push_back(matrix(b + "ffn_up.weight", n_embd, n_ff));
        out.push_back(matrix(b + "ffn_down.weight", n_ff, n_embd));
    }
    return out;
}

} // namespace

void write_tiny_model(const std::string &path, TinyModelShape shape) {
    const Vocabulary vocab = vocabulary(shape.vocabulary);
    const auto n_vocab = static_cast<int64_t>(vocab.tokens.size());
    const int64_t n_embd = shape.embedding, n_ff = shape.feed_forward;

    std::unique_ptr<gguf_context, GgufFree> g(gguf_init_empty());
    gguf_context *gc = g.get();
    gguf_set_val_str(gc, "general.architecture", "llama");
    gguf_set_val_str(gc, "general.name", "zelvora tiny test model");
    gguf_set_val_u32(gc, "llama.context_length", 4096);
    gguf_set_val_u32(gc, "llama.embedding_length", static_cast<uint32_t>(n_embd));
    gguf_set_val_u32(gc, "llama.block_count", static_cast<uint32_t>(shape.layers));
    gguf_set_val_u32(gc, "llama.feed_forward_length", static_cast<uint32_t>(n_ff));
    gguf_set_val_u32(gc, "llama.attention.head_count", static_cast<uint32_t>(shape.heads));
    gguf_set_val_u32(gc, "llama.attention.head_count_kv",
                     static_cast<uint32_t>(shape.kv_heads ? shape.kv_heads : shape.heads));
    gguf_set_val_f32(gc, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
    gguf_set_val_u32(gc, "llama.rope.dimension_count", static_cast<uint32_t>(n_embd / shape.heads));
    gguf_set_val_str(gc, "tokenizer.ggml.model", "llama");
    std::vector<const char *> texts;
    for (const auto &t : vocab.tokens)
        texts.push_back(t.c_str());
    gguf_set_arr_str(gc, "tokenizer.ggml.tokens", texts.data(), texts.size());
    gguf_set_arr_data(gc, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, vocab.scores.data(),
                      vocab.scores.size());
    gguf_set_arr_data(gc, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, vocab.types.data(),
                      vocab.types.size());
    gguf_set_val_u32(gc, "tokenizer.ggml.unknown_token_id", 0);
    gguf_set_val_u32(gc, "tokenizer.ggml.bos_token_id", 1);
    gguf_set_val_u32(gc, "tokenizer.ggml.eos_token_id", 2);
    gguf_set_val_bool(gc, "tokenizer.ggml.add_bos_token", true);
    gguf_set_val_str(gc, "tokenizer.chat_template", kChatMl);

    // Every tensor in one context: their data is what the file carries.
    const std::vector<TensorPlan> plans = tensors_of(shape, n_vocab);
    size_t bytes = 0;
    for (const TensorPlan &t : plans)
        bytes += ggml_row_size(t.type, t.ne0) * static_cast<size_t>(t.ne1 ? t.ne1 : 1);
    ggml_init_params params{bytes + (plans.size() + 4) * ggml_tensor_overhead(), nullptr, false};
    std::unique_ptr<ggml_context, GgmlFree> ctx(ggml_init(params));
    if (!ctx)
        throw std::runtime_error("no memory for the tiny model's tensors");
    std::mt19937 random(42);
    std::normal_distribution<float> normal(0.0f, 0.5f);
    std::vector<float> rows;
    for (const TensorPlan &plan : plans) {
        ggml_tensor *t = plan.ne1 ? ggml_new_tensor_2d(ctx.get(), plan.type, plan.ne0, plan.ne1)
                                  : ggml_new_tensor_1d(ctx.get(), plan.type, plan.ne0);
        ggml_set_name(t, plan.name.c_str());
        rows.resize(static_cast<size_t>(ggml_nelements(t)));
        for (float &x : rows)
            x = plan.fill == TensorPlan::Ones ? 1.0f : normal(random);
        if (plan.fill == TensorPlan::RandomBut)
            std::fill(rows.begin(), rows.begin() + kControlTokens * plan.ne0, 0.0f);
        if (plan.type == GGML_TYPE_F32)
            std::copy(rows.begin(), rows.end(), static_cast<float *>(t->data));
        else
            ggml_quantize_chunk(plan.type, rows.data(), t->data, 0, plan.ne1, plan.ne0, nullptr);
        gguf_add_tensor(gc, t);
    }
    if (!gguf_write_to_file(gc, path.c_str(), false))
        throw std::runtime_error("cannot write " + path);
}

} // namespace zelvora::test
