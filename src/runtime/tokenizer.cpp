// Turns text into the ids of a byte-level BPE model and back, using tables that a static loader
// builds from tokenizer.json. Encoding first cuts out added tokens, then normalizes and splits the
// text between them, then merges the bytes of each piece. Decoding joins the stored bytes of the
// ids and repairs broken UTF-8 afterwards, because one character may be spread over several
// tokens. The tables are filled during loading and only read after that. The width macro has to
// precede pcre2.h; with 32-bit units, match offsets count code points.
#define PCRE2_CODE_UNIT_WIDTH 32
#include "runtime/tokenizer.h"

#include <pcre2.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "runtime/safetensors.h"
#include "text/utf.h"

namespace nimbrel::runtime {

namespace fs = std::filesystem;

namespace {

// The byte-level alphabet: printable bytes stand for themselves, the rest are moved to
// code points from U+0100 up, so every byte has a visible character.
struct ByteAlphabet {
    char32_t to_char[256];
    std::unordered_map<char32_t, uint8_t> to_byte;
    ByteAlphabet() {
        std::vector<bool> direct(256, false);
        for (int b = '!'; b <= '~'; ++b) direct[b] = true;
        for (int b = 0xA1; b <= 0xAC; ++b) direct[b] = true;
        for (int b = 0xAE; b <= 0xFF; ++b) direct[b] = true;
        // The 68 bytes left over are numbered in byte order: newline (0x0A) becomes U+010A, space
        // (0x20) becomes U+0120 and 0x7F becomes U+0121.
        int n = 0;
        for (int b = 0; b < 256; ++b) {
            to_char[b] = direct[b] ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++);
            to_byte[to_char[b]] = static_cast<uint8_t>(b);
        }
    }
};

// Built on first use and shared from then on; C++ guarantees that concurrent first calls construct
// it once.
const ByteAlphabet& alphabet() {
    static const ByteAlphabet a;
    return a;
}

// Invalid UTF-8 becomes U+FFFD, one per maximal ill-formed subpart (as Rust's lossy
// conversion and browsers' decoders do, so decoded text matches the model's own tools).
std::string sanitize_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    static const char REPLACEMENT[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size() + 8);
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // `need` counts the continuation bytes. `lo` and `hi` narrow only the first of them, which
        // rules out overlong forms (after E0 and F0), surrogates (after ED) and values above
        // U+10FFFF (after F4).
        int need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c == 0xE0) need = 2, lo = 0xA0;
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
        else if (c == 0xED) need = 2, hi = 0x9F;
        else if (c == 0xF0) need = 3, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) need = 3;
        else if (c == 0xF4) need = 3, hi = 0x8F;
        // Stray continuation bytes, C0, C1 and F5 upward cannot start a sequence, so each one is
        // replaced by itself.
        if (need == 0) {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; ++k, ++j) {
            if (j >= n) {
                ok = false;
                break;
            }
            const auto b = static_cast<unsigned char>(s[j]);
            if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) {
                ok = false;
                break;
            }
        }
        if (ok) out.append(s.substr(i, j - i));
        else out += REPLACEMENT;
        // On failure `j` rests on the offending byte, which is then examined as a possible start.
        // E2 82 41 therefore gives one U+FFFD followed by "A".
        i = j;
    }
    return out;
}

// Length of the prefix of s that does not end inside an unfinished UTF-8 sequence.
size_t complete_prefix(std::string_view s) {
    const size_t n = s.size();
    // Three bytes back are enough: an unfinished sequence has at most three bytes, its lead
    // included. For 61 E2 82 the lead E2 is found at back = 2 and needs 3 bytes, so the result is
    // 1.
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(s[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
        size_t need = 1;
        if ((c & 0xE0) == 0xC0) need = 2;
        else if ((c & 0xF0) == 0xE0) need = 3;
        else if ((c & 0xF8) == 0xF0) need = 4;
        return need > back ? n - back : n;
    }
    // Reached for empty input or when only continuation bytes were seen. The end is then a whole
    // four-byte character or bytes that waiting cannot repair, so nothing is held back.
    return n;
}

}  // namespace

// Holds the lookup tables and the PCRE2 objects, so the header needs no PCRE2 types.
struct Tokenizer::Impl {
    std::unordered_map<std::string, int> vocab;  // token text (alphabet form) -> id
    std::unordered_map<std::string, int> by_bytes;
    std::unordered_map<uint64_t, std::pair<int, int>> merges;  // (left, right) -> (rank, merged id)
    // The id of each single byte, the symbols every merge run starts from.
    int byte_id[256];
    std::vector<std::pair<std::string, int>> added;  // longest first
    // Marks bytes that begin some added token, so `encode` can pass over other positions without
    // comparing strings.
    bool added_first_byte[256] = {};
    bool nfc = false;
    pcre2_code* split = nullptr;
    pcre2_match_context* mctx = nullptr;

