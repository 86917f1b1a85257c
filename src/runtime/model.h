// A Qwen3 decoder-only transformer in MLX affine-quantized form, run on the CPU.
// Weights stay in the memory-mapped safetensors files; activations are float32 and the
// key/value cache is float16.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/kernels.h"
#include "runtime/safetensors.h"
#include "runtime/thread_pool.h"

namespace nimbrel::runtime {

struct Config {
    int64_t hidden_size = 0, intermediate_size = 0, num_hidden_layers = 0;
    int64_t num_attention_heads = 0, num_key_value_heads = 0, head_dim = 0, vocab_size = 0;
    double rms_norm_eps = 1e-6, rope_theta = 1000000.0;
    bool tie_word_embeddings = true;
    int group_size = 0, bits = 0;
    std::vector<int> eos_token_ids;

    // Throws LoadError for a missing or inconsistent config.json.
    static Config load(const std::filesystem::path& file);
};

class Model;

// Keys and values of every layer for the tokens read so far.
class KVCache {
public:
    explicit KVCache(const Model& model);
    int64_t length() const { return length_; }
    bool can_trim() const { return true; }
    // Forgets the last n tokens (fewer when it holds fewer); returns how many were dropped.
    int64_t trim(int64_t n);

private:
    friend class Model;
    void reserve(int64_t tokens);
    int64_t length_ = 0, capacity_ = 0, heads_ = 0, head_dim_ = 0;
    // Per layer [kv head][position][head_dim], f16: each head's rows follow each other, so
    // attention reads one stream per head.
    std::vector<std::vector<uint16_t>> k_, v_;
};

class Model {
public:
    // Reads config.json and every model*.safetensors of the folder. Throws LoadError.
    static std::unique_ptr<Model> load(const std::filesystem::path& dir, unsigned threads = 0);

    const Config& config() const { return cfg_; }
    // Runs the tokens after what the cache holds and appends them to it. Returns the logits of
    // the last token ([vocab_size]) when want_logits, else an empty vector.
    std::vector<float> forward(const std::vector<int>& tokens, KVCache& cache, bool want_logits = true);
    // Bytes of weights read to produce one token (the bandwidth ceiling's numerator).
    size_t weight_bytes_per_token() const;
    ThreadPool& pool() { return *pool_; }

    // Wall time of the forward passes by kind of work, for benchmarks (off unless asked).
    struct Timing {
        double input_rounding = 0, products = 0, attention = 0, total = 0;
    };
    void measure_timing(bool on) { timing_on_ = on; timing_ = {}; }
    const Timing& timing() const { return timing_; }

private:
    struct Layer {
        std::vector<float> input_norm, post_norm, q_norm, k_norm;
        QMatrix q, k, v, o, gate, up, down;
    };
    static constexpr size_t PROMPT_SLICE = 256;
    Model() = default;
    std::vector<float> forward_slice(const int* tokens, int m, KVCache& cache, bool want_logits);
    void linear(const std::vector<std::pair<const QMatrix*, float*>>& outs, const float* x, int m);

    Config cfg_;
    std::vector<std::unique_ptr<SafetensorsFile>> files_;
    QMatrix embed_, head_;
    std::vector<float> final_norm_;
    std::vector<Layer> layers_;
    std::vector<double> inv_freq_;
    std::unique_ptr<ThreadPool> pool_;
    bool timing_on_ = false;
    Timing timing_;
};

}  // namespace nimbrel::runtime
