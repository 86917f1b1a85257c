// Streamed generation: a sampler (greedy at temperature 0, else softmax sampling from a
// seedable generator) and a loop that hands each new piece of text to the consumer.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "runtime/model.h"
#include "runtime/tokenizer.h"

namespace nimbrel::runtime {

class Sampler {
public:
    explicit Sampler(double temperature = 0.0, uint64_t seed = 0) : temperature_(temperature), rng_(seed) {}
    int sample(const std::vector<float>& logits);
    double temperature() const { return temperature_; }

private:
    double temperature_;
    std::mt19937_64 rng_;
};

struct Piece {
    std::string text;      // new text, whole UTF-8 characters only (may be empty)
    int token = -1;        // the token generated for this piece
    int64_t tokens = 0;    // tokens generated so far, this one included
    std::string finish_reason;  // "" while going on, "stop" at an end token, "length" at the limit
};

// Reads the prompt after what the cache already holds, then generates up to max_tokens.
// on_piece returns false to stop at once. Without a cache a fresh one is used.
// Returns the number of tokens generated.
int64_t generate(Model& model, const Tokenizer& tok, const std::vector<int>& prompt, int64_t max_tokens,
                 Sampler& sampler, const std::function<bool(const Piece&)>& on_piece, KVCache* cache = nullptr);

}  // namespace nimbrel::runtime
