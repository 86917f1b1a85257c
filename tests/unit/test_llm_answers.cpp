// Entity-list answers: fenced and cut-off answers, the three parser variants, cleaning.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "core/llm/embedded_llm_client.h"
#include "core/llm/entity_list.h"
#include "core/llm/gigachat_client.h"
#include "core/llm/json_repair.h"
#include "core/llm/local_llm_client.h"
#include "llm_test_support.h"
#include "text/utf.h"

using namespace nimbrel;
using nlohmann::json;

namespace {

// Builds one complete entity whose number is part of its text, so a test can cut the answer at a
// chosen element and recognise the survivors.
std::string element(int i) {
    return R"({"text": "Иванов )" + std::to_string(i) + R"(", "type": "person", "role": "истец", "confidence": 0.9})";
}

// Numbers run from 1 to n, and n = 0 gives an empty but valid list.
std::string answer_with(int n) {
    std::string s = R"({"entities": [)";
    for (int i = 1; i <= n; ++i) s += (i > 1 ? ", " : "") + element(i);
    return s + "]}";
}

// Wraps one engine's parser and cleaner as std::function, so the same checks can loop over all
// three engines.
struct Client {
    const char* name;
    std::function<json(std::string_view)> parse;
    std::function<std::vector<ModelFinding>(const json&)> clean;
};

// The order is fixed: tests index this list directly, with 0 for GigaChat, 1 for Ollama and 2 for
// the embedded model.
const std::vector<Client>& clients() {
    static const std::vector<Client> all = {
        {"gigachat", gigachat::_parse_entities_json, gigachat::clean_entities},
        {"ollama", ollama::_parse_entities_json, ollama::clean_entities},
        {"embedded", embedded::_parse_entities_json, embedded::clean_entities},
    };
    return all;
}

// The error message a client's parser raises, or "" when it returns a list.
std::string parse_error(const Client& c, std::string_view content) {
    try {
        c.parse(content);
        return "";
    } catch (const GigaChatError& e) {
        return std::string("GigaChatError: ") + e.what();
    } catch (const LocalLLMError& e) {
        return std::string("LocalLLMError: ") + e.what();
    } catch (const EmbeddedLLMError& e) {
        return std::string("EmbeddedLLMError: ") + e.what();
    }
}

// Candidates tried from the last one down, one parse each: the rule the repair must match.
std::optional<json> linear_repair(std::string_view s) {
    const size_t open = s.find('[');
    if (open == std::string_view::npos) return std::nullopt;
    std::vector<size_t> ends;
    int depth = 0;
    bool in_str = false, esc = false;
    for (size_t i = open; i < s.size(); ++i) {
        // Scanning bytes works for UTF-8 text, since no byte of a multi-byte character equals an
        // ASCII quote, bracket or backslash.
        char ch = s[i];
        if (in_str) {
            // A backslash uses up the character after it, so an escaped quote does not end the
            // string and a doubled backslash does not escape the next quote.
            if (esc) esc = false;
            else if (ch == '\\') esc = true;
            else if (ch == '"') in_str = false;
        } else if (ch == '"') {
            in_str = true;
        } else if (ch == '{' || ch == '[') {
            ++depth;
        } else if (ch == '}' || ch == ']') {
            --depth;
            // The list's own bracket counts as depth 1, so a '}' that comes back to 1 closes a
            // direct element. Objects nested deeper end at 2 or more and are passed over.
            if (ch == '}' && depth == 1) ends.push_back(i);
        }
    }
    for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
        // The cut text has lost its closing bracket, so one is added. With exceptions switched
        // off, a failed parse gives a discarded value and the loop moves on to a shorter
        // candidate.
        json j = json::parse(std::string(s.substr(open, *it - open + 1)) + "]", nullptr, false);
        if (!j.is_discarded() && j.is_array()) return j;
    }
    return std::nullopt;
}

}  // namespace

TEST(JsonRepair, KeepsCompleteElementsOfACutOrBrokenList) {
    // Cut inside the 11th element: the first ten survive.
    const std::string full = answer_with(11);
    // Offsets are in bytes and each Cyrillic letter takes two, so adding 5 cuts through the middle
    // of the third letter. The broken character sits in the dropped tail and must not spoil the
    // ten complete elements.
    const std::string cut = full.substr(0, full.find("Иванов 11") + 5);
    auto r = repair_truncated_entities(cut);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 10u);
    EXPECT_EQ((*r)[9]["text"], "Иванов 10");

    // Brackets and quotes inside strings do not count; leading prose is tolerated.
    r = repair_truncated_entities(R"(Вот ответ: {"entities": [{"text": "a]}\"{", "type": "org"}, {"text": "b)");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0]["text"], "a]}\"{");

    // A balanced element with broken syntax loses itself and everything after it.
    r = repair_truncated_entities(R"({"entities": [{"text": "a"}, {"text" "b"}, {"text": "c"}, {"text": "d)");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 1u);

    // No candidate works for any of these: no list, a list without a finished object, plain
    // strings only, or a broken first element that every candidate would include.
    for (const char* hopeless : {"", "no list here", R"({"entities": [)", R"({"entities": ["a", "b")",
                                 R"({"entities": [{"text" "a"}, {"text": "b"})"})
        EXPECT_FALSE(repair_truncated_entities(hopeless)) << hopeless;
}

