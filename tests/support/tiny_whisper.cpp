#include "support/tiny_whisper.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace zelvora::test {

namespace {

constexpr int kMels = 80, kAudioCtx = 1500, kTextCtx = 448, kFft = 201;
const float kRandom = std::nanf("");

class Writer {
public:
    explicit Writer(const std::string &path)
        : _out(path, std::ios::binary) {
        if (!_out)
            throw std::runtime_error("cannot write " + path);
    }
    void i32(int32_t v) { _out.write(reinterpret_cast<const char *>(&v), 4); }
    void f32(float v) { _out.write(reinterpret_cast<const char *>(&v), 4); }
    void bytes(const std::string &s) {
        _out.write(s.data(), static_cast<std::streamsize>(s.size()));
    }
    // One F32 tensor: its dimensions (ggml's order, the fastest first), name and data: `fill`
    // everywhere, or random values for kRandom; the values [zero_from, zero_to) are 0.
    void tensor(const std::string &name, std::vector<int32_t> ne, float fill, int64_t zero_from = 0,
                int64_t zero_to = 0) {
        i32(static_cast<int32_t>(ne.size()));
        i32(static_cast<int32_t>(name.size()));
        i32(0); // F32
        int64_t count = 1;
        for (int32_t n : ne) {
            i32(n);
            count *= n;
        }
        bytes(name);
        std::vector<float> data(static_cast<std::size_t>(count));
        for (float &x : data)
            x = std::isnan(fill) ? _normal(_random) : fill;
        for (int64_t i = zero_from; i < zero_to; ++i)
            data[static_cast<std::size_t>(i)] = 0.0f;
        _out.write(reinterpret_cast<const char *>(data.data()),
                   static_cast<std::streamsize>(data.size() * sizeof(float)));
    }
    void close() {
        _out.close();
        if (!_out)
            throw std::runtime_error("the model file could not be written whole");
    }

private:
    std::ofstream _out;
    std::mt19937 _random{7};
    std::normal_distribution<float> _normal{0.0f, 0.2f};
};

// A block's attention (self or cross) and its layer norm.
void attention(Writer &w, const std::string &at, int n) {
    w.tensor(at + "_ln.weight", {n}, 1.0f);
    w.tensor(at + "_ln.bias", {n}, 0.0f);
    w.tensor(at + ".query.weight", {n, n}, kRandom);
    w.tensor(at + ".query.bias", {n}, 0.0f);
    w.tensor(at + ".key.weight", {n, n}, kRandom);
    w.tensor(at + ".value.weight", {n, n}, kRandom);
    w.tensor(at + ".value.bias", {n}, 0.0f);
    w.tensor(at + ".out.weight", {n, n}, kRandom);
    w.tensor(at + ".out.bias", {n}, 0.0f);
}

void mlp(Writer &w, const std::string &at, int n) {
    w.tensor(at + ".mlp_ln.weight", {n}, 1.0f);
    w.tensor(at + ".mlp_ln.bias", {n}, 0.0f);
    w.tensor(at + ".mlp.0.weight", {n, 4 * n}, kRandom);
    w.tensor(at + ".mlp.0.bias", {4 * n}, 0.0f);
    w.tensor(at + ".mlp.2.weight", {4 * n, n}, kRandom);
    w.tensor(at + ".mlp.2.bias", {n}, 0.0f);
}

} // namespace

void write_tiny_whisper(const std::string &path, TinyWhisperShape s) {
    Writer w(path);
    w.i32(0x67676d6c); // "ggml"
    for (int32_t v : {s.vocabulary, kAudioCtx, s.state, s.heads, s.audio_layers, kTextCtx, s.state,
                      s.heads, s.text_layers, kMels, 0 /* F32 */})
        w.i32(v);
    // The mel filter bank: a triangle per band, enough for the real feature path.
    w.i32(kMels);
    w.i32(kFft);
    std::vector<float> filters(static_cast<std::size_t>(kMels * kFft), 0.0f);
    for (int m = 0; m < kMels; ++m)
        for (int f = 2 * m; f < 2 * m + 4 && f < kFft; ++f)
            filters[static_cast<std::size_t>(m * kFft + f)] = 0.5f;
    for (float f : filters)
        w.f32(f);
    // A short vocabulary: letters and a few words; whisper names the tokens past it itself.
    std::vector<std::string> words;
    for (char c = 'a'; c <= 'z'; ++c)
        words.emplace_back(1, c);
    // (" " and the punctuation after it: the decoder suppresses them by name.)
    for (const char *word :
         {" ", " -", " '", " der", " die", " das", " the", " is", " a", " Hallo", " Welt"})
        words.emplace_back(word);
    w.i32(static_cast<int32_t>(words.size()));
    for (const std::string &word : words) {
        w.i32(static_cast<int32_t>(word.size()));
        w.bytes(word);
    }
    const int n = s.state;
    w.tensor("encoder.positional_embedding", {n, kAudioCtx}, kRandom);
    w.tensor("encoder.conv1.weight", {3, kMels, n}, kRandom);
    w.tensor("encoder.conv1.bias", {1, n}, 0.0f);
    w.tensor("encoder.conv2.weight", {3, n, n}, kRandom);
    w.tensor("encoder.conv2.bias", {1, n}, 0.0f);
    w.tensor("encoder.ln_post.weight", {n}, 1.0f);
    w.tensor("encoder.ln_post.bias", {n}, 0.0f);
    for (int l = 0; l < s.audio_layers; ++l) {
        const std::string b = "encoder.blocks." + std::to_string(l);
        mlp(w, b, n);
        attention(w, b + ".attn", n);
    }
    w.tensor("decoder.positional_embedding", {n, kTextCtx}, kRandom);
    // The end-of-text token's row is 0: its logit is 0 whatever the decoder's state (the
    // layer norm's output sums to 0), far under the best of the random ones, so the random
    // text all but never ends by itself, even sampled hot: it runs to the token bound.
    const int64_t eot = s.vocabulary >= 51865 ? 50257 : 50256;
    w.tensor("decoder.token_embedding.weight", {n, s.vocabulary}, kRandom, eot * n, (eot + 1) * n);
    w.tensor("decoder.ln.weight", {n}, 1.0f);
    w.tensor("decoder.ln.bias", {n}, 0.0f);
    for (int l = 0; l < s.text_layers; ++l) {
        const std::string b = "decoder.blocks." + std::to_string(l);
        mlp(w, b, n);
        attention(w, b + ".attn", n);
        attention(w, b + ".cross_attn", n);
    }
    w.close();
}

} // namespace zelvora::test
