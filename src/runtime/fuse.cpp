/*
 * Merges a LoRA adapter into a quantized base model and writes the result as one safetensors file.
 * fuse_lora first checks every adapter layer against the base, then writes a header computed from
 * the base tensors alone, since fusing changes no name, type, shape or size. The data follows in
 * header order: untouched tensors are copied, while a fused layer's weight is expanded to floats,
 * corrected and passed row by row to quantize_row. That step also yields the layer's new scales
 * and biases, which wait in its Target until their own turn, so a weight has to be written before
 * them.
 */
#include "runtime/fuse.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "runtime/kernels.h"
#include "runtime/model.h"
#include "runtime/thread_pool.h"

namespace nimbrel::runtime {

namespace fs = std::filesystem;

namespace {

// Keeps the top 16 bits of the float. A tie goes to the even neighbour: 0x3F808000 gives 0x3F80,
// while 0x3F818000 gives 0x3F82. For a NaN, bit 0x40 is set because its payload may lie wholly in
// the dropped half, and what remained would then read as infinity.
uint16_t to_bf16(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    if ((u & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((u >> 16) | 0x40);  // NaN stays NaN
    return static_cast<uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);  // round to nearest even
}

std::string shape_str(const std::vector<int64_t>& s) {
    std::string out = "[";
    for (size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
    return out + "]";
}

// Returns the multiplier for the low-rank product. A missing fine_tune_type is accepted as LoRA,
// but another type or DoRA is refused, because the plain sum computed below would not reproduce
// such an adapter.
double lora_scale(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw LoadError("нет файла " + file.filename().string());
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(in);
    } catch (const std::exception& e) {
        throw LoadError(file.filename().string() + " не читается: " + e.what());
    }
    if (!j.is_object()) throw LoadError(file.filename().string() + " не объект");
    if (j.contains("fine_tune_type") && j["fine_tune_type"] != "lora")
        throw LoadError("тип дообучения " + j["fine_tune_type"].dump() + " не поддерживается (нужен lora)");
    if (j.value("use_dora", false)) throw LoadError("адаптеры DoRA не поддерживаются");
    const auto it = j.find("lora_parameters");
    if (it == j.end() || !it->is_object() || !it->contains("scale") || !(*it)["scale"].is_number())
        throw LoadError(file.filename().string() + ": нет числа lora_parameters.scale");
    const double scale = (*it)["scale"].get<double>();
    if (!std::isfinite(scale)) throw LoadError(file.filename().string() + ": lora_parameters.scale не конечно");
    return scale;
}

// A quantized layer of the base with its low-rank pair.
struct Target {
    std::string prefix;
    const Tensor* w = nullptr;
    const Tensor* s = nullptr;
    const Tensor* b = nullptr;
    const Tensor* a_t = nullptr;  // lora_a [in, rank]
    const Tensor* b_t = nullptr;  // lora_b [rank, out]
    int64_t rows = 0, cols = 0, rank = 0;
    // Fused codes, written in the first pass; scales and biases kept for the second.
    std::vector<uint16_t> scales, biases;
};

// Checks the stream after each write, but data may still sit in its buffer, so a success here is
// final only once the file has been closed.
void write_all(std::ofstream& out, const void* p, size_t n, const fs::path& file) {
    out.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
    if (!out) throw std::runtime_error("не удаётся записать " + file.string() + ": " + std::strerror(errno));
}

}  // namespace

// Quantizes one row in groups that each get their own scale and bias. cols must be a multiple of
// group, and cols * bits a multiple of 32, so that the row fills whole words. With 4 bits, a group
// spanning -1.0 to 0.5 gets bias -1.0 and scale 0.1, so 0.5 becomes code 15; one spanning -0.5 to
// 1.0 gets bias 1.0 and scale -0.1, so -0.5 becomes code 15.
void quantize_row(const float* w, int64_t cols, int group, int bits, bool bf16, uint32_t* codes, uint16_t* scales,
                  uint16_t* biases) {
    const int n_bins = (1 << bits) - 1;
    auto store = [bf16](float v) { return bf16 ? to_bf16(v) : f32_to_f16(v); };
    auto load = [bf16](uint16_t h) { return bf16 ? bf16_to_f32(h) : f16_to_f32(h); };
    // Codes are OR-ed into place below, so leftover bits would corrupt them.
    std::fill(codes, codes + cols * bits / 32, 0u);
    for (int64_t g = 0; g < cols / group; ++g) {
        const float* v = w + g * group;
        float mx = v[0], mn = v[0];
        for (int i = 1; i < group; ++i) {
            mx = std::max(mx, v[i]);
            mn = std::min(mn, v[i]);
        }
        // Codes count from the larger-magnitude end, so the scale carries its sign; the range
        // is covered exactly, never clipped (an error of at most half a step per value).
        const bool low_end = std::fabs(mn) > std::fabs(mx);
        // The floor keeps a group of equal values from dividing by zero: all its codes become 0
        // and the bias alone carries the value.
        float scale = std::max((mx - mn) / static_cast<float>(n_bins), 1e-7f);
        if (!low_end) scale = -scale;
        scales[g] = store(scale);
        biases[g] = store(low_end ? mn : mx);
        // Codes are chosen against the scale and bias as they read back from 16 bits, since those
        // are what dequantizing will use; the unrounded ones would add a second error.
        const float s = load(scales[g]), b = load(biases[g]);
        for (int i = 0; i < group; ++i) {
            const float q = s != 0.0f ? std::nearbyint((v[i] - b) / s) : 0.0f;
            // A code outside 0..n_bins would spill into its neighbours' bits, and a negative float
            // must not be cast to an unsigned type.
            const uint32_t code = static_cast<uint32_t>(std::clamp(q, 0.0f, static_cast<float>(n_bins)));
            // Codes are packed from the lowest bit up and may straddle two words. With 6 bits,
            // value 5 starts at bit 30: its low 2 bits end word 0 and its high 4 bits begin word
            // 1.
            const int64_t bit = (g * group + i) * bits;
            const int64_t word = bit >> 5;
            const int shift = static_cast<int>(bit & 31);
            codes[word] |= code << shift;
            if (shift + bits > 32) codes[word + 1] |= code >> (32 - shift);
        }
    }
}

FuseResult fuse_lora(const fs::path& base_dir, const fs::path& adapters_dir, const fs::path& out_dir) {
    const Config cfg = Config::load(base_dir / "config.json");
    const double scale = lora_scale(adapters_dir / "adapter_config.json");
    const SafetensorsFile adapters(adapters_dir / "adapters.safetensors");

    // These objects stay alive until the function returns, because the maps below hold pointers to
    // their tensors and the data is read during the final write loop.
    std::vector<std::unique_ptr<SafetensorsFile>> files;
    for (const auto& e : fs::directory_iterator(base_dir)) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file() && name.rfind("model", 0) == 0 && e.path().extension() == ".safetensors")
            files.push_back(std::make_unique<SafetensorsFile>(e.path()));
    }
    if (files.empty()) throw LoadError("в папке базовой модели нет файлов model*.safetensors");
    std::map<std::string, const Tensor*> all;
    for (const auto& f : files)
        for (const auto& [name, t] : f->tensors())
            if (!all.emplace(name, &t).second) throw LoadError("тензор " + name + " встречается дважды");

