/*
 * Converts between UTF-8 bytes and UTF-32 code points. The three readers share one strict decoder
 * and differ only in how they treat its -1: one throws with the byte offset, one writes U+FFFD,
 * one returns false. The decoder moves the index forward even on failure, so the readers' loops
 * always end. The encoder never reports an error: a value with no UTF-8 form comes out as U+FFFD.
 */
#include "text/utf.h"

namespace nimbrel {
namespace {

// Decodes one sequence at s[i]; returns the code point or -1 when malformed, advancing i.
long decode_one(std::string_view s, size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) { ++i; return b0; }
    int len;
    char32_t cp;
    // 0xC0 and 0xC1 could only start an overlong two-byte form, so starting at 0xC2 spares length
    // 2 the overlong check below.
    if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0F; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07; }
    else { ++i; return -1; }
    if (i + len > s.size()) { ++i; return -1; }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        // A failure skips one byte, not the whole sequence, so a valid character right after a
        // broken lead byte is still decoded.
        if ((b & 0xC0) != 0x80) { ++i; return -1; }
        cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return -1;
    }
    i += len;
    return static_cast<long>(cp);
}

}  // namespace

std::u32string utf8_to_u32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const size_t at = i;
        const long cp = decode_one(s, i);
        if (cp < 0) throw Utf8Error("invalid UTF-8 at byte " + std::to_string(at));
        out.push_back(static_cast<char32_t>(cp));
    }
    return out;
}

std::u32string utf8_to_u32_lossy(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const long cp = decode_one(s, i);
        out.push_back(cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp));
    }
    return out;
}

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();)
        if (decode_one(s, i) < 0) return false;
    return true;
}

std::string u32_to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size() * 2);
    for (char32_t c : s) {
        // A lone surrogate must not be encoded, since decode_one would reject the result.
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // U+0414 gives 0xC0 | 0x10 = 0xD0, then 0x80 | 0x14 = 0x94.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c <= 0x10FFFF) {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out += "\xEF\xBF\xBD";
        }
    }
    return out;
}

}  // namespace nimbrel
