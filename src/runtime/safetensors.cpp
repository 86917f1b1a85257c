/*
 * Maps a safetensors file read-only and turns its JSON header into a table of tensors that point
 * into the mapping. MappedFile owns the mapping, and SafetensorsFile holds one and tests each
 * header entry before it stores a pointer. Those pointers are valid only while their
 * SafetensorsFile lives; tensor_to_floats makes a copy that doesn't depend on it. Errors in the
 * file or its header are thrown as LoadError.
 */
#include "runtime/safetensors.h"

#include "runtime/kernels.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace nimbrel::runtime {

namespace {

struct DTypeInfo {
    const char* name;
    DType type;
    size_t size;
};

// Serves the lookups both by name and by type. A DType without a row here would be named "?", have
// size 0 and be refused in headers.
constexpr DTypeInfo DTYPES[] = {
    {"F32", DType::F32, 4}, {"F16", DType::F16, 2}, {"BF16", DType::BF16, 2}, {"U32", DType::U32, 4},
    {"I32", DType::I32, 4}, {"U8", DType::U8, 1},   {"I8", DType::I8, 1},     {"U16", DType::U16, 2},
    {"I16", DType::I16, 2}, {"I64", DType::I64, 8}, {"U64", DType::U64, 8},   {"F64", DType::F64, 8},
    {"BOOL", DType::BOOL, 1},
};

}  // namespace

const char* dtype_name(DType t) {
    for (const auto& d : DTYPES)
        if (d.type == t) return d.name;
    return "?";
}

size_t dtype_size(DType t) {
    for (const auto& d : DTYPES)
        if (d.type == t) return d.size;
    return 0;
}

// An empty shape is a scalar and gives 1; a zero dimension gives 0.
int64_t Tensor::numel() const {
    int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

// The destructor doesn't run when a constructor throws, so each failure path has to close fd
// itself.
MappedFile::MappedFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw LoadError("не удаётся открыть " + path.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close can overwrite errno.
        const int err = errno;
        ::close(fd);
        throw LoadError("не удаётся прочитать " + path.string() + ": " + std::strerror(err));
    }
    size_ = static_cast<size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file keeps a null data_ and size 0.
    if (size_ > 0) {
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            const int err = errno;
            ::close(fd);
            throw LoadError("не удаётся отобразить " + path.string() + " в память: " + std::strerror(err));
        }
        data_ = static_cast<const std::byte*>(p);
    }
    ::close(fd);  // the mapping keeps the file open
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
}

// The file is an 8-byte header length, the JSON header, then the tensor data. map_ is opened in
// the initializer list, so a file that can't be mapped throws before the body runs.
SafetensorsFile::SafetensorsFile(const std::filesystem::path& path) : path_(path), map_(path) {
    const std::string where = path.filename().string();
    if (map_.size() < 8) throw LoadError(where + ": файл слишком короткий для safetensors");
    uint64_t header_len = 0;
    std::memcpy(&header_len, map_.data(), 8);  // little-endian, as is every machine this runs on
    // Compared with size() - 8, which can't wrap after the check above; header_len + 8 could. The
    // second limit, 100 MiB, bounds what the JSON parser is given.
    if (header_len > map_.size() - 8 || header_len > (100u << 20))
        throw LoadError(where + ": неверная длина заголовка safetensors");
    nlohmann::json header;
    try {
        header = nlohmann::json::parse(reinterpret_cast<const char*>(map_.data()) + 8,
                                       reinterpret_cast<const char*>(map_.data()) + 8 + header_len);
    } catch (const std::exception& e) {
        throw LoadError(where + ": заголовок safetensors не читается: " + e.what());
    }
    if (!header.is_object()) throw LoadError(where + ": заголовок safetensors не объект");
    // Offsets in the header count from here, not from the start of the file: a header of 1000
    // bytes puts offset 0 at byte 1008.
    const size_t data_start = 8 + header_len;
    const size_t data_size = map_.size() - data_start;
    for (const auto& [name, info] : header.items()) {
        // This entry is free-form text about the file, not a tensor.
        if (name == "__metadata__") continue;
        try {
            const std::string dt = info.at("dtype").get<std::string>();
            const DTypeInfo* found = nullptr;
            for (const auto& d : DTYPES)
                if (dt == d.name) found = &d;
            if (!found) throw LoadError("тензор " + name + ": неизвестный тип " + dt);
            Tensor t;
            t.dtype = found->type;
            // Starts at 1 so that an empty shape counts as one element; [2, 3] gives 6.
            size_t count = 1;
            for (const auto& d : info.at("shape")) {
                const int64_t v = d.get<int64_t>();
                if (v < 0) throw LoadError("тензор " + name + ": отрицательный размер");
                t.shape.push_back(v);
                count *= static_cast<size_t>(v);
            }
            const auto& off = info.at("data_offsets");
            const uint64_t begin = off.at(0).get<uint64_t>(), end = off.at(1).get<uint64_t>();
            // Testing the order first keeps end - begin from wrapping below, and with begin <= end
            // the limit on end covers begin too.
            if (begin > end || end > data_size)
                throw LoadError("тензор " + name + ": данные за пределами файла");
            if (end - begin != count * found->size)
                throw LoadError("тензор " + name + ": размер данных не совпадает с формой");
            // The mapping starts on a page boundary, so the offset in the file alone decides
            // whether the address suits the element type.
            if ((data_start + begin) % found->size != 0)
                throw LoadError("тензор " + name + ": данные не выровнены");
            t.data = map_.data() + data_start + begin;
            t.nbytes = end - begin;
            tensors_.emplace(name, std::move(t));
        } catch (const nlohmann::json::exception& e) {
            throw LoadError(where + ": описание тензора " + name + " не читается: " + e.what());
        } catch (const LoadError& e) {
            // Thrown again to put the file name in front, as the inner messages name only the
            // tensor.
            throw LoadError(where + ": " + e.what());
        }
    }
}

// Converts one element at a time into a new vector, which stays valid after the file is unmapped.
std::vector<float> tensor_to_floats(const Tensor& t, const std::string& name) {
    const int64_t n = t.numel();
    std::vector<float> out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        switch (t.dtype) {
            case DType::F32: out[i] = static_cast<const float*>(t.data)[i]; break;
            case DType::BF16: out[i] = bf16_to_f32(static_cast<const uint16_t*>(t.data)[i]); break;
            case DType::F16: out[i] = f16_to_f32(static_cast<const uint16_t*>(t.data)[i]); break;
            default: throw LoadError("тензор " + name + ": тип " + dtype_name(t.dtype) + " не поддерживается");
        }
    }
    return out;
}

}  // namespace nimbrel::runtime
