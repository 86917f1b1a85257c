// The embedded model client: output budget, loop detector, the asker's prompt cache and its
// fallbacks, the extraction's stop reasons, and both over a random model on disk.
#include <gtest/gtest.h>

#include <fstream>

#include "core/llm/embedded_llm_client.h"
#include "llm_test_support.h"
#include "runtime/generate.h"
#include "runtime/model.h"
#include "runtime/tokenizer.h"
#include "runtime_test_support.h"

namespace fs = std::filesystem;
using namespace nimbrel;
using namespace nimbrel::embedded;

// The budget is three times the document's tokens, held between 1000 and 6000. 334 × 3 = 1002 is
// the first product above the floor, 1999 × 3 = 5997 the last below the ceiling, and 0 still gets
// 1000, so an empty document leaves room for an answer.
TEST(EmbeddedBudget, ThreeTokensPerDocumentTokenWithinBounds) {
    const std::pair<long long, int> cases[] = {{0, 1000}, {334, 1002}, {1999, 5997}, {2000, 6000}, {50000, 6000}};
    for (auto [doc, want] : cases) EXPECT_EQ(_output_token_budget(doc), want) << doc;
}

TEST(EmbeddedLoopDetector, FiresOnTwentyFiveRepeatsInARow) {
    // One list element with its trailing comma, the form in which a model streams a JSON array.
    // The text goes in unescaped, so a caller that wants an escape sequence in the stream must
    // write it itself.
    auto item = [](const std::string& text) { return "{\"text\": \"" + text + "\", \"type\": \"person\"}, "; };
    _LoopDetector d;
    EXPECT_FALSE(d.feed("[" + item("Иванов") + item("Петров")));
    // The two names alternate, so no element equals the one just before it. They still count as
    // repeats: the detector compares a value with all the values seen so far, not only with the
    // last one.
    for (int i = 0; i < 24; ++i) EXPECT_FALSE(d.feed(item(i % 2 ? "Иванов" : "Петров"))) << i;
    EXPECT_EQ(d.streak(), 24);
    EXPECT_FALSE(d.feed(item("Сидоров")));  // a new entity resets the streak
    EXPECT_EQ(d.streak(), 0);
    for (int i = 0; i < 24; ++i) EXPECT_FALSE(d.feed(item("Сидоров")));
    // With the default limit the 25th repeat fires: the first "Сидоров" set the streak to 0 and
    // the loop above brought it to 24.
    EXPECT_TRUE(d.feed(item("Сидоров")));

    // Case and runs of white space do not make a new entity.
    _LoopDetector e(3);
    // The limit here is 3. This first spelling is the new entity, and the lower-case one below,
    // with a single space, is its first repeat.
    EXPECT_FALSE(e.feed(item("ООО  Ромашка")));
    EXPECT_FALSE(e.feed(item("ооо ромашка")));
    // "\\t" is an escaped tab, not white space, so that value is a new key; real line breaks are.
    EXPECT_FALSE(e.feed(item(" ООО\\tРомашка ") + item("ООО\n\nРОМАШКА")));
    // The piece above held two elements: the escaped tab made a new key and reset the streak to 0,
    // then the value with real line breaks matched the first entity again and raised it to 1. Two
    // more repeats reach the limit of 3.
    EXPECT_EQ(e.streak(), 1);
    EXPECT_FALSE(e.feed(item("ООО Ромашка")));
    EXPECT_TRUE(e.feed(item("ооо   ромашка")));

    // A value split across pieces counts once, when its closing quote arrives; escaped quotes
    // belong to the value.
    _LoopDetector f(1);
    // The limit of 1 makes the very first repeat fire, so the result shows exactly which piece
    // completes the second value. This piece ends inside the first one.
    EXPECT_FALSE(f.feed("[{\"text\": \"ООО \\\"Ром"));
    EXPECT_EQ(f.streak(), 0);
    // The first value is completed here and is new, so nothing fires. The piece then breaks off
    // after the next "text" key, before its colon, so the detector has to keep its place between
    // pieces outside a value too.
    EXPECT_FALSE(f.feed("ашка\\\"\", \"type\": \"org\"}, {\"text\""));
    EXPECT_FALSE(f.feed(": \"ООО \\\"Ром"));
    EXPECT_TRUE(f.feed("ашка\\\"\"}"));
}

