/*
 * Loads a quantized transformer from a model folder and runs tokens through it on the CPU.
 * Model::load reads config.json first, because its sizes fix the shape that each tensor must have,
 * then maps the weight files and fills matrices that point into those mappings. forward cuts its
 * tokens into slices, and forward_slice takes a slice through the layers, with linear doing the
 * matrix products on the thread pool. The caller's KVCache carries state from call to call: its
 * length is the position of the next token, and rows are written there before the length moves.
 */
#include "runtime/model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace nimbrel::runtime {

namespace fs = std::filesystem;

namespace {

// A file that won't open and one that won't parse both end as LoadError, so callers deal with one
// exception type. The message gives the file name without its folder.
nlohmann::json read_json(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw LoadError("нет файла " + file.filename().string());
    try {
        return nlohmann::json::parse(in);
    } catch (const std::exception& e) {
        throw LoadError(file.filename().string() + " не читается: " + e.what());
    }
}

// Refuses a missing key, zero, a negative and a number written as 32.0, so callers may divide by
// the result. The contains test has to come first: operator[] on a const json object requires the
// key to exist.
int64_t positive(const nlohmann::json& j, const char* key) {
    if (!j.contains(key) || !j[key].is_number_integer() || j[key].get<int64_t>() <= 0)
        throw LoadError(std::string("config.json: нет положительного целого \"") + key + "\"");
    return j[key].get<int64_t>();
}

// A steady clock doesn't jump when the system time is set. Only differences between two readings
// mean anything.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string shape_str(const std::vector<int64_t>& s) {
    std::string out = "[";
    for (size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
    return out + "]";
}

}  // namespace

Config Config::load(const fs::path& file) {
    const nlohmann::json j = read_json(file);
    if (!j.is_object()) throw LoadError("config.json не объект");
    // Only a string other than "qwen3" is refused; a config without model_type goes on to the size
    // checks.
    if (j.contains("model_type") && j["model_type"].is_string() && j["model_type"] != "qwen3")
        throw LoadError("config.json: модель типа " + j["model_type"].get<std::string>() + " не поддерживается (нужна qwen3)");
    Config c;
    c.hidden_size = positive(j, "hidden_size");
    c.intermediate_size = positive(j, "intermediate_size");
    c.num_hidden_layers = positive(j, "num_hidden_layers");
    c.num_attention_heads = positive(j, "num_attention_heads");
    // Without this key each query head gets a key/value head of its own, so the group size in
    // forward_slice is 1.
    c.num_key_value_heads = j.contains("num_key_value_heads") ? positive(j, "num_key_value_heads") : c.num_attention_heads;
    // The fallback splits the hidden size evenly: 1024 over 16 heads gives 64. An explicit
    // head_dim may differ from that, so the attention width is heads * head_dim and need not equal
    // hidden_size.
    c.head_dim = j.contains("head_dim") ? positive(j, "head_dim") : c.hidden_size / c.num_attention_heads;
    c.vocab_size = positive(j, "vocab_size");
    // Here and in the next two settings, a missing key or a value of the wrong type leaves the
    // default from the struct.
    if (j.contains("rms_norm_eps") && j["rms_norm_eps"].is_number()) c.rms_norm_eps = j["rms_norm_eps"].get<double>();
    if (j.contains("rope_theta") && j["rope_theta"].is_number()) c.rope_theta = j["rope_theta"].get<double>();
    if (j.contains("tie_word_embeddings") && j["tie_word_embeddings"].is_boolean())
        c.tie_word_embeddings = j["tie_word_embeddings"].get<bool>();
    if (j.contains("rope_scaling") && !j["rope_scaling"].is_null())
        throw LoadError("config.json: масштабирование rope_scaling не поддерживается");
    // forward_slice hands each key/value head an equal run of query heads, for example 16 / 8 = 2.
    // A remainder would leave some query heads without keys.
    if (c.num_attention_heads % c.num_key_value_heads != 0)
        throw LoadError("config.json: число голов внимания не делится на число голов ключей");
    // Rotary positions turn value i together with value i + head_dim / 2, so an odd width would
    // leave one value without a partner.
    if (c.head_dim % 2 != 0) throw LoadError("config.json: нечётный head_dim");
    // Points into j, which lives until the end of this function. "quantization" wins when both
    // blocks are present.
    const nlohmann::json* q = nullptr;
    if (j.contains("quantization") && j["quantization"].is_object()) q = &j["quantization"];
    else if (j.contains("quantization_config") && j["quantization_config"].is_object()) q = &j["quantization_config"];
    if (!q) throw LoadError("config.json: нет блока \"quantization\" (нужна квантованная модель MLX)");
    c.group_size = static_cast<int>(positive(*q, "group_size"));
    c.bits = static_cast<int>(positive(*q, "bits"));
    if (c.bits != 2 && c.bits != 3 && c.bits != 4 && c.bits != 5 && c.bits != 6 && c.bits != 8)
        throw LoadError("config.json: разрядность " + std::to_string(c.bits) + " бит не поддерживается");
    // With a multiple of 8 a group ends on a byte boundary at any bit width: 8 values of 3 bits
    // take 3 bytes.
    if (c.group_size % 8 != 0) throw LoadError("config.json: размер группы должен делиться на 8");
    // These are the column counts that Model::load uses for its matrices. A row must hold whole
    // groups and whole 32-bit words: 1000 columns in groups of 64 leave 40 over and are refused.
    // The key/value width isn't tested because it is only ever a row count.
    for (int64_t dim : {c.hidden_size, c.intermediate_size, c.num_attention_heads * c.head_dim})
        if (dim % c.group_size != 0 || (dim * c.bits) % 32 != 0)
            throw LoadError("config.json: размер " + std::to_string(dim) + " не делится на группы квантования");
    // Accepts one id or a list. Entries that aren't integers are skipped, so the list can end up
    // empty.
    if (j.contains("eos_token_id")) {
        const auto& e = j["eos_token_id"];
        if (e.is_number_integer()) c.eos_token_ids.push_back(e.get<int>());
        else if (e.is_array())
            for (const auto& v : e)
                if (v.is_number_integer()) c.eos_token_ids.push_back(v.get<int>());
    }
    return c;
}

