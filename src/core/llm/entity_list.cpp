/*
 * Turns the raw text of a language model's answer into findings, with the engine's wording and
 * error type supplied by a Dialect. parse_entities_json trims and unfences the text, parses it,
 * and tries repair_truncated_entities when parsing fails; clean_entities then filters the
 * resulting elements and converts their fields. Failures go through fail, which throws whatever
 * the dialect's make_error builds. Nothing is kept between calls except the compiled fence
 * pattern.
 */
#include "core/llm/entity_list.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/llm/json_repair.h"
#include "core/llm/llm_log.h"
#include "text/regex.h"
#include "text/strings.h"
#include "text/utf.h"

namespace nimbrel::entity_list {

namespace {

const Regex& fence_re() {
    // The greedy .* with DOTALL crosses line breaks and runs to the last brace that a closing
    // fence follows, so nested objects stay whole.
    static const Regex re(R"(```(?:json)?\s*(\{.*\})\s*```)", Regex::DOTALL);
    return re;
}

// Rethrowing an exception_ptr lets shared code throw the client's own error type without knowing
// it. The dialect must therefore have make_error set.
[[noreturn]] void fail(const Dialect& d, const std::string& message) {
    std::rethrow_exception(d.make_error(message));
}

[[noreturn]] void fail_missing_list(const Dialect& d, std::string_view content) {
    std::string msg = d.engine + " JSON has no 'entities' list";
    if (d.excerpt_in_missing_list) msg += ": " + quoted_excerpt(content);
    fail(d, msg);
}

// Python's float() on a string: surrounding white space allowed, the whole rest must be
// the number. Non-finite values are refused: a confidence must compare and serialize.
bool parse_decimal(const std::string& s, double& out) {
    const std::string t = strip(std::string_view(s));
    if (t.empty()) return false;
    for (char ch : t) {
        if (!(std::isdigit(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '+' || ch == 'e' ||
              ch == 'E'))
            return false;  // no hex, no "inf", no "nan"
    }
    // strtod reports overflow through errno but never clears it, so an older error would otherwise
    // reject a good number. "1e999" fails on ERANGE, while "1.2.3" fails because parsing stops at
    // the second dot, before the end of the text.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// Values that count as empty (null, false, 0, [] and {}) give "". Others are kept as JSON text: 5
// becomes "5" and true becomes "true".
std::string role_of(const nlohmann::json& item) {
    auto it = item.find("role");
    if (it == item.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    // A model that writes a non-text role: keep what it wrote unless it is "empty".
    if (it->is_boolean() && !it->get<bool>()) return "";
    if (it->is_number() && it->get<double>() == 0.0) return "";
    if ((it->is_array() || it->is_object()) && it->empty()) return "";
    return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string first_chars(std::string_view s, size_t n) {
    std::u32string u = utf8_to_u32_lossy(s);
    if (u.size() > n) u.resize(n);
    return u32_to_utf8(u);
}

std::string quoted_excerpt(std::string_view content) {
    const std::u32string u = utf8_to_u32_lossy(content);
    std::string out = "'";
    // The limit counts code points before escaping, so the result can be longer than 300
    // characters, and the cut never splits a multi-byte character.
    const size_t n = std::min<size_t>(u.size(), 300);
    for (size_t i = 0; i < n; ++i) {
        const char32_t c = u[i];
        switch (c) {
            case U'\\': out += "\\\\"; break;
            case U'\'': out += "\\'"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += u32_to_utf8(std::u32string_view(&c, 1));
                }
        }
    }
    out += "'";
    return out;
}

std::string parser_error(const std::exception& e) {
    std::string msg = e.what();
    if (msg.rfind("[json.exception.", 0) == 0) {
        const size_t close = msg.find("] ");
        if (close != std::string::npos) msg.erase(0, close + 2);
    }
    return msg;
}

nlohmann::json parse_entities_json(std::string_view raw, const Dialect& d) {
    std::string content = strip(raw);
    {
        const std::u32string u = utf8_to_u32_lossy(content);
        if (auto m = fence_re().search(u)) content = u32_to_utf8(m->str(u, 1));
    }

    nlohmann::json data;
    try {
        data = nlohmann::json::parse(content);
    } catch (const nlohmann::json::exception& e) {
        const std::string why = parser_error(e);
        // Repair is tried only after a strict parse has failed, so well-formed answers are never
        // altered by it. The parser's reason goes into the warning, or into the error when nothing
        // can be recovered.
        if (auto repaired = repair_truncated_entities(content)) {
            llm_logger()->warn("Ответ {} обрезан/повреждён, восстановлено {} сущностей: {}", d.warn_subject,
                               repaired->size(), why);
            return std::move(*repaired);
        }
        fail(d, d.engine + " returned non-JSON content: " + why);
    }

    if (data.is_array()) {
        if (d.accept_array) return data;
        fail_missing_list(d, content);
    }
    if (data.is_object()) {
        auto it = data.find("entities");
        if (it != data.end() && it->is_array()) return std::move(*it);
    }
    fail_missing_list(d, content);
}

std::vector<ModelFinding> clean_entities(const nlohmann::json& items, const Dialect& d) {
    std::vector<ModelFinding> out;
    for (const auto& item : items) {
        // Elements with a wrong shape or an unknown type are skipped one by one, so a single bad
        // element does not cost the rest of the answer.
        if (!item.is_object()) continue;
        auto text = item.find("text");
        auto type = item.find("type");
        if (text == item.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) continue;
        if (type == item.end() || !type->is_string()) continue;
        const auto& t = type->get_ref<const std::string&>();
        if (t != "person" && t != "address" && t != "org") continue;

        ModelFinding f;
        f.text = utf8_to_u32(text->get_ref<const std::string&>());
        f.type = t;
        f.role = role_of(item);
        // 0.7 stands only when the key is absent. A present value must convert: "0.9" gives 0.9
        // and true gives 1.0, but null or "high" throws and discards the findings gathered so far.
        double conf = 0.7;
        if (auto c = item.find("confidence"); c != item.end()) {
            if (c->is_number()) {
                conf = c->get<double>();
            } else if (c->is_boolean()) {
                conf = c->get<bool>() ? 1.0 : 0.0;
            } else if (!(c->is_string() && parse_decimal(c->get<std::string>(), conf))) {
                fail(d, d.engine + " returned an unusable confidence: " +
                            first_chars(c->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 100));
            }
        }
        f.confidence = conf;
        out.push_back(std::move(f));
    }
    return out;
}

long long usage_count(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return 0;
    auto it = obj.find(key);
    if (it == obj.end()) return 0;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_float()) {
        const double v = it->get<double>();
        // Casting a double outside the range of long long is undefined; 9e18 lies just below the
        // limit of about 9.22e18. Fractions are cut, so 12.9 counts as 12.
        return std::isfinite(v) && std::fabs(v) < 9e18 ? static_cast<long long>(v) : 0;
    }
    if (it->is_string()) {
        const std::string s = strip(std::string_view(it->get_ref<const std::string&>()));
        char* end = nullptr;
        errno = 0;
        const long long v = std::strtoll(s.c_str(), &end, 10);
        // The whole trimmed string must be the number: " 42 " gives 42, while "42 tokens" and
        // out-of-range digits fall through to 0.
        if (!s.empty() && end == s.c_str() + s.size() && errno == 0) return v;
    }
    return 0;
}

}  // namespace nimbrel::entity_list