namespace {

// A scripted runtime: records what the asker asks of it and fails where told.
struct Script {
    // The build and generation counters go up before any scripted failure is thrown, so a failed
    // attempt is counted as well. That is how the tests see whether a broken cache is tried again.
    int builds = 0, plain = 0, cached = 0, trims = 0;
    std::vector<std::vector<int>> prefixes;
    bool fail_build = false, fail_cached = false, fail_plain = false, mismatch = false;
    // Stands for the number of tokens held in the prompt cache: building sets it, cached
    // generation extends it, trimming shortens it.
    int64_t cache_len = 0;
};

// Plays the model side of the asker and writes everything into a Script owned by the test. It
// keeps only a reference, so the Script has to be declared before the asker and outlive it.
class ScriptedBackend : public AskerBackend {
public:
    explicit ScriptedBackend(Script& s) : s_(s) {}
    std::string render(const std::string& system, const std::string& user) override {
        // The system text comes first and the question follows the user marker, so two prompts
        // with the same system text share everything up to and including "user\n". That shared
        // part is what can be cached.
        return "<|im_start|>system\n" + system + "<|im_end|>\n<|im_start|>user\n" + user + "<|im_end|>\n";
    }
    // One "token" per byte; with `mismatch`, the byte after the user-turn marker joins it.
    std::vector<int> encode(const std::string& text) override {
        // Bytes are widened as plain char, so Cyrillic may give negative ids where char is signed.
        // That does no harm, because bytes() below converts in the same way and ids are only
        // compared for equality.
        std::vector<int> ids(text.begin(), text.end());
        const size_t at = text.find("user\n");
        // at + 4 is the line break that ends the marker. It changes only when text follows it, so
        // the prefix encoded alone keeps its normal last id while the full prompt has 9999 there,
        // and the prompt no longer begins with the prefix.
        if (s_.mismatch && at != std::string::npos && at + 5 < text.size()) ids[at + 4] = 9999;
        return ids;
    }
    void build_cache(const std::vector<int>& prefix) override {
        ++s_.builds;
        if (s_.fail_build) throw std::runtime_error("нет памяти");
        s_.prefixes.push_back(prefix);
        s_.cache_len = static_cast<int64_t>(prefix.size());
    }
    void drop_cache() override { s_.cache_len = 0; }
    int64_t cache_length() override { return s_.cache_len; }
    void trim_cache(int64_t n) override {
        ++s_.trims;
        s_.cache_len -= n;
    }
    Answer generate_cached(const std::vector<int>& rest, int max_tokens) override {
        ++s_.cached;
        // The cache grows before the scripted failure, so a failed generation also leaves it too
        // long and has to be trimmed. The extra 2 make the growth differ from rest.size():
        // trimming by the question's length alone would leave two tokens behind.
        s_.cache_len += static_cast<int64_t>(rest.size()) + 2;
        if (s_.fail_cached) throw std::runtime_error("сбой ядра");
        // Three tokens here against four in generate_plain, so the asker's token total tells which
        // path gave each answer.
        return {"да", std::min(3, max_tokens)};
    }
    Answer generate_plain(const std::string&, int max_tokens) override {
        ++s_.plain;
        if (s_.fail_plain) throw std::runtime_error("сбой ядра");
        return {"да", std::min(4, max_tokens)};
    }

private:
    Script& s_;
};

// Expected ids for a prefix, converted exactly as encode() does it.
std::vector<int> bytes(const std::string& s) { return std::vector<int>(s.begin(), s.end()); }

}  // namespace

