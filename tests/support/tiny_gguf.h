#pragma once
// A llama-architecture GGUF model with random weights, written at test time: the real file
// format and the real loading and inference path, on a model small enough to run in
// milliseconds. Its answers are random text, not language.

#include <string>

namespace zelvora::test {

struct TinyModelShape {
    int embedding = 64;
    int layers = 2;
    int heads = 4;
    int kv_heads = 0; // 0: as many as heads
    int feed_forward = 128;
    int vocabulary = 0; // 0: the small one below; more: filled up with filler pieces
    // Quantized as the published small models are: Q4_K where a row's width allows, else
    // (and for the embeddings and the output) Q8_0. Else every weight is F32.
    bool quantized = false;
};

// Writes the model to `path`; throws std::runtime_error when it can't. Its vocabulary is
// byte-level (every byte, a few words, ChatML's markers) with the ChatML chat template; its
// end-of-answer tokens are never likely, so an answer runs to its token limit. The real
// shapes (a benchmark's) take seconds and their size in memory.
void write_tiny_model(const std::string &path, TinyModelShape shape = {});

} // namespace zelvora::test