// Creates one empty buffer per layer; memory comes with the first reserve. The sizes are copied
// from the model, so the cache fits only a model with the same layer count and key/value head
// sizes.
KVCache::KVCache(const Model& model) {
    const Config& c = model.config();
    heads_ = c.num_key_value_heads;
    head_dim_ = c.head_dim;
    k_.resize(static_cast<size_t>(c.num_hidden_layers));
    v_.resize(static_cast<size_t>(c.num_hidden_layers));
}

// Takes the total number of tokens to hold, not the number to add. From empty, 400 tokens give a
// capacity of 656; a later call for 700 gives max(956, 656 + 328) = 984.
void KVCache::reserve(int64_t tokens) {
    if (tokens <= capacity_) return;
    // Grow in steps, with room for an answer after a prompt: growing moves the whole cache
    // (measured ~0.2 s at 400 tokens of context, mostly fresh pages being faulted in).
    int64_t cap = std::max<int64_t>(tokens + 256, capacity_ + std::max<int64_t>(256, capacity_ / 2));
    // Each head's rows move to their place in the larger block.
    auto grow = [&](std::vector<uint16_t>& old) {
        // A head starts at row h * capacity, so a new capacity shifts every head but the first:
        // growing from 300 to 600 rows moves head 1 from row 300 to row 600. Only the length_ rows
        // in use are copied.
        std::vector<uint16_t> next(static_cast<size_t>(heads_ * cap * head_dim_));
        for (int64_t h = 0; h < heads_; ++h)
            std::copy_n(old.begin() + h * capacity_ * head_dim_, length_ * head_dim_, next.begin() + h * cap * head_dim_);
        // The old block is freed when next goes out of scope, so only one buffer at a time exists
        // twice.
        old.swap(next);
    };
    // grow reads the old capacity_ for its source offsets, so capacity_ may change only after all
    // buffers have moved.
    for (auto& k : k_) grow(k);
    for (auto& v : v_) grow(v);
    capacity_ = cap;
}

// Only the length changes: capacity and rows stay, and the next forward writes over the dropped
// rows. A negative n drops nothing and returns 0.
int64_t KVCache::trim(int64_t n) {
    const int64_t dropped = std::clamp<int64_t>(n, 0, length_);
    length_ -= dropped;
    return dropped;
}