    // Also runs when `load` throws halfway, since the half-built tokenizer is already owned by a
    // unique_ptr; hence the null checks.
    ~Impl() {
        if (split) pcre2_code_free(split);
        if (mctx) pcre2_match_context_free(mctx);
    }
};

Tokenizer::Tokenizer() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete `Impl`.
Tokenizer::~Tokenizer() = default;

// The order of the steps matters: byte ids and merges look tokens up by text and need the
// vocabulary first, and stop ids are resolved last, against both vocabulary and added tokens.
std::unique_ptr<Tokenizer> Tokenizer::load(const fs::path& dir) {
    const fs::path file = dir / "tokenizer.json";
    std::ifstream in(file, std::ios::binary);
    if (!in) throw LoadError("нет файла tokenizer.json");
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(in);
    } catch (const std::exception& e) {
        throw LoadError(std::string("tokenizer.json не читается: ") + e.what());
    }
    std::unique_ptr<Tokenizer> t(new Tokenizer());
    Impl& im = *t->impl_;
    try {
        const auto& model = j.at("model");
        if (model.value("type", "") != "BPE") throw LoadError("tokenizer.json: поддерживается только модель BPE");
        // Normalizer: none or NFC (what Qwen ships); anything else would silently change ids.
        const auto& norm = j.contains("normalizer") ? j["normalizer"] : nlohmann::json();
        // A missing or null normalizer counts as none, and so does a Sequence with an empty list.
        if (norm.is_object()) {
            const std::string type = norm.value("type", "");
            if (type == "NFC") im.nfc = true;
            else if (!(type == "Sequence" && norm.value("normalizers", nlohmann::json::array()).empty()))
                throw LoadError("tokenizer.json: нормализатор " + type + " не поддерживается");
        }
        // Pre-tokenizer: a Split by pattern followed by the byte-level mapping.
        std::string pattern;
        const auto& pre = j.at("pre_tokenizer");
        std::vector<nlohmann::json> steps;
        if (pre.value("type", "") == "Sequence") steps = pre.at("pretokenizers").get<std::vector<nlohmann::json>>();
        else steps.push_back(pre);
        bool byte_level = false;
        for (const auto& s : steps) {
            const std::string type = s.value("type", "");
            if (type == "Split") {
                if (!s.contains("pattern") || !s["pattern"].contains("Regex"))
                    throw LoadError("tokenizer.json: разбиение без регулярного выражения не поддерживается");
                // Isolated keeps both the matches and the text between them as pieces, which is
                // what `encode_plain` produces.
                if (s.value("behavior", "") != "Isolated" || s.value("invert", false))
                    throw LoadError("tokenizer.json: поддерживается только разбиение Isolated");
                pattern = s["pattern"]["Regex"].get<std::string>();
            } else if (type == "ByteLevel") {
                // Either option would change the pieces, by a second split or an added leading
                // space, and so change the ids.
                if (s.value("use_regex", false) || s.value("add_prefix_space", false))
                    throw LoadError("tokenizer.json: ByteLevel с use_regex/add_prefix_space не поддерживается");
                byte_level = true;
            } else {
                throw LoadError("tokenizer.json: предразбиение " + type + " не поддерживается");
            }
        }
        if (pattern.empty() || !byte_level) throw LoadError("tokenizer.json: нужен Split и ByteLevel");
        const std::u32string p32 = utf8_to_u32(pattern);
        int err = 0;
        PCRE2_SIZE off = 0;
        // The length is in 32-bit units, one per code point. PCRE2_UCP makes classes such as \w
        // and \d follow Unicode properties rather than ASCII.
        im.split = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p32.data()), p32.size(), PCRE2_UTF | PCRE2_UCP, &err, &off,
                                 nullptr);
        if (!im.split) {
            // The message comes in 32-bit units too, so it is converted before it joins the UTF-8
            // text.
            PCRE2_UCHAR buf[256];
            pcre2_get_error_message(err, buf, 256);
            throw LoadError("tokenizer.json: шаблон разбиения не компилируется: " +
                            u32_to_utf8(std::u32string(reinterpret_cast<const char32_t*>(buf))));
        }
        // The result may be ignored: without JIT code, pcre2_match falls back to its interpreter.
        pcre2_jit_compile(im.split, PCRE2_JIT_COMPLETE);
        im.mctx = pcre2_match_context_create(nullptr);
        // The limits bound backtracking, so a costly input ends in an error code, which
        // `encode_plain` turns into an exception.
        pcre2_set_match_limit(im.mctx, 10'000'000);
        pcre2_set_depth_limit(im.mctx, 100'000);

        const ByteAlphabet& ab = alphabet();
        int max_id = -1;
        for (const auto& [tok, id] : model.at("vocab").items()) {
            const int v = id.get<int>();
            if (v < 0) throw LoadError("tokenizer.json: отрицательный id в словаре");
            im.vocab.emplace(tok, v);
            max_id = std::max(max_id, v);
        }
        const auto& added = j.contains("added_tokens") ? j["added_tokens"] : nlohmann::json::array();
        // Added tokens may lie above the vocabulary and must count towards the table size. With
        // vocabulary ids 0 to 9 and an added id 12, the table gets 13 entries, and 10 and 11 stay
        // empty.
        for (const auto& a : added) max_id = std::max(max_id, a.at("id").get<int>());
        t->id_to_bytes_.assign(static_cast<size_t>(max_id + 1), std::string());
        for (const auto& [tok, id] : im.vocab) {
            std::string bytes;
            // Undoes the alphabet, so the table holds raw bytes: a token written as U+0120
            // followed by "a" is stored as 20 61.
            for (char32_t ch : utf8_to_u32(tok)) {
                auto it = ab.to_byte.find(ch);
                if (it == ab.to_byte.end()) throw LoadError("tokenizer.json: токен " + tok + " вне байтового алфавита");
                bytes.push_back(static_cast<char>(it->second));
            }
            t->id_to_bytes_[id] = bytes;
        }
        // `bpe` has no unknown token to fall back on, so a byte without an id must stop the load.
        for (int b = 0; b < 256; ++b) {
            auto it = im.vocab.find(u32_to_utf8(std::u32string(1, ab.to_char[b])));
            if (it == im.vocab.end()) throw LoadError("tokenizer.json: в словаре нет токена байта " + std::to_string(b));
            im.byte_id[b] = it->second;
        }
        int rank = 0;
        for (const auto& mj : model.at("merges")) {
            std::string left, right;
            if (mj.is_array()) {
                left = mj.at(0).get<std::string>();
                right = mj.at(1).get<std::string>();
            } else {
                const std::string s = mj.get<std::string>();
                // Searching from index 1 keeps a leading space from being taken as the separator,
                // so the left side is not empty.
                const size_t sp = s.find(' ', 1);
                if (sp == std::string::npos) throw LoadError("tokenizer.json: слияние без пробела: " + s);
                left = s.substr(0, sp);
                right = s.substr(sp + 1);
            }
            auto l = im.vocab.find(left), r = im.vocab.find(right), m = im.vocab.find(left + right);
            if (l == im.vocab.end() || r == im.vocab.end() || m == im.vocab.end())
                throw LoadError("tokenizer.json: слияние " + left + " " + right + " ссылается на неизвестный токен");
            // The left id fills the high half and the right id the low half, exactly as `bpe`
            // builds its key; both places must change together.
            const uint64_t key = static_cast<uint64_t>(static_cast<uint32_t>(l->second)) << 32 | static_cast<uint32_t>(r->second);
            // Rank is the position in the list, so earlier merges win. `emplace` keeps the first
            // entry of a repeated pair, which has the better rank.
            im.merges.emplace(key, std::make_pair(rank++, m->second));
        }
        for (const auto& a : added) {
            const std::string content = a.at("content").get<std::string>();
            const int id = a.at("id").get<int>();
            // An empty token would match without using up input, and `encode` would never move on.
            if (content.empty()) continue;
            // Added tokens are plain text, not alphabet form, so they are stored as they are and
            // replace the vocabulary bytes under the same id.
            t->id_to_bytes_[id] = content;
            im.added.emplace_back(content, id);
            im.added_first_byte[static_cast<unsigned char>(content[0])] = true;
        }
        // `encode` takes the first match, so this order makes it the longest; the stable sort
        // keeps file order among equal lengths.
        std::stable_sort(im.added.begin(), im.added.end(),
                         [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    } catch (const nlohmann::json::exception& e) {
        throw LoadError(std::string("tokenizer.json не читается: ") + e.what());
    } catch (const Utf8Error& e) {
        throw LoadError(std::string("tokenizer.json: ") + e.what());
    }

    std::vector<std::string> stops = {"<|im_end|>", "<|endoftext|>"};
    std::ifstream cin_(dir / "tokenizer_config.json", std::ios::binary);
    // The config is optional: without it the two default stops remain, but one that exists and
    // cannot be parsed fails the load.
    if (cin_) {
        try {
            const auto cfg = nlohmann::json::parse(cin_);
            if (cfg.contains("eos_token")) {
                const auto& e = cfg["eos_token"];
                if (e.is_string()) stops.push_back(e.get<std::string>());
                else if (e.is_object() && e.contains("content")) stops.push_back(e["content"].get<std::string>());
            }
        } catch (const std::exception& e) {
            throw LoadError(std::string("tokenizer_config.json не читается: ") + e.what());
        }
    }
    for (const auto& s : stops) {
        const int id = t->token_id(s);
        // Stop texts this model does not know are skipped, and an end token equal to a default is
        // not listed twice.
        if (id >= 0 && std::find(t->stop_ids_.begin(), t->stop_ids_.end(), id) == t->stop_ids_.end())
            t->stop_ids_.push_back(id);
    }
    return t;
}

// Added tokens win over the vocabulary. Vocabulary entries are keyed in alphabet form, so a token
// with a leading space is found only when written with U+0120.
int Tokenizer::token_id(std::string_view content) const {
    for (const auto& [c, id] : impl_->added)
        if (c == content) return id;
    auto it = impl_->vocab.find(std::string(content));
    return it == impl_->vocab.end() ? -1 : it->second;
}

const std::string& Tokenizer::token_bytes(int id) const {
    static const std::string none;
    if (id < 0 || static_cast<size_t>(id) >= id_to_bytes_.size()) return none;
    return id_to_bytes_[id];
}

// Starts with one symbol per byte and merges in place. If (a, b) has rank 0 and (ab, c) rank 1,
// "abc" goes from [a, b, c] to [ab, c] to [abc]. Every merge rescans the piece, so the cost can
// grow with the square of its length.
void Tokenizer::bpe(std::string_view bytes, std::vector<int>& out) const {
    const Impl& im = *impl_;
    std::vector<int> sym;
    sym.reserve(bytes.size());
    for (unsigned char b : bytes) sym.push_back(im.byte_id[b]);
    // Merge the best-ranked adjacent pair (leftmost on ties) until none is left.
    while (sym.size() > 1) {
        int best_rank = INT32_MAX, best_pos = -1, best_id = -1;
        for (size_t i = 0; i + 1 < sym.size(); ++i) {
            const uint64_t key = static_cast<uint64_t>(static_cast<uint32_t>(sym[i])) << 32 | static_cast<uint32_t>(sym[i + 1]);
            auto it = im.merges.find(key);
            if (it != im.merges.end() && it->second.first < best_rank) {
                best_rank = it->second.first;
                best_pos = static_cast<int>(i);
                best_id = it->second.second;
            }
        }
        if (best_pos < 0) break;
        // The merged symbol takes the left slot and the right one goes, so the next scan sees it
        // beside its new neighbours.
        sym[best_pos] = best_id;
        sym.erase(sym.begin() + best_pos + 1);
    }
    out.insert(out.end(), sym.begin(), sym.end());
}

void Tokenizer::encode_plain(std::string_view utf8, std::vector<int>& out) const {
    // Empty text arrives when two added tokens touch, or when one begins or ends the input.
    if (utf8.empty()) return;
    const Impl& im = *impl_;
    std::u32string text;
    if (im.nfc) {
        UErrorCode st = U_ZERO_ERROR;
        int32_t len16 = 0;
        // UTF-16 never needs more units than the UTF-8 has bytes (four bytes become two units);
        // the extra unit leaves room for a terminator.
        std::u16string u16(utf8.size() + 1, u'\0');
        u_strFromUTF8WithSub(u16.data(), static_cast<int32_t>(u16.size()), &len16, utf8.data(),
                             static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &st);
        if (U_FAILURE(st)) throw std::runtime_error(std::string("UTF-16: ") + u_errorName(st));
        u16.resize(static_cast<size_t>(len16));
        // ICU calls return at once when the status already holds a failure, so the check after
        // normalizing covers this call as well.
        const UNormalizer2* nfc = unorm2_getNFCInstance(&st);
        // NFC can lengthen UTF-16 text up to threefold: U+FB2C, for one, becomes three code
        // points.
        std::u16string norm(u16.size() * 3 + 16, u'\0');
        const int32_t nlen = unorm2_normalize(nfc, u16.data(), len16, norm.data(), static_cast<int32_t>(norm.size()), &st);
        if (U_FAILURE(st)) throw std::runtime_error(std::string("NFC: ") + u_errorName(st));
        // There are at most as many code points as UTF-16 units, so this size suffices; the true
        // length is set after the conversion.
        text.resize(static_cast<size_t>(nlen) + 1);
        int32_t len32 = 0;
        u_strToUTF32(reinterpret_cast<UChar32*>(text.data()), static_cast<int32_t>(text.size()), &len32, norm.data(), nlen, &st);
        if (U_FAILURE(st)) throw std::runtime_error(std::string("UTF-32: ") + u_errorName(st));
        text.resize(static_cast<size_t>(len32));
    } else {
        text = utf8_to_u32_lossy(utf8);
    }
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(im.split, nullptr);
    // Offsets are code points here, while `bpe` works on bytes, so each piece is turned back into
    // UTF-8.
    auto piece = [&](size_t a, size_t b) { bpe(u32_to_utf8(std::u32string_view(text).substr(a, b - a)), out); };
    // `pos` is where the next search starts and `done` is the end of the text already emitted;
    // they part after an empty match.
    size_t pos = 0, done = 0;
    while (pos < text.size()) {
        // The whole text is passed with a start offset, rather than a cut string, so lookbehind
        // can still see the characters before `pos`.
        const int rc = pcre2_match(im.split, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos, 0, md, im.mctx);
        if (rc < 0) {
            if (rc == PCRE2_ERROR_NOMATCH) break;
            pcre2_match_data_free(md);
            throw std::runtime_error("шаблон разбиения токенизатора: ошибка " + std::to_string(rc));
        }
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        const size_t s = ov[0], e = ov[1];
        if (s > done) piece(done, s);  // text the pattern skipped is a piece of its own
        if (e > s) piece(s, e);
        done = std::max(done, e);
        // An empty match steps one code point on so the loop ends. With s = e = 2, `pos` becomes 3
        // but `done` stays 2, so the stepped-over character still lands in a later piece.
        pos = e > s ? e : s + 1;
    }
    pcre2_match_data_free(md);
    // Whatever follows the last match is emitted too, so no text is lost.
    if (done < text.size()) piece(done, text.size());
}

// Scans for added tokens in the raw input, before normalization, and hands the stretches between
// them to `encode_plain` in order.
std::vector<int> Tokenizer::encode(std::string_view utf8) const {
    const Impl& im = *impl_;
    std::vector<int> out;
    size_t start = 0;
    for (size_t i = 0; i < utf8.size(); ++i) {
        if (!im.added_first_byte[static_cast<unsigned char>(utf8[i])]) continue;
        for (const auto& [content, id] : im.added) {
            if (utf8.compare(i, content.size(), content) == 0) {
                encode_plain(utf8.substr(start, i - start), out);
                out.push_back(id);
                start = i + content.size();
                // The loop increment then lands on `start`: a 10-byte token at 3 gives start = 13
                // and i = 12, and the scan resumes at 13.
                i = start - 1;
                break;
            }
        }
    }
    encode_plain(utf8.substr(start), out);
    return out;
}

std::string Tokenizer::decode(const std::vector<int>& ids) const {
    std::string bytes;
    // Unknown ids contribute no bytes. Repair waits for the joined string, as doing it per token
    // would destroy characters split between tokens.
    for (int id : ids) bytes += token_bytes(id);
    return sanitize_utf8(bytes);
}

// Holds back an unfinished character: if one token brings E2 82 and the next AC, the first call
// returns an empty string and the second the whole euro sign.
std::string Tokenizer::Stream::add(int id) {
    pending_ += t_.token_bytes(id);
    const size_t n = complete_prefix(pending_);
    std::string out = sanitize_utf8(std::string_view(pending_).substr(0, n));
    pending_.erase(0, n);
    return out;
}

// Needed after the last id, or held bytes are lost. Clearing them leaves the stream ready for
// another sequence.
std::string Tokenizer::Stream::finish() {
    std::string out = sanitize_utf8(pending_);
    pending_.clear();
    return out;
}

// The text stops right after the closed thinking block, so generation goes on with the answer
// itself. `encode` matches the markers as single ids when the model lists them as added tokens.
std::string render_chat(std::string_view system, std::string_view user) {
    std::string s;
    s.reserve(system.size() + user.size() + 96);
    s += "<|im_start|>system\n";
    s += system;
    s += "<|im_end|>\n<|im_start|>user\n";
    s += user;
    s += "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
    return s;
}

}  // namespace nimbrel::runtime
