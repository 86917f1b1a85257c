// Embedded model client: list-writing extraction and the judge's asker over a Qwen3 model
// (MLX format) run inside this process by our own runtime (src/runtime). The model is loaded
// on first use and kept; one lock covers loading, generating and emptying the cache, so the
// model serves one caller at a time.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/asker.h"
#include "core/llm/engine.h"

namespace nimbrel {

namespace runtime {
class Model;
class Tokenizer;
}  // namespace runtime

struct EmbeddedLLMError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace embedded {

inline constexpr const char* RUNTIME_NAME = "MLX";
inline constexpr int _MAX_OUTPUT_TOKENS = 6000;
inline constexpr int _MIN_OUTPUT_TOKENS = 1000;
inline constexpr int _OUTPUT_TOKENS_PER_DOC_TOKEN = 3;
inline constexpr int _LOOP_WINDOW = 25;
inline constexpr double EXTRACT_TEMPERATURE = 0.1;
inline constexpr int ASKER_MAX_TOKENS = 80;
inline constexpr const char* USER_TURN_MARKER = "<|im_start|>user\n";

// Whether the model runtime can be used in this build.
bool runtime_available();

// Throws EmbeddedLLMError. Model: a catalogue id; absent means default_model_id().
EngineResult extract(std::u32string_view text, const std::optional<std::string>& model);

// An asker over the embedded model (greedy answers, prompt cache for the shared instruction).
// Throws EmbeddedLLMError. Model: a catalogue id; absent means default_model_id().
std::unique_ptr<Asker> make_asker(const std::optional<std::string>& model);

// The embedded variant of the answer parser: a top-level array is the list.
nlohmann::json _parse_entities_json(std::string_view content);
std::vector<ModelFinding> clean_entities(const nlohmann::json& items);

// ---- loaded-model cache ----
struct LoadedModel {
    std::shared_ptr<runtime::Model> model;
    std::shared_ptr<runtime::Tokenizer> tokenizer;
};
struct ModelCache {
    std::optional<std::string> model_id;
    std::shared_ptr<runtime::Model> model;
    std::shared_ptr<runtime::Tokenizer> tokenizer;
};
// The one lock around loading, generating and emptying.
std::recursive_mutex& model_lock();
// The process's loaded model; read or change it only while holding model_lock().
ModelCache& _cache();
// Loads (or returns the held) model and tokenizer for a catalogue id. Throws EmbeddedLLMError.
LoadedModel _load_cached(const std::string& model_id);
// Forgets the held model, so the next use loads the files again (the fine-tuned installer
// calls this after replacing them). Waits for a running generation to finish.
void clear_cache();
// Empties the cache when it holds this model (a new build of it is on disk); waits for a
// running generation. Returns whether it did.
bool forget_loaded_model(const std::string& model_id);

// 3 output tokens per document token, clamped to [1000, 6000].
int _output_token_budget(long long doc_tokens);

// Fires when 25 finished "text" values in a row all repeat earlier ones.
class _LoopDetector {
public:
    explicit _LoopDetector(int window = _LOOP_WINDOW) : window_(window) {}
    bool feed(std::string_view chunk);
    int streak() const { return streak_; }

private:
    int window_;
    std::vector<std::string> seen_;
    int streak_ = 0;
    std::u32string buffer_;
    size_t scan_ = 0;
};

// What an asker needs of the runtime. The real one drives the loaded model under the model
// lock; tests put a scripted one in its place.
class AskerBackend {
public:
    virtual ~AskerBackend() = default;
    // The chat rendering (generation prompt, thinking off) as text.
    virtual std::string render(const std::string& system, const std::string& user) = 0;
    virtual std::vector<int> encode(const std::string& text) = 0;
    // A fresh prompt cache filled with these tokens; throws when it cannot be built or trimmed.
    virtual void build_cache(const std::vector<int>& prefix) = 0;
    virtual void drop_cache() = 0;
    virtual int64_t cache_length() = 0;
    virtual void trim_cache(int64_t n) = 0;
    struct Answer {
        std::string text;
        int64_t tokens = 0;
    };
    // Greedy answer to tokens read after what the prompt cache holds.
    virtual Answer generate_cached(const std::vector<int>& rest, int max_tokens) = 0;
    // Greedy answer to a whole prompt text, without the cache.
    virtual Answer generate_plain(const std::string& prompt, int max_tokens) = 0;
};

std::unique_ptr<Asker> make_asker_with(std::unique_ptr<AskerBackend> backend);

// The extraction after the prompt is ready: `generation` streams pieces (text, tokens so far,
// finish reason) into the sink until it returns false; the answer becomes the engine result.
using PieceSink = std::function<bool(const std::string& text, long long tokens, const std::string& finish)>;
using Generation = std::function<void(int budget, const PieceSink& sink)>;
EngineResult _extract_with(const Generation& generation, long long doc_tokens);

}  // namespace embedded
}  // namespace nimbrel