TEST(EmbeddedAsker, PromptCacheIsBuiltOncePerSystemTextAndTrimmedBack) {
    Script s;
    auto asker = make_asker_with(std::make_unique<ScriptedBackend>(s));
    EXPECT_EQ(asker->ask("Инструкция А", "вопрос 1"), "да");
    EXPECT_EQ(asker->ask("Инструкция А", "вопрос 2", 64), "да");
    EXPECT_EQ(s.builds, 1);
    ASSERT_EQ(s.prefixes.size(), 1u);
    // The cached prefix ends right after the user marker and holds nothing of the question,
    // otherwise it could not serve the second question.
    EXPECT_EQ(s.prefixes[0], bytes("<|im_start|>system\nИнструкция А<|im_end|>\n<|im_start|>user\n"));
    EXPECT_EQ(s.cached, 2);
    EXPECT_EQ(s.plain, 0);
    EXPECT_EQ(s.cache_len, static_cast<int64_t>(s.prefixes[0].size()));  // trimmed back after each answer

    asker->ask("Инструкция Б", "вопрос 3");
    // A new system text replaces the cached prefix, so the second build belongs to "Инструкция Б".
    EXPECT_EQ(s.builds, 2);
    EXPECT_EQ(s.prefixes[1], bytes("<|im_start|>system\nИнструкция Б<|im_end|>\n<|im_start|>user\n"));
    // Three cached answers of 3 tokens each.
    EXPECT_EQ(asker->tokens(), 9);
}

TEST(EmbeddedAsker, MismatchedPrefixIsAnsweredWithoutTheCacheWhichStaysOn) {
    Script s;
    auto asker = make_asker_with(std::make_unique<ScriptedBackend>(s));
    // Ids that differ at the join would make a cached answer start from the wrong tokens, so this
    // question has to go through generate_plain.
    s.mismatch = true;
    llm_test::LogCapture log;
    asker->ask("И", "вопрос");
    EXPECT_EQ(s.plain, 1);
    EXPECT_EQ(s.cached, 0);
    s.mismatch = false;
    asker->ask("И", "вопрос");
    EXPECT_EQ(s.cached, 1);
    // One build over both questions: a mismatch belongs to the single prompt and neither discards
    // the cache nor logs the warning that it was switched off.
    EXPECT_EQ(s.builds, 1);
    EXPECT_EQ(log.text().find("Кэш подсказки"), std::string::npos);
    // 4 tokens from the plain answer and 3 from the cached one.
    EXPECT_EQ(asker->tokens(), 7);
}

TEST(EmbeddedAsker, FailedCacheIsDisabledForGoodWithOneWarning) {
    struct Case {
        bool fail_build, fail_cached;
        const char* error;
    };
    // The cache can break while it is built or while an answer is generated from it. In both cases
    // the same question is still answered, through the plain path.
    for (const Case c : {Case{true, false, "нет памяти"}, Case{false, true, "сбой ядра"}}) {
        SCOPED_TRACE(c.error);
        Script s;
        s.fail_build = c.fail_build;
        s.fail_cached = c.fail_cached;
        auto asker = make_asker_with(std::make_unique<ScriptedBackend>(s));
        llm_test::LogCapture log;
        // The second "А" would show a retry for the same system text and "Б" a retry for a new
        // one. The single build counted below rules out both.
        for (const char* sys : {"А", "А", "Б"}) EXPECT_EQ(asker->ask(sys, "вопрос"), "да");
        EXPECT_EQ(s.builds, 1);
        EXPECT_EQ(s.plain, 3);
        EXPECT_EQ(s.trims, c.fail_cached ? 1 : 0);  // trimmed back even though generation failed
        const std::string warn = std::string("Кэш подсказки судьи отключён, дальше без него: ") + c.error;
        const std::string text = log.text();
        EXPECT_NE(text.find(warn), std::string::npos) << text;
        // The first and the last match are at the same place, so the warning was logged once for
        // three questions.
        EXPECT_EQ(text.find(warn), text.rfind(warn));
        // Three plain answers of 4 tokens. The failed cached attempt adds nothing to the total.
        EXPECT_EQ(asker->tokens(), 12);
    }
    Script s;
    // With the plain path broken too there is nothing left to fall back to. The error then carries
    // the plain generation's message, not the "нет памяти" of the failed build.
    s.fail_build = s.fail_plain = true;
    auto asker = make_asker_with(std::make_unique<ScriptedBackend>(s));
    try {
        asker->ask("А", "вопрос");
        FAIL();
    } catch (const EmbeddedLLMError& e) {
        EXPECT_STREQ(e.what(), "Генерация не удалась: сбой ядра");
    }
}

