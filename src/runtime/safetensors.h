// Safetensors files read through a memory map: tensors point into the mapping, so a model's
// weights are paged in on use and never copied whole into memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbrel::runtime {

// Every load failure of the runtime; the message says what is wrong and where.
struct LoadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class DType { F32, F16, BF16, U32, I32, U8, I8, U16, I16, I64, U64, F64, BOOL };

const char* dtype_name(DType t);
size_t dtype_size(DType t);

struct Tensor {
    DType dtype;
    std::vector<int64_t> shape;
    const void* data = nullptr;
    size_t nbytes = 0;

    int64_t numel() const;
};

// A 32/16-bit float tensor's values as floats (norms, LoRA factors); other types are a LoadError
// naming `name`.
std::vector<float> tensor_to_floats(const Tensor& t, const std::string& name);

class MappedFile {
public:
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    const std::byte* data() const { return data_; }
    size_t size() const { return size_; }

private:
    const std::byte* data_ = nullptr;
    size_t size_ = 0;
};

class SafetensorsFile {
public:
    // Throws LoadError for a file that is not safetensors or whose tensors lie outside it.
    explicit SafetensorsFile(const std::filesystem::path& path);
    const std::map<std::string, Tensor>& tensors() const { return tensors_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    MappedFile map_;
    std::map<std::string, Tensor> tensors_;
};

}  // namespace nimbrel::runtime