TEST(JsonRepair, AgreesWithTryingEveryCandidate) {
    // Random cuts and single-character damage of a realistic answer.
    const std::string base = R"(Ответ: {"entities": [{"text": "ООО \"Ромашка\"", "type": "org", "role": "ответчик"}, )"
                             R"({"text": "Петрова А.С.", "type": "person", "meta": {"a": [1, {"b": "}"}]}}, )" +
                             element(3) + ", " + element(4) + R"(, {"text": "x\\y", "type": "address"}]})";
    // The fixed seed makes a failing round repeatable with the same standard library.
    std::mt19937 rng(12345);
    const std::string junk = "{}[]\",:\\ x";
    for (int round = 0; round < 400; ++round) {
        // The upper bound is inclusive, so the uncut answer can come up as well as an empty one.
        std::string s = base.substr(0, std::uniform_int_distribution<size_t>(0, base.size())(rng));
        // Odd rounds also overwrite one byte. The empty check is needed because size() - 1 would
        // wrap around to a huge bound.
        if (round % 2 && !s.empty()) s[std::uniform_int_distribution<size_t>(0, s.size() - 1)(rng)] = junk[round % junk.size()];
        auto fast = repair_truncated_entities(s);
        auto slow = linear_repair(s);
        ASSERT_EQ(fast.has_value(), slow.has_value()) << s;
        // Both must save the same elements, not merely agree that something could be saved.
        if (fast) ASSERT_EQ(*fast, *slow) << s;
    }
}

TEST(EntityAnswer, FencesArraysAndTruncation) {
    const std::string fenced_object = "```json\n{\"entities\": []}\n```";
    const std::string fenced_array = "```json\n[" + element(1) + ", " + element(2) + "]\n```";
    // Cut just after the opening quote of the 11th text, so the last element is unfinished and ten
    // remain.
    const std::string cut_11 = answer_with(11).substr(0, answer_with(11).find("Иванов 11"));
    for (const auto& c : clients()) {
        SCOPED_TRACE(c.name);
        llm_test::LogCapture log;
        EXPECT_TRUE(c.parse(fenced_object).empty());
        // A fenced object is a normal answer: it parses without any message in the log.
        EXPECT_EQ(log.text(), "");

        // A fenced array is not unwrapped: the repair saves its elements and says so.
        EXPECT_EQ(c.parse(fenced_array).size(), 2u);
        EXPECT_NE(log.text().find("восстановлено 2 сущностей"), std::string::npos) << log.text();

        EXPECT_EQ(c.parse(cut_11).size(), 10u);
        EXPECT_NE(log.text().find("восстановлено 10 сущностей: "), std::string::npos);
    }
    // A new capture takes one message from each parser, to check that the warning names the engine
    // the answer came from.
    llm_test::LogCapture log;
    gigachat::_parse_entities_json(cut_11);
    ollama::_parse_entities_json(cut_11);
    embedded::_parse_entities_json(cut_11);
    const std::string text = log.text();
    EXPECT_NE(text.find("warning Ответ GigaChat обрезан/повреждён, восстановлено 10 сущностей: "), std::string::npos);
    EXPECT_NE(text.find("warning Ответ Ollama обрезан/повреждён, восстановлено 10 сущностей: "), std::string::npos);
    EXPECT_NE(text.find("warning Ответ встроенной модели обрезан/повреждён, восстановлено 10 сущностей: "),
              std::string::npos);
}

