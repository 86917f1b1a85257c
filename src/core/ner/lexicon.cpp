/*
 * Looks up the dictionary flags of a word in a read-only hash table mapped from a file. The file
 * holds a 16-byte header, then a power-of-two number of 8-byte slots, each with a 48-bit
 * fingerprint above 16 flag bits. The constructor checks header and size before it sets a member;
 * flags() then hashes the word and probes the slots. Each mapping has one owner, and a move leaves
 * the source empty.
 */
#include "nimbrel_build_paths.h"
#include "core/ner/lexicon.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace nimbrel::ner {

namespace {

constexpr char MAGIC[8] = {'N', 'M', 'B', 'R', 'L', 'E', 'X', '1'};
constexpr uint64_t FNV_OFFSET = 0xCBF29CE484222325ULL;
constexpr uint64_t FNV_PRIME = 0x100000001B3ULL;

}  // namespace

uint64_t Lexicon::fingerprint(std::u32string_view lower) {
    uint64_t h = FNV_OFFSET;
    for (char32_t c : lower) {
        // Both spellings hash alike, so the table has to be built with the same folding.
        if (c == U'ё') c = U'е';
        h = (h ^ static_cast<uint64_t>(c)) * FNV_PRIME;
    }
    const uint64_t fp = h >> 16;
    // Zero becomes 1 because flags() takes an all-zero slot as empty.
    return fp ? fp : 1;
}

Lexicon::Lexicon(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // "Not found" only when it is missing: a full descriptor table or a permission needs another fix.
        const int err = errno;
        if (err == ENOENT) throw std::runtime_error("NER lexicon not found: " + path + " (run scripts/build-ner-data.sh)");
        throw std::runtime_error("NER lexicon cannot be opened: " + path + ": " + std::strerror(err));
    }
    struct stat st {};
    // The 16 header bytes are read below, so a shorter file is refused before mapping.
    if (::fstat(fd, &st) != 0 || st.st_size < 16) {
        ::close(fd);
        throw std::runtime_error("NER lexicon damaged: " + path);
    }
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) throw std::runtime_error("NER lexicon cannot be mapped: " + path);
    const auto* bytes = static_cast<const unsigned char*>(map);
    uint32_t head[2];
    std::memcpy(head, bytes + 8, sizeof head);
    // The first header number is the base-two logarithm of the slot count; outside 4 to 30 size
    // becomes 0 and the file is refused. A value of 4 means 16 slots and a file of exactly 16 + 16
    // * 8 = 144 bytes.
    const size_t size = (head[0] >= 4 && head[0] <= 30) ? (size_t{1} << head[0]) : 0;
    if (std::memcmp(bytes, MAGIC, 8) != 0 || size == 0 ||
        static_cast<size_t>(st.st_size) != 16 + size * sizeof(uint64_t)) {
        ::munmap(map, static_cast<size_t>(st.st_size));
        // A constructor that throws runs no destructor, so the map had to be released by hand
        // before this.
        throw std::runtime_error("NER lexicon damaged: " + path);
    }
    ::madvise(map, static_cast<size_t>(st.st_size), MADV_WILLNEED);
    map_ = map;
    map_size_ = static_cast<size_t>(st.st_size);
    table_ = reinterpret_cast<const uint64_t*>(bytes + 16);
    mask_ = size - 1;
    words_ = head[1];
}

Lexicon::~Lexicon() {
    if (map_) ::munmap(map_, map_size_);
}

// The source ends with a null map and table, so its destructor unmaps nothing and its flags()
// gives 0.
Lexicon::Lexicon(Lexicon&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      map_size_(std::exchange(other.map_size_, 0)),
      table_(std::exchange(other.table_, nullptr)),
      mask_(std::exchange(other.mask_, 0)),
      words_(std::exchange(other.words_, 0)) {}

Lexicon& Lexicon::operator=(Lexicon&& other) noexcept {
    // Without this test a self-move would unmap the table it is about to keep.
    if (this != &other) {
        if (map_) ::munmap(map_, map_size_);
        map_ = std::exchange(other.map_, nullptr);
        map_size_ = std::exchange(other.map_size_, 0);
        table_ = std::exchange(other.table_, nullptr);
        mask_ = std::exchange(other.mask_, 0);
        words_ = std::exchange(other.words_, 0);
    }
    return *this;
}

uint16_t Lexicon::flags(std::u32string_view lower) const {
    if (!table_ || lower.empty()) return 0;
    const uint64_t fp = fingerprint(lower);
    // Linear probing from the low bits of the fingerprint, wrapping at the end: with 16 slots,
    // slot 15 is followed by slot 0. A zero slot ends the search for an unknown word, so the table
    // needs at least one.
    for (uint64_t i = fp & mask_;; i = (i + 1) & mask_) {
        const uint64_t slot = table_[i];
        if (slot == 0) return 0;
        if ((slot >> 16) == fp) return static_cast<uint16_t>(slot & 0xFFFF);
    }
}

std::string default_lexicon_path() {
    // This path is returned without a check, so a wrong one shows up as an error in the
    // constructor; the data directory counts only if the file exists there.
    if (const char* p = std::getenv("NIMBREL_NER_LEXICON"); p && *p) return p;
    if (const char* d = std::getenv("NIMBREL_DATA_DIR"); d && *d) {
        std::filesystem::path cand = std::filesystem::path(d) / "ner" / "lexicon.bin";
        std::error_code ec;
        if (std::filesystem::exists(cand, ec)) return cand.string();
    }
    return (std::filesystem::path(NIMBREL_SOURCE_DIR) / "data" / "ner" / "lexicon.bin").string();
}

}  // namespace nimbrel::ner