// Any failed check throws, and the half-built model is released with m, so a caller gets a
// complete model or an exception.
std::unique_ptr<Model> Model::load(const fs::path& dir, unsigned threads) {
    if (!fs::is_directory(dir)) throw LoadError("нет папки модели " + dir.string());
    // The constructor is private, which rules out std::make_unique.
    std::unique_ptr<Model> m(new Model());
    m->cfg_ = Config::load(dir / "config.json");
    const Config& c = m->cfg_;

    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // rfind with position 0 matches only at the start of the name, so other safetensors files
        // in the folder are left alone.
        if (e.is_regular_file() && name.rfind("model", 0) == 0 && e.path().extension() == ".safetensors")
            files.push_back(e.path());
    }
    // Directory order is unspecified; sorting makes the load order, and with it the first error
    // reported, repeatable.
    std::sort(files.begin(), files.end());
    if (files.empty()) throw LoadError("в папке нет файлов model*.safetensors");
    // These pointers lead into the tensor maps of the files in files_. Each file sits behind a
    // unique_ptr, so it stays in place while files_ grows.
    std::map<std::string, const Tensor*> all;
    for (const auto& f : files) {
        m->files_.push_back(std::make_unique<SafetensorsFile>(f));
        for (const auto& [name, t] : m->files_.back()->tensors())
            if (!all.emplace(name, &t).second) throw LoadError("тензор " + name + " встречается дважды");
    }

    std::set<std::string> used;
    // Looks a tensor up and marks it as used; the check for leftovers further down relies on that
    // mark.
    auto take = [&](const std::string& name) -> const Tensor& {
        auto it = all.find(name);
        if (it == all.end()) throw LoadError("нет тензора " + name);
        used.insert(name);
        return *it->second;
    };
    // Checks the three tensors of a rows x cols matrix and returns a view of them. With 1024
    // columns, 4 bits and groups of 64, a row is 1024 * 4 / 32 = 128 words with 16 scales and 16
    // biases.
    auto quant = [&](const std::string& prefix, int64_t rows, int64_t cols) {
        const Tensor& w = take(prefix + ".weight");
        const Tensor& s = take(prefix + ".scales");
        const Tensor& b = take(prefix + ".biases");
        const std::vector<int64_t> ws{rows, cols * c.bits / 32}, ss{rows, cols / c.group_size};
        if (w.dtype != DType::U32 || w.shape != ws)
            throw LoadError("тензор " + prefix + ".weight: ожидалось U32 " + shape_str(ws) + ", в файле " +
                            dtype_name(w.dtype) + " " + shape_str(w.shape));
        if ((s.dtype != DType::BF16 && s.dtype != DType::F16) || s.shape != ss)
            throw LoadError("тензор " + prefix + ".scales: ожидалось BF16/F16 " + shape_str(ss) + ", в файле " +
                            dtype_name(s.dtype) + " " + shape_str(s.shape));
        // Biases must have the type of the scales, because st is the one type field set for both.
        if (b.dtype != s.dtype || b.shape != ss)
            throw LoadError("тензор " + prefix + ".biases: ожидалось " + dtype_name(s.dtype) + " " + shape_str(ss) +
                            ", в файле " + dtype_name(b.dtype) + " " + shape_str(b.shape));
        QMatrix q;
        q.rows = rows;
        q.cols = cols;
        q.group = c.group_size;
        q.bits = c.bits;
        // Raw pointers into the mapped file: copying a QMatrix copies no weights, and the pointers
        // hold only while files_ keeps the file.
        q.w = static_cast<const uint32_t*>(w.data);
        q.scales = static_cast<const uint16_t*>(s.data);
        q.biases = static_cast<const uint16_t*>(b.data);
        q.st = s.dtype == DType::BF16 ? ScaleType::BF16 : ScaleType::F16;
        return q;
    };
    // Unlike the matrices, norm weights are copied out of the mapping as floats.
    auto norm = [&](const std::string& name, int64_t n) {
        const Tensor& t = take(name);
        if (t.shape != std::vector<int64_t>{n})
            throw LoadError("тензор " + name + ": ожидалась форма " + shape_str({n}) + ", в файле " + shape_str(t.shape));
        return tensor_to_floats(t, name);
    };

    const int64_t H = c.hidden_size, I = c.intermediate_size, hd = c.head_dim;
    // Rows are a matrix's outputs and columns its inputs, so o_proj leads from the attention width
    // back to the hidden size.
    const int64_t qdim = c.num_attention_heads * hd, kvdim = c.num_key_value_heads * hd;
    m->embed_ = quant("model.embed_tokens", c.vocab_size, H);
    for (int64_t i = 0; i < c.num_hidden_layers; ++i) {
        const std::string p = "model.layers." + std::to_string(i);
        Layer l;
        l.input_norm = norm(p + ".input_layernorm.weight", H);
        l.post_norm = norm(p + ".post_attention_layernorm.weight", H);
        l.q_norm = norm(p + ".self_attn.q_norm.weight", hd);
        l.k_norm = norm(p + ".self_attn.k_norm.weight", hd);
        l.q = quant(p + ".self_attn.q_proj", qdim, H);
        l.k = quant(p + ".self_attn.k_proj", kvdim, H);
        l.v = quant(p + ".self_attn.v_proj", kvdim, H);
        l.o = quant(p + ".self_attn.o_proj", H, qdim);
        l.gate = quant(p + ".mlp.gate_proj", I, H);
        l.up = quant(p + ".mlp.up_proj", I, H);
        l.down = quant(p + ".mlp.down_proj", H, I);
        m->layers_.push_back(std::move(l));
    }
    m->final_norm_ = norm("model.norm.weight", H);
    // A stored head is used even when the config says the embeddings are tied. Without one, a tied
    // model's head is a second view of the embedding's weights.
    if (all.count("lm_head.weight")) m->head_ = quant("lm_head", c.vocab_size, H);
    else if (!c.tie_word_embeddings) throw LoadError("нет тензора lm_head.weight (выход не связан с эмбеддингом)");
    else m->head_ = m->embed_;
    // A tensor that nothing took means the folder holds a part this code wouldn't apply, such as a
    // layer beyond num_hidden_layers, so the load stops instead of ignoring it.
    for (const auto& [name, t] : all)
        if (!used.count(name)) throw LoadError("неизвестный тензор " + name);

    // Entry i is rope_theta^(-2i / hd): 1 for i = 0 and falling from there. With a theta of
    // 1000000 and hd = 128, entry 32 is 0.001.
    for (int64_t i = 0; i < hd / 2; ++i)
        m->inv_freq_.push_back(std::pow(c.rope_theta, -2.0 * static_cast<double>(i) / static_cast<double>(hd)));
    m->pool_ = std::make_unique<ThreadPool>(threads);
    return m;
}