    // Pair up the adapters' tensors by layer.
    std::map<std::string, Target> targets;
    // Both halves of a pair meet under the name without its 7-character suffix. An unknown tensor
    // is an error rather than skipped, so no trained part is dropped silently.
    for (const auto& [name, t] : adapters.tensors()) {
        const bool is_a = name.size() > 7 && name.compare(name.size() - 7, 7, ".lora_a") == 0;
        const bool is_b = name.size() > 7 && name.compare(name.size() - 7, 7, ".lora_b") == 0;
        if (!is_a && !is_b) throw LoadError("в файле дообучения неизвестный тензор " + name);
        Target& tg = targets[name.substr(0, name.size() - 7)];
        (is_a ? tg.a_t : tg.b_t) = &t;
    }
    // Other names have already thrown, so this means the adapter file holds no tensors at all.
    if (targets.empty()) throw NothingToFuse("в файле дообучения нет пар lora_a/lora_b");
    // The pointers into targets stay valid because std::map does not move its elements and none is
    // added from here on.
    std::map<std::string, Target*> by_tensor;  // base tensor name -> its fused layer
    for (auto& [prefix, tg] : targets) {
        tg.prefix = prefix;
        if (!tg.a_t || !tg.b_t) throw LoadError("слой " + prefix + ": в файле дообучения нет пары lora_a/lora_b");
        auto find = [&](const char* suffix) {
            auto it = all.find(prefix + suffix);
            if (it == all.end()) throw LoadError("слой " + prefix + " из файла дообучения не найден в модели");
            return it->second;
        };
        tg.w = find(".weight");
        tg.s = find(".scales");
        tg.b = find(".biases");
        if (tg.w->dtype != DType::U32 || tg.w->shape.size() != 2)
            throw LoadError("слой " + prefix + ": не квантованный слой модели");
        tg.rows = tg.w->shape[0];
        // Each 32-bit word holds 32 / bits values: at 4 bits, 128 words make 1024 columns. With
        // groups of 64 that calls for 16 scales and 16 biases per row.
        tg.cols = tg.w->shape[1] * 32 / cfg.bits;
        const std::vector<int64_t> ss{tg.rows, tg.cols / cfg.group_size};
        // Scales and biases must share one type, because a single ScaleType describes both when
        // the row is read and when it is stored again.
        if ((tg.s->dtype != DType::BF16 && tg.s->dtype != DType::F16) || tg.s->shape != ss || tg.b->dtype != tg.s->dtype ||
            tg.b->shape != ss)
            throw LoadError("слой " + prefix + ": масштабы и смещения не сходятся с весами");
        if (tg.a_t->shape.size() != 2 || tg.b_t->shape.size() != 2)
            throw LoadError("слой " + prefix + ": lora_a и lora_b должны быть матрицами");
        tg.rank = tg.a_t->shape[1];
        // The product has to match the layer transposed: for 512 rows, 1024 columns and rank 8,
        // lora_a is [1024, 8] and lora_b is [8, 512].
        if (tg.a_t->shape[0] != tg.cols || tg.b_t->shape != std::vector<int64_t>{tg.rank, tg.rows})
            throw LoadError("слой " + prefix + ": формы lora_a " + shape_str(tg.a_t->shape) + " и lora_b " +
                            shape_str(tg.b_t->shape) + " не подходят к слою [" + std::to_string(tg.rows) + ", " +
                            std::to_string(tg.cols) + "]");
        by_tensor[prefix + ".weight"] = &tg;
        by_tensor[prefix + ".scales"] = &tg;
        by_tensor[prefix + ".biases"] = &tg;
    }