TEST(EntityAnswer, ErrorsNameTheirEngine) {
    struct Case {
        std::string content;
        std::string gigachat, ollama, embedded;  // expected message start; "" means a list comes back
    };
    // The first two cannot be parsed or repaired: one has no finished element, and in the other
    // 1e999 overflows a double, also in the repaired text. The rest are valid JSON of the wrong
    // shape. A bare [] divides the engines: GigaChat rejects it, while the other two accept it as
    // an empty list.
    const std::vector<Case> cases = {
        {R"({"entities": [)", "GigaChatError: GigaChat returned non-JSON content: ",
         "LocalLLMError: Ollama returned non-JSON content: ",
         "EmbeddedLLMError: Embedded model returned non-JSON content: "},
        {R"({"entities": [{"text": "a", "type": "org", "confidence": 1e999}]})",
         "GigaChatError: GigaChat returned non-JSON content: ", "LocalLLMError: Ollama returned non-JSON content: ",
         "EmbeddedLLMError: Embedded model returned non-JSON content: "},
        {"[]", "GigaChatError: GigaChat JSON has no 'entities' list", "", ""},
        {R"({"items": []})", "GigaChatError: GigaChat JSON has no 'entities' list",
         R"(LocalLLMError: Ollama JSON has no 'entities' list: '{"items": []}')",
         R"(EmbeddedLLMError: Embedded model JSON has no 'entities' list: '{"items": []}')"},
        {R"({"entities": "none"})", "GigaChatError: GigaChat JSON has no 'entities' list",
         "LocalLLMError: Ollama JSON has no 'entities' list: ", "EmbeddedLLMError: Embedded model JSON has no"},
        {R"("entities")", "GigaChatError: GigaChat JSON has no 'entities' list",
         R"(LocalLLMError: Ollama JSON has no 'entities' list: '"entities"')",
         R"(EmbeddedLLMError: Embedded model JSON has no 'entities' list: '"entities"')"},
        {"  42\n", "GigaChatError: GigaChat JSON has no 'entities' list", "LocalLLMError: Ollama JSON has no 'entities' list: '42'",
         "EmbeddedLLMError: Embedded model JSON has no 'entities' list: '42'"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.content);
        const std::string got[3] = {parse_error(clients()[0], tc.content), parse_error(clients()[1], tc.content),
                                    parse_error(clients()[2], tc.content)};
        const std::string want[3] = {tc.gigachat, tc.ollama, tc.embedded};
        for (int i = 0; i < 3; ++i) {
            if (want[i].empty()) EXPECT_EQ(got[i], "") << clients()[i].name;
            else EXPECT_EQ(got[i].rfind(want[i], 0), 0u) << clients()[i].name << ": " << got[i];
        }
    }
    // The GigaChat message carries no excerpt at all.
    EXPECT_EQ(parse_error(clients()[0], "[]"), "GigaChatError: GigaChat JSON has no 'entities' list");
    // The parser's own description follows the prefix.
    EXPECT_GT(parse_error(clients()[1], "nonsense").size(), std::string("LocalLLMError: Ollama returned non-JSON content: ").size());
}

TEST(EntityAnswer, ExcerptIsQuotedEscapedAndShort) {
    // Line breaks, tabs, backslashes and single quotes come out escaped, while double quotes stay
    // as they are because the excerpt is wrapped in single ones.
    EXPECT_EQ(entity_list::quoted_excerpt("{\"a\":\n\t\"x\\y\", 'q'}"), R"('{"a":\n\t"x\\y", \'q\'}')");
    const std::string long_text(400, 'x');
    std::string cyr;
    for (int i = 0; i < 400; ++i) cyr += "ж";
    // 300 characters of content plus the two surrounding quotes.
    EXPECT_EQ(entity_list::quoted_excerpt(long_text).size(), 302u);
    // The limit counts characters, not bytes: each letter here takes two bytes, so the same
    // excerpt is 602 bytes long.
    EXPECT_EQ(utf8_to_u32(entity_list::quoted_excerpt(cyr)).size(), 302u);
    // The excerpt is taken after trimming and unwrapping.
    EXPECT_EQ(parse_error(clients()[1], "\n ```json\n{\"x\": 1}\n```  "),
              R"(LocalLLMError: Ollama JSON has no 'entities' list: '{"x": 1}')");
}