size_t Model::weight_bytes_per_token() const {
    // A token reads the whole head but only its own row of the embedding, hence the division by
    // the vocabulary size. Norm weights aren't counted.
    size_t total = head_.bytes() + embed_.bytes() / static_cast<size_t>(cfg_.vocab_size);
    for (const auto& l : layers_)
        for (const QMatrix* q : {&l.q, &l.k, &l.v, &l.o, &l.gate, &l.up, &l.down}) total += q->bytes();
    return total;
}

// Multiplies one input of m rows by several matrices as a single job. outs must not be empty, and
// its matrices must share a column count, because x is prepared once, with the first one's, and
// then read by all of them.
void Model::linear(const std::vector<std::pair<const QMatrix*, float*>>& outs, const float* x, int m) {
    const int64_t cols = outs.front().first->cols;
    const double t0 = timing_on_ ? now_seconds() : 0;
    const QInput in = prepare_input(x, m, cols, cfg_.group_size);
    const double t1 = timing_on_ ? now_seconds() : 0;
    int64_t total = 0;
    for (const auto& o : outs) total += o.first->rows;
    // One run of weights per thread: with the rows dealt out in 16 blocks per thread, each
    // block started a stream of its own and the smaller products (2,048 rows) ran about a tenth
    // slower. Pieces are whole 4-row steps.
    pool_->parallel_ranges(total, 64, 16, 4, [&](int64_t b0, int64_t b1) {
        // The matrices' rows are numbered end to end, and a piece is cut back to the part that
        // falls in each matrix. With 2048 and 1024 rows, the piece 2000 to 2200 covers rows 2000
        // to 2048 of the first and 0 to 152 of the second.
        int64_t base = 0;
        for (const auto& [w, y] : outs) {
            const int64_t lo = std::max(b0, base), hi = std::min(b1, base + w->rows);
            if (lo < hi) qmatmul_rows(*w, in, y, w->rows, lo - base, hi - base);
            base += w->rows;
        }
    });
    // Taken on the calling thread, so products is elapsed time for the whole job, not a sum over
    // threads.
    if (timing_on_) {
        timing_.input_rounding += t1 - t0;
        timing_.products += now_seconds() - t1;
    }
}

