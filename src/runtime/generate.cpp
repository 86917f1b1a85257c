/*
 * Turns a prompt into streamed text: the whole prompt goes through the model once, then each
 * sampled token is reported to the consumer and fed back for the next logits. The sampler's
 * generator state advances across calls, so reusing one sampler continues its random sequence.
 */
#include "runtime/generate.h"

#include "runtime/kernels.h"

#include <algorithm>
#include <cmath>

namespace nimbrel::runtime {

int Sampler::sample(const std::vector<float>& logits) {
    if (logits.empty()) throw std::invalid_argument("пустые логиты");
    // A plain max_element over a vocabulary took ~0.5 ms per token (each step waits on the last).
    const int64_t top = argmax(logits.data(), static_cast<int64_t>(logits.size()));
    if (temperature_ <= 0.0) return static_cast<int>(top);
    const float mx = logits[static_cast<size_t>(top)];
    std::vector<double> p(logits.size());
    double sum = 0;
    // Subtracting the maximum keeps exponents at or below zero, so exp cannot overflow. Logits 2
    // and 0 at temperature 1 weigh 1 and about 0.135; a draw of 1.05 passes the first and picks
    // index 1.
    for (size_t i = 0; i < logits.size(); ++i) sum += p[i] = std::exp((logits[i] - mx) / temperature_);
    double r = std::uniform_real_distribution<double>(0.0, sum)(rng_);
    for (size_t i = 0; i < p.size(); ++i) {
        r -= p[i];
        if (r < 0) return static_cast<int>(i);
    }
    // Rounding may leave r non-negative after the last weight.
    return static_cast<int>(top);
}

int64_t generate(Model& model, const Tokenizer& tok, const std::vector<int>& prompt, int64_t max_tokens,
                 Sampler& sampler, const std::function<bool(const Piece&)>& on_piece, KVCache* cache) {
    if (max_tokens <= 0) return 0;
    if (prompt.empty()) throw std::invalid_argument("пустая подсказка");
    std::optional<KVCache> own;
    if (!cache) cache = &own.emplace(model);
    std::vector<int> stops = tok.stop_ids();
    for (int id : model.config().eos_token_ids)
        if (std::find(stops.begin(), stops.end(), id) == stops.end()) stops.push_back(id);

    Tokenizer::Stream stream(tok);
    std::vector<float> logits = model.forward(prompt, *cache);
    int64_t n = 0;
    for (;;) {
        const int next = sampler.sample(logits);
        ++n;
        Piece piece;
        piece.token = next;
        piece.tokens = n;
        // Tested before the limit, so an end token landing on max_tokens reports "stop"; it is
        // counted, but its own text is not added.
        if (std::find(stops.begin(), stops.end(), next) != stops.end()) {
            piece.text = stream.finish();
            piece.finish_reason = "stop";
            on_piece(piece);
            return n;
        }
        piece.text = stream.add(next);
        if (n >= max_tokens) {
            piece.text += stream.finish();
            piece.finish_reason = "length";
            on_piece(piece);
            return n;
        }
        // Every exit leaves the last sampled token out of the cache, since forward runs only
        // afterwards.
        if (!on_piece(piece)) return n;
        logits = model.forward({next}, *cache);
    }
}

}  // namespace nimbrel::runtime
