/*
 * Runs an in-process language model for two jobs: extracting entities from a document, and
 * answering short questions while keeping their system prompt evaluated between calls. Both take
 * the model from one process-wide cache that holds a single model at a time, guarded by a
 * recursive lock. Extraction keeps that lock from loading to parsing, sizes its output budget from
 * the document and stops early when the answer repeats itself. The asker keeps its own model
 * handles, locks for each generation or cache build, and answers without the prompt cache once
 * that cache fails.
 */
#include "core/llm/embedded_llm_client.h"

#include <algorithm>

#include "core/llm/entity_list.h"
#include "core/llm/gigachat_client.h"
#include "core/llm/llm_log.h"
#include "runtime/generate.h"
#include "runtime/model.h"
#include "runtime/tokenizer.h"
#include "settings/model_catalogue.h"
#include "text/regex.h"
#include "text/strings.h"
#include "text/utf.h"

namespace nimbrel::embedded {

namespace {

std::exception_ptr make_error(const std::string& message) {
    return std::make_exception_ptr(EmbeddedLLMError(message));
}

const entity_list::Dialect& dialect() {
    static const entity_list::Dialect d{"Embedded model", "встроенной модели", /*accept_array=*/true,
                                        /*excerpt_in_missing_list=*/true, &make_error};
    return d;
}

void require_runtime() {
    if (!runtime_available())
        throw EmbeddedLLMError(std::string("Встроенный движок не установлен в этой сборке (") + RUNTIME_NAME + ").");
}

// The value pattern steps over backslash pairs, so an escaped quote does not end the match. Group
// 1 is the raw text, escapes included, which is enough for comparing one value with another.
const Regex& entity_text_re() {
    static const Regex re(R"re("text"\s*:\s*"((?:[^"\\]|\\.)*)")re");
    return re;
}

// The caller must hold model_lock(), because the shared cache is read and replaced here without
// locking. A hit needs both the same id and a loaded model, and returns before the runtime and the
// downloaded file are checked.
LoadedModel load_locked(const std::string& model_id) {
    ModelCache& c = _cache();
    if (c.model_id == model_id && c.model) return {c.model, c.tokenizer};
    require_runtime();
    const auto path = model_catalogue::local_path(model_id);
    if (!path)
        throw EmbeddedLLMError("Модель " + model_catalogue::label(model_id) +
                               " ещё не скачана — откройте настройки локальной обработки и скачайте её.");
    LoadedModel m;
    try {
        // Drop the old model first: two models need not fit in memory together.
        c = ModelCache{};
        m.model = runtime::Model::load(*path);
        m.tokenizer = runtime::Tokenizer::load(*path);
    } catch (const std::exception& e) {
        throw EmbeddedLLMError(std::string("Не удалось загрузить модель: ") + e.what());
    }
    // The cache is filled only after both loads succeed. If either throws, it stays empty from the
    // reset above, and the next call tries again instead of finding a model without its tokenizer.
    c.model_id = model_id;
    c.model = m.model;
    c.tokenizer = m.tokenizer;
    return m;
}

// The real backend: the loaded model and tokenizer, its own prompt cache, the model lock
// held for every use of the model.
class RuntimeBackend : public AskerBackend {
public:
    explicit RuntimeBackend(LoadedModel m) : m_(std::move(m)) {}

    std::string render(const std::string& system, const std::string& user) override {
        return runtime::render_chat(system, user);
    }
    std::vector<int> encode(const std::string& text) override { return m_.tokenizer->encode(text); }
    // The prefix is evaluated without logits because nothing is sampled from it. The member is
    // assigned last, so a throw from the trim check or the forward pass leaves no cache rather
    // than a partly filled one.
    void build_cache(const std::vector<int>& prefix) override {
        std::lock_guard lock(model_lock());
        cache_.reset();
        auto c = std::make_unique<runtime::KVCache>(*m_.model);
        if (!c->can_trim()) throw std::runtime_error("кэш подсказки не поддерживает откат");
        if (!prefix.empty()) m_.model->forward(prefix, *c, /*want_logits=*/false);
        cache_ = std::move(c);
    }
    void drop_cache() override { cache_.reset(); }
    int64_t cache_length() override { return cache_ ? cache_->length() : 0; }
    void trim_cache(int64_t n) override {
        if (cache_) cache_->trim(n);
    }
    Answer generate_cached(const std::vector<int>& rest, int max_tokens) override {
        if (!cache_) throw std::runtime_error("кэш подсказки не построен");
        return run(rest, max_tokens, cache_.get());
    }
    Answer generate_plain(const std::string& prompt, int max_tokens) override {
        return run(m_.tokenizer->encode(prompt), max_tokens, nullptr);
    }

private:
    Answer run(const std::vector<int>& ids, int max_tokens, runtime::KVCache* cache) {
        std::lock_guard lock(model_lock());
        runtime::Sampler greedy(0.0);
        Answer a;
        runtime::generate(*m_.model, *m_.tokenizer, ids, max_tokens, greedy, [&](const runtime::Piece& p) {
            a.text += p.text;
            // Each piece is taken to carry the running token count, so the last value wins, while
            // the text comes in fragments and is appended.
            a.tokens = p.tokens;
            return true;
        }, cache);
        return a;
    }

    LoadedModel m_;
    std::unique_ptr<runtime::KVCache> cache_;
};

// Feeds the model only what follows an already evaluated system prompt. While cached_system_ is
// set, prefix_ holds the tokens the backend's cache was built from. With a 300-token prefix and a
// 340-token prompt, only the last 40 tokens are passed on, and afterwards the cache is trimmed
// back to 300.
class EmbeddedAsker : public Asker {
public:
    explicit EmbeddedAsker(std::unique_ptr<AskerBackend> b) : b_(std::move(b)) {}

    std::string ask(const std::string& system, const std::string& user, int max_tokens) override {
        const std::string prompt = b_->render(system, user);
        if (!disabled_) {
            try {
                // Only one system prompt is kept, so alternating between two of them rebuilds the
                // cache on every call.
                if (!cached_system_ || *cached_system_ != system) prepare(system);
                const std::vector<int> ids = b_->encode(prompt);
                // The cache fits only a prompt that begins with exactly its tokens. A mismatch
                // leaves caching enabled, so the next question may use it again.
                if (ids.size() >= prefix_.size() && std::equal(prefix_.begin(), prefix_.end(), ids.begin())) {
                    const std::vector<int> rest(ids.begin() + static_cast<long>(prefix_.size()), ids.end());
                    AskerBackend::Answer a;
                    try {
                        a = b_->generate_cached(rest, max_tokens);
                    } catch (...) {
                        // An exception not derived from std::exception bypasses the handler below
                        // and leaves caching on, so the cache must be back at the prefix before
                        // the rethrow.
                        trim_back();
                        throw;
                    }
                    trim_back();
                    tokens_ += a.tokens;
                    return a.text;
                }
                // The tokenizer joined the boundary differently: answer this one without the cache.
            } catch (const std::exception& e) {
                llm_logger()->warn("Кэш подсказки судьи отключён, дальше без него: {}", e.what());
                // Caching stays off for the rest of this asker's life. The question is not lost:
                // control falls through to the plain path.
                disabled_ = true;
                cached_system_.reset();
                prefix_.clear();
                b_->drop_cache();
            }
        }
        AskerBackend::Answer a;
        try {
            a = b_->generate_plain(prompt, max_tokens);
        } catch (const std::exception& e) {
            throw EmbeddedLLMError(std::string("Генерация не удалась: ") + e.what());
        }
        tokens_ += a.tokens;
        return a.text;
    }

    std::int64_t tokens() const override { return tokens_; }

private:
    // Old state is cleared first and cached_system_ is set last, so a throw midway cannot leave a
    // prompt marked as ready without its cache.
    void prepare(const std::string& system) {
        cached_system_.reset();
        prefix_.clear();
        b_->drop_cache();
        // The user text is a placeholder. The rendering is cut right after the user turn marker,
        // so the kept part does not depend on the question.
        const std::string rendered = b_->render(system, "X");
        const size_t at = rendered.find(USER_TURN_MARKER);
        if (at == std::string::npos) throw std::runtime_error("в шаблоне чата нет начала реплики пользователя");
        std::vector<int> prefix = b_->encode(rendered.substr(0, at + std::string_view(USER_TURN_MARKER).size()));
        b_->build_cache(prefix);
        prefix_ = std::move(prefix);
        cached_system_ = system;
    }
    // Passes on the number of tokens to remove, not the length to keep: a cache of 352 over a
    // prefix of 300 is trimmed by 52. A dropped cache reports length 0, so nothing is trimmed.
    void trim_back() {
        const int64_t extra = b_->cache_length() - static_cast<int64_t>(prefix_.size());
        if (extra > 0) b_->trim_cache(extra);
    }

    std::unique_ptr<AskerBackend> b_;
    std::optional<std::string> cached_system_;
    std::vector<int> prefix_;
    bool disabled_ = false;
    std::int64_t tokens_ = 0;
};

}  // namespace

bool runtime_available() {
#ifdef NIMBREL_NO_RUNTIME
    return false;
#else
    return true;
#endif
}

// Recursive, so a thread already holding it can still call _load_cached or clear_cache without
// blocking itself.
std::recursive_mutex& model_lock() {
    static std::recursive_mutex mu;
    return mu;
}

// Creating the static is thread-safe, but its contents are not: hold model_lock() for as long as
// the reference is used.
ModelCache& _cache() {
    static ModelCache cache;
    return cache;
}

LoadedModel _load_cached(const std::string& model_id) {
    std::lock_guard lock(model_lock());
    return load_locked(model_id);
}

void clear_cache() {
    std::lock_guard lock(model_lock());
    _cache() = ModelCache{};
}

// Returns true only when this model was the cached one; a different loaded model is left alone. An
// asker made earlier still has its own handles.
bool forget_loaded_model(const std::string& model_id) {
    std::lock_guard lock(model_lock());
    if (_cache().model_id != model_id) return false;
    _cache() = ModelCache{};
    return true;
}

// The product is clamped as long long before narrowing, so a large document gets the maximum
// rather than a wrapped int, and an empty one gets the minimum.
int _output_token_budget(long long doc_tokens) {
    return static_cast<int>(std::clamp<long long>(doc_tokens * _OUTPUT_TOKENS_PER_DOC_TOKEN, _MIN_OUTPUT_TOKENS,
                                                  _MAX_OUTPUT_TOKENS));
}

// Reports a loop once window_ entity texts in a row have been seen before; a new text resets the
// streak. If window_ were 3, the texts A, B, A, b, A would trigger it at the last one, since case
// is ignored.
bool _LoopDetector::feed(std::string_view chunk) {
    buffer_ += utf8_to_u32_lossy(chunk);
    // The whole answer stays buffered and the search resumes after the last match. A field split
    // between chunks is therefore found once its closing quote arrives, and none is counted twice.
    while (auto m = entity_text_re().search(buffer_, scan_)) {
        scan_ = m->end();
        // Runs of white space become one space, then trim and lowercase.
        std::u32string key;
        bool space = false;
        for (char32_t ch : m->str(buffer_, 1)) {
            if (is_space(ch)) {
                space = true;
                continue;
            }
            if (space && !key.empty()) key += U' ';
            space = false;
            key += ch;
        }
        const std::string k = u32_to_utf8(to_lower(key));
        if (std::find(seen_.begin(), seen_.end(), k) != seen_.end()) {
            ++streak_;
        } else {
            seen_.push_back(k);
            streak_ = 0;
        }
    }
    return streak_ >= window_;
}

EngineResult extract(std::u32string_view text, const std::optional<std::string>& model) {
    require_runtime();
    const std::string id = model.value_or(model_catalogue::default_model_id());
    // Held through loading, tokenizing and generation, so no other thread can replace the cached
    // model or generate with it meanwhile. This is also why load_locked can be called directly.
    std::lock_guard lock(model_lock());
    const LoadedModel m = load_locked(id);
    const std::string doc = u32_to_utf8(text);
    const std::string prompt = runtime::render_chat(SYSTEM_PROMPT, doc);
    long long doc_tokens = 0;
    std::vector<int> prompt_ids;
    try {
        // The budget follows the document alone; the prompt's own token count would include the
        // system text and chat template.
        doc_tokens = static_cast<long long>(m.tokenizer->encode(doc).size());
        prompt_ids = m.tokenizer->encode(prompt);
    } catch (const std::exception& e) {
        throw EmbeddedLLMError(std::string("Генерация не удалась: ") + e.what());
    }
    return _extract_with(
        [&](int budget, const PieceSink& sink) {
            runtime::Sampler sampler(EXTRACT_TEMPERATURE, /*seed=*/0);
            runtime::generate(*m.model, *m.tokenizer, prompt_ids, budget, sampler,
                              [&](const runtime::Piece& p) { return sink(p.text, p.tokens, p.finish_reason); });
        },
        doc_tokens);
}

// Generation comes in as a callback, so the budget, loop stop, error wrapping and parsing work the
// same with any source of pieces.
EngineResult _extract_with(const Generation& generation, long long doc_tokens) {
    const int budget = _output_token_budget(doc_tokens);
    std::string answer, stop_reason, last_finish;
    long long generated = 0;
    bool any_piece = false;
    _LoopDetector loop;
    try {
        generation(budget, [&](const std::string& text, long long tokens, const std::string& finish) {
            any_piece = true;
            answer += text;
            generated = tokens;
            last_finish = finish;
            if (loop.feed(text)) {
                stop_reason = "loop";
                return false;
            }
            return true;
        });
    } catch (const EmbeddedLLMError&) {
        // Already this client's error, so it passes through without the general prefix added
        // below.
        throw;
    } catch (const std::exception& e) {
        throw EmbeddedLLMError(std::string("Генерация не удалась: ") + e.what());
    }
    // A loop takes precedence over the last piece's finish reason. If no piece arrived, the reason
    // is empty and counts as a normal stop.
    if (stop_reason.empty()) stop_reason = last_finish == "length" ? "cap" : "stop";
    if (stop_reason != "stop")
        llm_logger()->warn("Встроенная модель остановлена: {} (сгенерировано {} токенов, потолок {}, документ {} токенов)",
                           stop_reason, generated, budget, doc_tokens);

    EngineResult r;
    // A loop or cap does not fail the call by itself: the partial answer goes through the same
    // parser, and stop_reason tells the caller that it was cut short.
    r.entities = clean_entities(_parse_entities_json(answer));
    r.usage["stop_reason"] = stop_reason;
    if (any_piece) r.usage["local_completion_tokens"] = generated;
    return r;
}

std::unique_ptr<Asker> make_asker_with(std::unique_ptr<AskerBackend> backend) {
    return std::make_unique<EmbeddedAsker>(std::move(backend));
}

std::unique_ptr<Asker> make_asker(const std::optional<std::string>& model) {
    require_runtime();
    const std::string id = model.value_or(model_catalogue::default_model_id());
    // The lock is released once loading ends; the backend takes it again for each cache build and
    // generation.
    return make_asker_with(std::make_unique<RuntimeBackend>(_load_cached(id)));
}

nlohmann::json _parse_entities_json(std::string_view content) {
    return entity_list::parse_entities_json(content, dialect());
}

std::vector<ModelFinding> clean_entities(const nlohmann::json& items) {
    return entity_list::clean_entities(items, dialect());
}

}  // namespace nimbrel::embedded