namespace {

// Hands the pieces to the extraction one by one, as long as it wants them.
Generation scripted(std::vector<std::string> pieces, const std::string& last_finish, int* taken = nullptr,
                    int* budget_seen = nullptr) {
    // Captures by value, so the pieces live as long as the returned function. The two pointers are
    // copied as pointers and must stay valid until the extraction has run.
    return [=](int budget, const PieceSink& sink) {
        if (budget_seen) *budget_seen = budget;
        for (size_t i = 0; i < pieces.size(); ++i) {
            // Recorded before the sink is called, so the piece at which the extraction says stop
            // is included in the count.
            if (taken) *taken = static_cast<int>(i + 1);
            // Each piece counts as one token and passes the running total. The finish reason comes
            // with the last piece only, so a run stopped earlier never delivers it.
            if (!sink(pieces[i], static_cast<long long>(i + 1), i + 1 == pieces.size() ? last_finish : "")) return;
        }
    };
}

}  // namespace

TEST(EmbeddedExtract, StopReasonsAndUsage) {
    llm_test::LogCapture log;
    int budget = 0;
    auto r = _extract_with(scripted({"[{\"text\": \"Иванов И.И.\", ", "\"type\": \"person\"}]", ""}, "stop", nullptr, &budget), 40);
    // 40 × 3 = 120 is below the floor, so the generation is given 1000.
    EXPECT_EQ(budget, 1000);
    ASSERT_EQ(r.entities.size(), 1u);
    // The empty third piece adds no text but still counts as a token and brings the "stop" reason.
    EXPECT_EQ(r.usage.dump(), R"({"stop_reason":"stop","local_completion_tokens":3})");
    EXPECT_EQ(log.text().find("остановлена"), std::string::npos);

    // The budget ran out inside the list: the complete elements are kept.
    r = _extract_with(scripted({"[{\"text\": \"Иванов\", \"type\": \"person\"}, ", "{\"text\": \"Пет"}, "length"), 400);
    ASSERT_EQ(r.entities.size(), 1u);
    // The runtime's "length" is reported as "cap". The budget named in the log line below is 400 ×
    // 3 = 1200.
    EXPECT_EQ(r.usage.dump(), R"({"stop_reason":"cap","local_completion_tokens":2})");
    EXPECT_NE(log.text().find("Встроенная модель остановлена: cap (сгенерировано 2 токенов, потолок 1200, документ 400 токенов)"),
              std::string::npos)
        << log.text();

    // A model repeating itself is stopped at once.
    std::vector<std::string> pieces = {"["};
    // With "[" this makes 101 pieces. The "length" reason sits on the last one and is never
    // reached, so "loop" can only come from the detector.
    for (int i = 0; i < 100; ++i) pieces.push_back("{\"text\": \"ООО Ромашка\", \"type\": \"org\"}, ");
    int taken = 0;
    r = _extract_with(scripted(pieces, "length", &taken), 10);
    EXPECT_EQ(taken, 27);  // "[", the first, then 25 repeats
    EXPECT_EQ(r.usage["stop_reason"], "loop");
    EXPECT_EQ(r.usage["local_completion_tokens"], 27);
    ASSERT_FALSE(r.entities.empty());
    EXPECT_NE(log.text().find("Встроенная модель остановлена: loop (сгенерировано 27 токенов"), std::string::npos);

    // No piece at all leaves an empty answer, which the parser refuses as unusable.
    try {
        _extract_with(scripted({}, "stop"), 10);
        FAIL();
    } catch (const EmbeddedLLMError& e) {
        // rfind with position 0 matches only at the start, so this checks the beginning of the
        // message and leaves its tail free.
        EXPECT_EQ(std::string(e.what()).rfind("Embedded model returned non-JSON content", 0), 0u) << e.what();
    }

    // A failing generation names the engine step.
    try {
        _extract_with([](int, const PieceSink&) { throw std::runtime_error("нет памяти"); }, 10);
        FAIL();
    } catch (const EmbeddedLLMError& e) {
        EXPECT_STREQ(e.what(), "Генерация не удалась: нет памяти");
    }
}

