#include "core/ner/lexicon.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace nimbrel::ner {

namespace {

constexpr char MAGIC[8] = {'N', 'M', 'B', 'R', 'L', 'E', 'X', '1'};
constexpr uint64_t FNV_OFFSET = 0xCBF29CE484222325ULL;
constexpr uint64_t FNV_PRIME = 0x100000001B3ULL;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

uint64_t Lexicon::fingerprint(std::u32string_view lower) {
    uint64_t h = FNV_OFFSET;
    for (char32_t c : lower) {
        if (c == U'ё') c = U'е';
        h = (h ^ static_cast<uint64_t>(c)) * FNV_PRIME;
    }
    const uint64_t fp = h >> 16;
    return fp ? fp : 1;
}

Lexicon::Lexicon(const std::string& path) {
    std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) throw std::runtime_error("NER lexicon not found: " + path + " (run scripts/build-ner-data.sh)");
    char magic[8];
    uint32_t head[2];
    if (std::fread(magic, 1, 8, f.get()) != 8 || std::memcmp(magic, MAGIC, 8) != 0 ||
        std::fread(head, sizeof(uint32_t), 2, f.get()) != 2 || head[0] < 4 || head[0] > 30)
        throw std::runtime_error("NER lexicon damaged: " + path);
    const size_t size = size_t{1} << head[0];
    table_.resize(size);
    if (std::fread(table_.data(), sizeof(uint64_t), size, f.get()) != size)
        throw std::runtime_error("NER lexicon truncated: " + path);
    mask_ = size - 1;
    words_ = head[1];
}

uint16_t Lexicon::flags(std::u32string_view lower) const {
    if (table_.empty() || lower.empty()) return 0;
    const uint64_t fp = fingerprint(lower);
    for (uint64_t i = fp & mask_;; i = (i + 1) & mask_) {
        const uint64_t slot = table_[i];
        if (slot == 0) return 0;
        if ((slot >> 16) == fp) return static_cast<uint16_t>(slot & 0xFFFF);
    }
}

std::string default_lexicon_path() {
    if (const char* p = std::getenv("NIMBREL_NER_LEXICON"); p && *p) return p;
    if (const char* d = std::getenv("NIMBREL_DATA_DIR"); d && *d) {
        std::filesystem::path cand = std::filesystem::path(d) / "ner" / "lexicon.bin";
        std::error_code ec;
        if (std::filesystem::exists(cand, ec)) return cand.string();
    }
    return (std::filesystem::path(NIMBREL_SOURCE_DIR) / "data" / "ner" / "lexicon.bin").string();
}

}  // namespace nimbrel::ner
