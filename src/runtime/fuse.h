// LoRA adapters fused into an MLX-quantized model: each adapted linear layer is
// dequantized, the scaled low-rank product added, and the sum quantized again with the
// model's group size and bits, so the fused folder is as small as the base and loads like it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "runtime/safetensors.h"

namespace nimbrel::runtime {

// The adapters hold no low-rank pair for any layer of the model.
struct NothingToFuse : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// MLX affine quantization of one row of `cols` values in groups of `group`: the group's
// larger-magnitude end is the bias and its sign decides the scale's (codes count away from it).
// Scales and biases are returned already rounded to the storage type (bf16 or f16 bits), and
// the codes are chosen against those rounded values.
void quantize_row(const float* w, int64_t cols, int group, int bits, bool bf16, uint32_t* codes, uint16_t* scales,
                  uint16_t* biases);

struct FuseResult {
    int fused_layers = 0;
};

// Reads the model folder `base_dir` (config.json with its "quantization" block, model*.safetensors)
// and `adapters_dir` (adapters.safetensors with "<layer>.lora_a" [in, rank] and "<layer>.lora_b"
// [rank, out], adapter_config.json with the scale), and writes `out_dir`: model.safetensors,
// config.json, the tokenizer files and, when the base has them, generation_config.json and
// model code (*.py). out_dir is created. Throws LoadError for unreadable or mismatched input,
// NothingToFuse when no layer has a pair, std::runtime_error when writing fails.
FuseResult fuse_lora(const std::filesystem::path& base_dir, const std::filesystem::path& adapters_dir,
                     const std::filesystem::path& out_dir);

}  // namespace nimbrel::runtime