    // Larger element types first keep every tensor aligned to its element size with no gaps.
    std::vector<std::pair<std::string, const Tensor*>> order(all.begin(), all.end());
    // The order also puts each layer's U32 weight ahead of its 16-bit scales and biases, which do
    // not exist until the weight has been fused. Changing the sort key could write them out empty.
    std::stable_sort(order.begin(), order.end(), [](const auto& x, const auto& y) {
        return dtype_size(x.second->dtype) > dtype_size(y.second->dtype);
    });
    nlohmann::ordered_json header;
    header["__metadata__"] = {{"format", "mlx"}};
    size_t offset = 0;
    for (const auto& [name, t] : order) {
        // Offsets count from the end of the header, so they do not depend on its length.
        header[name] = {{"dtype", dtype_name(t->dtype)}, {"shape", t->shape}, {"data_offsets", {offset, offset + t->nbytes}}};
        offset += t->nbytes;
    }
    std::string head = header.dump();
    // Trailing spaces are valid JSON padding. They round the header up to a multiple of 8, so with
    // the 8-byte length in front the data starts aligned: 1003 bytes get 5 spaces, 1008 get none.
    head.append((8 - head.size() % 8) % 8, ' ');

    fs::create_directories(out_dir);
    const fs::path file = out_dir / "model.safetensors";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("не удаётся создать " + file.string() + ": " + std::strerror(errno));
    const uint64_t head_len = head.size();
    write_all(out, &head_len, 8, file);
    write_all(out, head.data(), head.size(), file);