TEST(EntityAnswer, CleaningKeepsOnlyUsableElements) {
    // Four of ten elements survive, in their original order. Dropped are a type with the wrong
    // letter case, an empty text, an unknown type, an object without text and the two values that
    // are not objects.
    const json items = json::parse(R"([
        {"text": "Иванов И.И.", "type": "person", "role": "истец", "confidence": 0.95},
        {"text": "Иванов И.И.", "type": "person", "role": "истец", "confidence": 0.95},
        {"text": "г. Москва", "type": "address"},
        {"text": "ООО «Ромашка»", "type": "org", "role": "", "confidence": "0.8"},
        {"text": "Петров", "type": "Person"},
        {"text": "", "type": "person"},
        {"text": "ИНН", "type": "id"},
        {"type": "org"},
        "Сидоров",
        42
    ])");
    for (const auto& c : clients()) {
        SCOPED_TRACE(c.name);
        const auto found = c.clean(items);
        ASSERT_EQ(found.size(), 4u);
        EXPECT_EQ(found[0].text, U"Иванов И.И.");
        EXPECT_EQ(found[0].role, "истец");
        EXPECT_DOUBLE_EQ(*found[0].confidence, 0.95);
        EXPECT_EQ(found[1].text, found[0].text);  // duplicates stay
        EXPECT_EQ(found[2].type, "address");
        EXPECT_EQ(found[2].role, "");
        // An absent confidence gets the default 0.7, while the next element's "0.8" shows that a
        // number written as a string is accepted.
        EXPECT_DOUBLE_EQ(*found[2].confidence, 0.7);
        EXPECT_EQ(found[3].type, "org");
        EXPECT_DOUBLE_EQ(*found[3].confidence, 0.8);
    }
    // An unusable confidence fails the whole answer with the client's own error.
    for (const char* bad : {R"([{"text": "a", "type": "org", "confidence": null}])",
                            R"([{"text": "a", "type": "org", "confidence": "высокая"}])",
                            R"([{"text": "a", "type": "org", "confidence": [0.5]}])",
                            R"([{"text": "a", "type": "org", "confidence": "nan"}])"}) {
        const json j = json::parse(bad);
        EXPECT_THROW(gigachat::clean_entities(j), GigaChatError) << bad;
        EXPECT_THROW(ollama::clean_entities(j), LocalLLMError) << bad;
        EXPECT_THROW(embedded::clean_entities(j), EmbeddedLLMError) << bad;
    }
}

TEST(SystemPrompt, ThirteenLinesEndingWithALineBreak) {
    // Decoded first, so that the length and the prefixes below count characters; in UTF-8 the
    // Cyrillic letters take two bytes each.
    const std::u32string p = utf8_to_u32(SYSTEM_PROMPT);
    EXPECT_EQ(p.size(), 2746u);
    ASSERT_EQ(p.back(), U'\n');
    std::vector<std::u32string> lines;
    size_t start = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        // Each line is stored when its break is found. The check above that the text ends with a
        // break guarantees that no last line is left out.
        if (p[i] == U'\n') {
            lines.push_back(p.substr(start, i - start));
            start = i + 1;
        }
    }
    ASSERT_EQ(lines.size(), 13u);
    // Indexes start at 0, so these are the fifth, seventh, ninth and twelfth lines, the blank ones
    // between sections.
    for (int empty : {4, 6, 8, 11}) EXPECT_TRUE(lines[empty].empty()) << empty;
    EXPECT_EQ(lines[12], U"Если сущностей не найдено — верни {\"entities\": []}.");
    EXPECT_EQ(lines[10].substr(0, 14), U"{\"entities\": [");
    EXPECT_EQ(lines[1].substr(0, 21), U"1. ФИО физических лиц");
}

TEST(OllamaContextWindow, GrowsInPowersOfTwo) {
    const std::u32string prompt = utf8_to_u32(SYSTEM_PROMPT);
    // Neighbouring lengths pin the exact steps: 5359 characters still fit 4096 and 5360 do not,
    // and the same holds for 33140 and 33141 around 16384. The largest input stays at 32768. The
    // system prompt is passed in as well, so a change in its length can move these limits.
    const std::vector<std::pair<size_t, long>> cases = {
        {0, 4096}, {5359, 4096}, {5360, 8192}, {14620, 16384}, {33140, 16384}, {33141, 32768}, {100000, 32768}};
    for (auto [chars, want] : cases)
        EXPECT_EQ(ollama::_estimate_num_ctx(prompt, std::u32string(chars, U'ж')), want) << chars;
}

TEST(GigaChatCredentials, PastedKeysAreNormalized) {
    // Covers a whole assignment copied with its variable name in either case, a key wrapped over
    // two lines, and nested quotes with blanks around them. The '=' signs that end a key must
    // survive although the first one after the name is removed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GIGACHAT_CREDENTIALS = \"YWJjOmRlZg==\"\n", "YWJjOmRlZg=="},
        {"gigachat_credentials=YWJj", "YWJj"},
        {"YWJjOmRl\nZg==", "YWJjOmRlZg=="},
        {"'YWJjOmRlZg=='", "YWJjOmRlZg=="},
        {"  \t\"'key'\" ", "key"},
        {"", ""},
        {"\"\"", ""},
    };
    for (const auto& [raw, want] : cases) EXPECT_EQ(gigachat::normalize_credentials(raw), want) << raw;
}