std::vector<float> Model::forward(const std::vector<int>& tokens, KVCache& cache, bool want_logits) {
    // All tokens are checked before the cache is touched, so a bad one leaves the cache as it was.
    if (tokens.empty()) throw std::invalid_argument("пустой список токенов");
    for (int t : tokens)
        if (t < 0 || t >= cfg_.vocab_size) throw std::out_of_range("токен " + std::to_string(t) + " вне словаря модели");
    // A long prompt is read in slices, so the activations stay a few megabytes however long the
    // document is; only the cache grows with it.
    cache.reserve(cache.length_ + static_cast<int64_t>(tokens.size()));
    std::vector<float> logits;
    const double t0 = timing_on_ ? now_seconds() : 0;
    // Slices must run in order, since each attends to the earlier ones through the cache. 600
    // tokens go as 256, 256 and 88, and only the last slice is asked for logits.
    for (size_t at = 0; at < tokens.size(); at += PROMPT_SLICE) {
        const size_t end = std::min(tokens.size(), at + PROMPT_SLICE);
        logits = forward_slice(tokens.data() + at, static_cast<int>(end - at), cache, want_logits && end == tokens.size());
    }
    if (timing_on_) timing_.total += now_seconds() - t0;
    return logits;
}

// Takes M tokens through all layers together. x holds one row per token, and each layer adds its
// attention result and then its feed-forward result to it.
std::vector<float> Model::forward_slice(const int* tokens, int M, KVCache& cache, bool want_logits) {
    const Config& c = cfg_;
    const int64_t H = c.hidden_size, I = c.intermediate_size, hd = c.head_dim;
    const int64_t nh = c.num_attention_heads, nkv = c.num_key_value_heads, group = nh / nkv;
    const int64_t pos0 = cache.length_;
    // Must come before the cache pointers are taken below, since growing replaces the buffers.
    // After forward's own reserve this returns at once.
    cache.reserve(pos0 + M);

    std::vector<float> x(M * H), h(M * H), tmp(M * H), q(M * nh * hd), k(M * nkv * hd), v(M * nkv * hd),
        att(M * nh * hd), g(M * I), u(M * I);
    for (int t = 0; t < M; ++t) dequantize_row(embed_, tokens[t], x.data() + t * H);
    // Scale for the attention scores, 1 / sqrt(hd): 0.125 for a head of 64.
    const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(hd)));
    // Rotation angles of the slice's positions, shared by every head and layer.
    std::vector<float> rope_cos(static_cast<size_t>(M * hd / 2)), rope_sin(rope_cos.size());
    for (int t = 0; t < M; ++t)
        for (int64_t i = 0; i < hd / 2; ++i) {
            // pos0 + t counts from the start of the cache, not of the slice, so a prompt cut into
            // slices gets the same angles as one read whole.
            const double a = static_cast<double>(pos0 + t) * inv_freq_[i];
            rope_cos[t * hd / 2 + i] = static_cast<float>(std::cos(a));
            rope_sin[t * hd / 2 + i] = static_cast<float>(std::sin(a));
        }

    for (size_t li = 0; li < layers_.size(); ++li) {
        const Layer& L = layers_[li];
        for (int t = 0; t < M; ++t) rms_norm(x.data() + t * H, L.input_norm.data(), h.data() + t * H, H, c.rms_norm_eps);
        // All three projections read the same normed input, so one call prepares it once for them.
        linear({{&L.q, q.data()}, {&L.k, k.data()}, {&L.v, v.data()}}, h.data(), M);

        // Per-head norms, rotary positions, then the new keys and values into the cache.
        uint16_t* kc = cache.k_[li].data();
        uint16_t* vc = cache.v_[li].data();
        std::vector<float> tmp_head(hd);
        // Rotates each pair (p[i], p[i + half]) by the angle of token t; a pair (1, 0) turned by
        // 90 degrees becomes (0, 1). Both values are read before either is written, because each
        // result needs both old ones.
        auto rope = [&](float* p, int t) {
            const int64_t half = hd / 2;
            const float* cst = rope_cos.data() + t * half;
            const float* snt = rope_sin.data() + t * half;
            for (int64_t i = 0; i < half; ++i) {
                const float cs = cst[i], sn = snt[i];
                const float x1 = p[i], x2 = p[i + half];
                p[i] = x1 * cs - x2 * sn;
                p[i + half] = x2 * cs + x1 * sn;
            }
        };
        // Queries and keys are normed first and rotated after; values get neither. The rows of the
        // whole slice must be in the cache before attention starts, since a token also reads the
        // rows of earlier tokens in its slice.
        for (int t = 0; t < M; ++t) {
            for (int64_t hh = 0; hh < nh; ++hh) {
                float* p = q.data() + (t * nh + hh) * hd;
                rms_norm(p, L.q_norm.data(), tmp_head.data(), hd, c.rms_norm_eps);
                std::copy(tmp_head.begin(), tmp_head.end(), p);
                rope(p, t);
            }
            for (int64_t hh = 0; hh < nkv; ++hh) {
                float* p = k.data() + (t * nkv + hh) * hd;
                rms_norm(p, L.k_norm.data(), tmp_head.data(), hd, c.rms_norm_eps);
                std::copy(tmp_head.begin(), tmp_head.end(), p);
                rope(p, t);
            }
            for (int64_t hh = 0; hh < nkv; ++hh) {
                // The row is the head's start plus the absolute position: with a capacity of 656,
                // head 1 at position 10 goes to row 666.
                const int64_t at = (hh * cache.capacity_ + pos0 + t) * hd;
                to_f16(k.data() + (t * nkv + hh) * hd, kc + at, static_cast<int>(hd));
                to_f16(v.data() + (t * nkv + hh) * hd, vc + at, static_cast<int>(hd));
            }
        }

        const double ta = timing_on_ ? now_seconds() : 0;
        // One task per token and key/value head: its query heads share each cached row.
        auto attend_task = [&](int task) {
            // Tasks count through the key/value heads of a token, then go to the next token. With
            // 8 such heads, task 19 is token 2, head 3; with groups of 2 it serves query heads 6
            // and 7.
            const int t = task / static_cast<int>(nkv);
            const int64_t kvh = task % nkv;
            const int64_t n = pos0 + t + 1;  // causal: itself and everything before
            const int64_t h0 = kvh * group;
            const int64_t head = kvh * cache.capacity_ * hd;
            // Each task writes its own stretch of att and only reads the cache, so tasks can run
            // in any order without a lock.
            attend(q.data() + (t * nh + h0) * hd, static_cast<int>(group), kc + head, vc + head, hd, n, static_cast<int>(hd),
                   scale, att.data() + (t * nh + h0) * hd);
        };
        // Only a very short context is less work than handing heads to the other threads (they
        // are still spinning from the product just before: 64 positions took 1.0 ms per token
        // on one thread, 0.7 ms on two).
        if (static_cast<double>(M) * static_cast<double>(nh) * static_cast<double>(pos0 + M) * static_cast<double>(hd) < 32768.0) {
            // With 16 heads of 128, a single token takes this path while it sees fewer than 16
            // positions, since 16 * 16 * 128 = 32768.
            for (int task = 0; task < M * nkv; ++task) attend_task(task);
        } else {
            pool_->parallel_for(static_cast<int>(M * nkv), attend_task);
        }

        if (timing_on_) timing_.attention += now_seconds() - ta;
        linear({{&L.o, tmp.data()}}, att.data(), M);
        // Added to x, not put in its place; the next norm reads the sum.
        for (int64_t i = 0; i < M * H; ++i) x[i] += tmp[i];
        for (int t = 0; t < M; ++t) rms_norm(x.data() + t * H, L.post_norm.data(), h.data() + t * H, H, c.rms_norm_eps);
        linear({{&L.gate, g.data()}, {&L.up, u.data()}}, h.data(), M);
        // The result is left in g, which the down projection reads next.
        silu_mul(g.data(), u.data(), M * I);
        linear({{&L.down, tmp.data()}}, g.data(), M);
        for (int64_t i = 0; i < M * H; ++i) x[i] += tmp[i];
    }
    // Moves only after all layers have written their rows, because they all place them from the
    // same pos0.
    cache.length_ = pos0 + M;
    if (!want_logits) return {};
    // Only the last token's row is normed and multiplied by the head, which saves a
    // vocabulary-sized product for each of the others.
    std::vector<float> last(H), logits(c.vocab_size);
    rms_norm(x.data() + (M - 1) * H, final_norm_.data(), last.data(), H, c.rms_norm_eps);
    linear({{&head_, logits.data()}}, last.data(), 1);
    return logits;
}

}  // namespace nimbrel::runtime