    ThreadPool pool;
    for (const auto& [name, t] : order) {
        auto it = by_tensor.find(name);
        if (it == by_tensor.end()) {
            write_all(out, t->data, t->nbytes, file);
            continue;
        }
        Target& tg = *it->second;
        if (name == tg.prefix + ".weight") {
            // W + scale * (lora_a @ lora_b)^T, row by row, quantized again.
            const std::vector<float> a = tensor_to_floats(*tg.a_t, tg.prefix + ".lora_a");
            const std::vector<float> bm = tensor_to_floats(*tg.b_t, tg.prefix + ".lora_b");
            // Transposing lora_b places the rank factors of one output row side by side for the
            // inner loop, and the scale is applied once here instead of in every product. With
            // rank 2 and 3 rows, element k=1, n=1 moves from bm[4] to bt[3].
            std::vector<float> bt(static_cast<size_t>(tg.rows * tg.rank));  // [out, rank], pre-scaled
            for (int64_t k = 0; k < tg.rank; ++k)
                for (int64_t n = 0; n < tg.rows; ++n) bt[n * tg.rank + k] = static_cast<float>(scale) * bm[k * tg.rows + n];
            QMatrix src;
            src.rows = tg.rows;
            src.cols = tg.cols;
            src.group = cfg.group_size;
            src.bits = cfg.bits;
            src.w = static_cast<const uint32_t*>(tg.w->data);
            src.scales = static_cast<const uint16_t*>(tg.s->data);
            src.biases = static_cast<const uint16_t*>(tg.b->data);
            // The new scales keep the base's type, as the header already declares it.
            src.st = tg.s->dtype == DType::BF16 ? ScaleType::BF16 : ScaleType::F16;
            const bool store_bf16 = src.st == ScaleType::BF16;
            const int64_t wpr = src.words_per_row(), gpr = src.groups_per_row();
            std::vector<uint32_t> codes(static_cast<size_t>(tg.rows * wpr));
            tg.scales.resize(static_cast<size_t>(tg.rows * gpr));
            tg.biases.resize(static_cast<size_t>(tg.rows * gpr));
            const int64_t per = 16;
            // Blocks of 16 rows run in parallel; 40 rows make 3 blocks, the last covering rows 32
            // to 39. Each block has its own row buffer and writes only its own rows' slices of
            // codes, scales and biases, so no lock is needed.
            pool.parallel_for(static_cast<int>((tg.rows + per - 1) / per), [&](int blk) {
                std::vector<float> row(static_cast<size_t>(tg.cols));
                for (int64_t n = blk * per; n < std::min(tg.rows, (blk + 1) * per); ++n) {
                    dequantize_row(src, n, row.data());
                    const float* bn = bt.data() + n * tg.rank;
                    for (int64_t c = 0; c < tg.cols; ++c) {
                        const float* ac = a.data() + c * tg.rank;
                        float d = 0.0f;
                        // Row n, column c of the correction: the dot product of lora_a's row c
                        // with the scaled column n of lora_b.
                        for (int64_t k = 0; k < tg.rank; ++k) d += ac[k] * bn[k];
                        row[c] += d;
                    }
                    quantize_row(row.data(), tg.cols, cfg.group_size, cfg.bits, store_bf16, codes.data() + n * wpr,
                                 tg.scales.data() + n * gpr, tg.biases.data() + n * gpr);
                }
            });
            write_all(out, codes.data(), codes.size() * 4, file);
        } else if (name == tg.prefix + ".scales") {
            write_all(out, tg.scales.data(), tg.scales.size() * 2, file);
            // Swapping with an empty vector releases the memory, which clear() would not. Scales
            // and biases of all fused layers are held until the weights are written, so they are
            // let go one by one.
            std::vector<uint16_t>().swap(tg.scales);
        } else {
            write_all(out, tg.biases.data(), tg.biases.size() * 2, file);
            std::vector<uint16_t>().swap(tg.biases);
        }
    }
    // Closing flushes the buffer, so a full disk may show only now; without this check a truncated
    // model would pass as a success.
    out.close();
    if (!out) throw std::runtime_error("не удаётся записать " + file.string() + ": " + std::strerror(errno));

    // Configuration, tokenizer and the base's own extras, copied as they are.
    const std::set<std::string> copy_names = {"config.json",        "tokenizer.json",          "tokenizer_config.json",
                                              "special_tokens_map.json", "vocab.json",          "merges.txt",
                                              "added_tokens.json",  "generation_config.json", "chat_template.jinja"};
    // The configuration can be copied unchanged because bits, group size and shapes are the same
    // after fusing. Other files stay behind, including an index of several model files, which
    // would not describe the single file written here.
    for (const auto& e : fs::directory_iterator(base_dir)) {
        const std::string name = e.path().filename().string();
        if (!e.is_regular_file()) continue;
        if (copy_names.count(name) || e.path().extension() == ".py")
            fs::copy_file(e.path(), out_dir / name, fs::copy_options::overwrite_existing);
    }
    FuseResult r;
    // Counts layers, not tensors: a layer's weight, scales and biases together make one.
    r.fused_layers = static_cast<int>(targets.size());
    return r;
}

}  // namespace nimbrel::runtime