// Points HOME and the hub cache into a temporary folder, so models installed on the machine cannot
// influence the result. A loaded model is held for the whole process, so it is dropped before each
// test and again after it, while the folder still exists.
class EmbeddedOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("HOME", home.path().string());
        env.set("HF_HUB_CACHE", (home.path() / "hub").string());
        clear_cache();
    }
    void TearDown() override { clear_cache(); }
    fs::path finetuned_dir() const { return home.path() / ".nimbrel" / "models" / "qwen3-1.7b-nimbrel"; }
    llm_test::TempDir home;
    llm_test::EnvGuard env;
};

TEST_F(EmbeddedOnDisk, MissingAndBrokenModelsFailWithTheUsersMessage) {
    try {
        extract(U"текст", std::string("qwen3-8b"));
        FAIL();
    } catch (const EmbeddedLLMError& e) {
        EXPECT_STREQ(e.what(),
                     "Модель Qwen3 8B ещё не скачана — откройте настройки локальной обработки и скачайте её.");
    }
    // Asking for an asker fails at once when the model is absent, not at the first question.
    EXPECT_THROW(make_asker(std::string("qwen3-4b")), EmbeddedLLMError);

    // With both files in place the model counts as downloaded, so the failure comes from loading:
    // "{" is not complete JSON.
    fs::create_directories(finetuned_dir());
    std::ofstream(finetuned_dir() / "config.json") << "{";
    std::ofstream(finetuned_dir() / "model.safetensors") << "x";
    try {
        make_asker(std::string("qwen3-1.7b-nimbrel"));
        FAIL();
    } catch (const EmbeddedLLMError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Не удалось загрузить модель: config.json не читается", 0), 0u) << e.what();
    }
}

TEST_F(EmbeddedOnDisk, AskerOverARealModelAnswersAsAPlainGreedyRun) {
    rt_test::write_model(finetuned_dir(), 71);
    auto asker = make_asker(std::nullopt);  // the fine-tuned model is the default when present
    {
        // The shared model cache is read under its lock, and the inner scope releases the lock
        // before the questions below are asked.
        std::lock_guard lock(model_lock());
        EXPECT_EQ(_cache().model_id, "qwen3-1.7b-nimbrel");
    }
    auto model = runtime::Model::load(finetuned_dir());
    auto tok = runtime::Tokenizer::load(finetuned_dir());
    // The reference run: the whole prompt is encoded in one go and generated with no prompt cache,
    // so any difference in the asker's answer comes from its handling of the cache.
    auto plain = [&](const std::string& system, const std::string& user, int n) {
        runtime::Sampler greedy(0.0);
        std::string text;
        long long count = 0;
        runtime::generate(*model, *tok, tok->encode(runtime::render_chat(system, user)), n, greedy,
                          [&](const runtime::Piece& p) {
                              text += p.text;
                              // Assigned, not added: p.tokens is already the running total, so the
                              // last piece leaves the final count.
                              count = p.tokens;
                              return true;
                          });
        return std::make_pair(text, count);
    };
    long long total = 0;
    // The second pair shares its system text with the first and so meets a cache that has already
    // served an answer. The third question starts with a line break, which a tokenizer may join
    // with the one ending the user marker.
    for (auto [system, user] : {std::pair{"Инструкция судьи", "Это имя? Иванов"}, {"Инструкция судьи", "А это? Москва"},
                                {"Другая инструкция", "\nс переводом строки"}}) {
        SCOPED_TRACE(user);
        const auto want = plain(system, user, 24);
        // Tokens left over from the previous answer, or a prefix cut at the wrong place, would
        // change the greedy output and show up here.
        EXPECT_EQ(asker->ask(system, user, 24), want.first);
        total += want.second;
        EXPECT_EQ(asker->tokens(), total);
    }
    // A second asker reuses the loaded model.
    const auto* held = _cache().model.get();
    make_asker(std::string("qwen3-1.7b-nimbrel"));
    EXPECT_EQ(_cache().model.get(), held);
    clear_cache();
    EXPECT_FALSE(_cache().model);
    EXPECT_FALSE(_cache().model_id);
}
