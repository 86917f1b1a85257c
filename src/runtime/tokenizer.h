// Byte-level BPE tokenizer read from a model's tokenizer.json (Qwen2/Qwen3 family): added
// tokens matched anywhere first, then the normalizer (NFC), the split pattern, the byte-level
// alphabet and the merges. Also the Qwen3 chat rendering with thinking switched off.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nimbrel::runtime {

class Tokenizer {
public:
    // Reads tokenizer.json (and tokenizer_config.json when present). Throws LoadError.
    static std::unique_ptr<Tokenizer> load(const std::filesystem::path& dir);
    ~Tokenizer();

    std::vector<int> encode(std::string_view utf8) const;
    // Bytes of the tokens; invalid UTF-8 where tokens split a character is replaced by U+FFFD.
    std::string decode(const std::vector<int>& ids) const;
    // The raw bytes of one token ("" for an unknown id).
    const std::string& token_bytes(int id) const;
    // Id of a token by its text (vocabulary or added token), -1 when absent.
    int token_id(std::string_view content) const;
    // Ids that end a generation: <|im_end|>, <|endoftext|> and the configured end token.
    const std::vector<int>& stop_ids() const { return stop_ids_; }
    size_t vocab_size() const { return id_to_bytes_.size(); }

    // Decodes a stream of ids into text that only ever ends on a whole UTF-8 character.
    class Stream {
    public:
        explicit Stream(const Tokenizer& t) : t_(t) {}
        std::string add(int id);  // the text that became complete with this token
        std::string finish();     // what is left (incomplete bytes become U+FFFD)

    private:
        const Tokenizer& t_;
        std::string pending_;
    };

private:
    Tokenizer();
    void bpe(std::string_view piece_bytes, std::vector<int>& out) const;
    void encode_plain(std::string_view utf8, std::vector<int>& out) const;

    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<std::string> id_to_bytes_;
    std::vector<int> stop_ids_;
};

// The Qwen3 chat template for one system and one user message, with the assistant's
// opening and an empty thinking block (thinking switched off).
std::string render_chat(std::string_view system, std::string_view user);

}  // namespace nimbrel::runtime
