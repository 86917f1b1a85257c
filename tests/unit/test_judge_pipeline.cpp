// The judge pipeline: stage one, the wide net, the judge and numbering, with its fallbacks.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/llm/embedded_llm_client.h"
#include "core/llm/judge_pipeline.h"
#include "judge_test_support.h"
#include "llm_test_support.h"
#include "runtime_test_support.h"
#include "text/utf.h"

using namespace nimbrel;
using judge_test::ScriptedAsker;

namespace {

// Every test that uses this text finds its candidates by exact search, so changing a character
// here means changing the matching literals below. The person after "Представитель:" and the
// address after "Юридический адрес:" are left out of stage_one() on purpose, so they can only
// reach the results as guesses or recognizer findings.
const std::u32string DOC =
    U"Договор подписали Иванов Иван Иванович и ООО «Ромашка».\n\n"
    U"Представитель: Сидорова Анна\n"
    U"Юридический адрес: 123456, г. Тверь, ул. Мира, д. 5, тел. +7 916 123-45-67";

// Builds a stage-one finding whose occurrences are searched for in DOC, so it does not suit tests
// that use their own text; those fill in RawFinding by hand.
RawFinding raw(std::u32string_view what, std::string type, double conf, std::optional<std::string> subtype = {}) {
    RawFinding r;
    r.type = std::move(type);
    r.subtype = std::move(subtype);
    r.text = std::u32string(what);
    // A type with no default role falls back to the phone role, which fits only because the phone
    // is the sole contact built here.
    r.role = default_role(r.type).empty() ? "Контакт · телефон" : default_role(r.type);
    r.confidence = conf;
    r.occurrences = find_all(DOC, what);
    return r;
}

// Listed in reverse of document order: phone, organisation, person. Expected entity lists run
// person, organisation, phone, so they also check that numbering follows position in the text and
// not input order.
std::vector<RawFinding> stage_one() {
    return {raw(U"+7 916 123-45-67", "contact", 0.95, "phone"), raw(U"ООО «Ромашка»", "org", 0.95),
            raw(U"Иванов Иван Иванович", "person", 0.8)};
}

// The hooks around a scripted asker that the test keeps.
JudgePipelineHooks hooks_for(ScriptedAsker& asker, int* made = nullptr) {
    JudgePipelineHooks h;
    // An empty recognizer leaves stage one and the label-based guesses as the only sources of
    // candidates.
    h.ner = [](std::u32string_view) { return std::vector<ModelFinding>{}; };
    // The lambda holds the asker by reference and the counter by pointer, so both must outlive the
    // hooks. The id check ties these hooks to tests that pass "qwen3-1.7b".
    h.make_asker = [&asker, made](const std::string& id) -> std::unique_ptr<Asker> {
        EXPECT_EQ(id, "qwen3-1.7b");
        if (made) ++*made;
        // The pipeline takes ownership of the asker it is given, while the test must still read
        // its own afterwards. This forwarder is what gets destroyed; its pointer owns nothing.
        // Tokens are forwarded too, since the usage totals depend on them.
        struct Forward : Asker {
            ScriptedAsker* a;
            std::string ask(const std::string& s, const std::string& u, int m) override { return a->ask(s, u, m); }
            std::int64_t tokens() const override { return a->tokens(); }
        };
        auto f = std::make_unique<Forward>();
        f->a = &asker;
        return f;
    };
    return h;
}

std::vector<std::string> texts(const std::vector<Entity>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(u32_to_utf8(e.text));
    return out;
}

}  // namespace

TEST(JudgePipeline, GuessesConfirmedByTheModelJoinTheNumberedEntities) {
    ScriptedAsker asker;
    asker.answers["Сидорова Анна"] = {"ДА"};
    asker.answers["123456, г. Тверь, ул. Мира, д. 5"] = {"НЕ УВЕРЕН"};
    asker.answers["Иванов Иван Иванович"] = {"НЕТ", "НЕТ"};
    std::vector<std::pair<int, int>> reports;
    const auto r = extract_with_judge(DOC, stage_one(), "qwen3-1.7b",
                                      [&](int d, int t) { reports.emplace_back(d, t); }, hooks_for(asker));
    // The rejected person leaves no gap in the numbers; the unconfirmed address guess is gone.
    EXPECT_EQ(texts(r.entities), (std::vector<std::string>{"ООО «Ромашка»", "Сидорова Анна", "+7 916 123-45-67"}));
    // Ids count from one and seq from zero, so the second entity is "e2" with seq 1. Numbers are
    // given after rejection: Иванов is dropped first, which makes ООО «Ромашка» the first entity.
    EXPECT_EQ(r.entities[1].id, "e2");
    EXPECT_EQ(r.entities[1].seq, 1);
    EXPECT_EQ(r.entities[1].role, "Физическое лицо");
    EXPECT_EQ(r.entities[1].status, EntityStatus::CONFIRMED);
    EXPECT_TRUE(r.entities[1].model_checked);
    ASSERT_TRUE(r.stats);
    EXPECT_EQ(r.stats->sent, 4);
    // Two candidates vanish but only one counts as rejected: the person answered "НЕТ". The
    // address guess answered "НЕ УВЕРЕН" is dropped without raising this counter.
    EXPECT_EQ(r.stats->rejected, 1);
    EXPECT_EQ(r.usage.dump(), R"({"local_completion_tokens":15,"stop_reason":"stop","judge_sent":4,"judge_rejected":1,"judge_changed":0})");
    EXPECT_FALSE(r.used_fallback);
    EXPECT_EQ(r.fallback_reason, "");
    EXPECT_EQ(reports.back(), (std::pair<int, int>{4, 4}));
}

TEST(JudgePipeline, WithoutGuessesOrJudgedCandidatesNothingIsAsked) {
    const std::u32string doc = U"Звоните: +7 916 123-45-67.";
    RawFinding phone;
    phone.type = "contact";
    phone.subtype = "phone";
    phone.text = U"+7 916 123-45-67";
    phone.role = "Контакт · телефон";
    phone.confidence = 0.95;
    phone.occurrences = find_all(doc, phone.text);
    ScriptedAsker asker;
    int made = 0;
    const auto r = extract_with_judge(doc, {phone}, "qwen3-1.7b", {}, hooks_for(asker, &made));
    // The asker is created even when there turns out to be nothing to ask.
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(asker.questions.empty());
    EXPECT_EQ(texts(r.entities), (std::vector<std::string>{"+7 916 123-45-67"}));
    // A run with no questions still reports full usage with zeros, unlike the fallback without an
    // asker, where usage is empty.
    EXPECT_EQ(r.usage.dump(), R"({"local_completion_tokens":0,"stop_reason":"stop","judge_sent":0,"judge_rejected":0,"judge_changed":0})");
    EXPECT_FALSE(r.used_fallback);
}

TEST(JudgePipeline, ModelFailingAtTheFifthQuestionKeepsTheFirstFourDecisions) {
    const std::u32string doc = U"Альфа Бета Гамма Дельта Эпсилон Дзета";
    std::vector<RawFinding> found;
    // The words are added in document order, so entity index i matches question i and the checks
    // below can split the results at index 4.
    for (auto w : {U"Альфа", U"Бета", U"Гамма", U"Дельта", U"Эпсилон", U"Дзета"}) {
        RawFinding f;
        f.type = "person";
        f.text = w;
        f.role = "Физическое лицо";
        f.confidence = 0.8;
        f.occurrences = find_all(doc, w);
        found.push_back(f);
    }
    ScriptedAsker asker;
    // The index is zero-based: questions 0 to 3 are answered and the fifth throws. Six candidates
    // therefore split into 4 sent and 2 skipped.
    asker.fail_from = 4;
    const auto r = extract_with_judge(doc, found, "qwen3-1.7b", {}, hooks_for(asker));
    ASSERT_TRUE(r.stats);
    EXPECT_EQ(r.usage["judge_sent"], 4);
    EXPECT_EQ(r.stats->skipped, 2);
    EXPECT_TRUE(r.used_fallback);
    // A failure midway keeps the stats and sets the fallback flag as well, so the flag alone does
    // not mean that no judging took place.
    EXPECT_EQ(r.fallback_reason, r.stats->error);
    EXPECT_EQ(r.fallback_reason, "Генерация не удалась: модель упала на вопросе 5");
    ASSERT_EQ(r.entities.size(), 6u);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(r.entities[i].model_checked, i < 4) << i;
    // A candidate the judge never reached keeps its stage-one confidence.
    EXPECT_EQ(r.entities[4].confidence, 0.8);
}

TEST(JudgePipeline, AnAskerThatCannotBeMadeGivesStageOneWithoutGuesses) {
    JudgePipelineHooks h;
    h.ner = [](std::u32string_view) { return std::vector<ModelFinding>{}; };
    h.make_asker = [](const std::string&) -> std::unique_ptr<Asker> {
        throw EmbeddedLLMError("Модель Qwen3 1.7B ещё не скачана — откройте настройки локальной обработки и скачайте её.");
    };
    const auto r = extract_with_judge(DOC, stage_one(), "qwen3-1.7b", {}, h);
    // Сидорова Анна is missing because a guess needs the model's confirmation, whereas stage-one
    // findings stand without it.
    EXPECT_EQ(texts(r.entities), (std::vector<std::string>{"Иванов Иван Иванович", "ООО «Ромашка»", "+7 916 123-45-67"}));
    EXPECT_TRUE(r.usage.empty());
    EXPECT_FALSE(r.stats);
    EXPECT_TRUE(r.used_fallback);
    EXPECT_NE(r.fallback_reason.find("ещё не скачана"), std::string::npos);

    // Other failures are not the pipeline's to absorb.
    h.make_asker = [](const std::string&) -> std::unique_ptr<Asker> { throw std::logic_error("сломано"); };
    // Only the asker's EmbeddedLLMError becomes a fallback; a std::logic_error from the same hook
    // must reach the caller.
    EXPECT_THROW(extract_with_judge(DOC, stage_one(), "qwen3-1.7b", {}, h), std::logic_error);
}

TEST(JudgePipeline, OfflineRecognizerFindingsAreJudgedToo) {
    ScriptedAsker asker;
    JudgePipelineHooks h = hooks_for(asker);
    h.ner = [](std::u32string_view) {
        return std::vector<ModelFinding>{{U"г. Тверь", "address", "", 0.75}};
    };
    // The second line of the answer proposes new bounds. They must be text found in DOC, and here
    // they extend "г. Тверь" to the right while leaving out the postal code. Сидорова Анна has no
    // scripted answer, so the expected list relies on the asker's default reply confirming her.
    asker.answers["г. Тверь"] = {"ДА\nГРАНИЦА: г. Тверь, ул. Мира, д. 5"};
    const auto r = extract_with_judge(DOC, stage_one(), "qwen3-1.7b", {}, h);
    // The recognizer's place took the address label's spot, so no address guess; the judge widened it.
    std::vector<std::string> want = {"Иванов Иван Иванович", "ООО «Ромашка»", "Сидорова Анна", "г. Тверь, ул. Мира, д. 5",
                                     "+7 916 123-45-67"};
    EXPECT_EQ(texts(r.entities), want);
    EXPECT_TRUE(r.entities[3].bounds_changed);
    EXPECT_EQ(r.stats->changed, 1);
}

// The real runtime over a tiny random model: the answers are nonsense, the plumbing is real.
class JudgePipelineOnDisk : public ::testing::Test {
protected:
    // Pointing HOME and the hub cache at a temporary directory keeps models installed on the
    // machine out of the test. Clearing the cache drops any model that an earlier test left
    // loaded.
    void SetUp() override {
        env.set("HOME", home.path().string());
        env.set("HF_HUB_CACHE", (home.path() / "hub").string());
        embedded::clear_cache();
    }
    void TearDown() override { embedded::clear_cache(); }
    std::filesystem::path model_dir() const { return home.path() / ".nimbrel" / "models" / "qwen3-1.7b-nimbrel"; }
    // Members are destroyed in reverse order, so the environment guard goes before the directory
    // its variables point into.
    llm_test::TempDir home;
    llm_test::EnvGuard env;
};

TEST_F(JudgePipelineOnDisk, RunsOverARealModelAndFallsBackWhenItIsGone) {
    rt_test::write_model(model_dir(), 5);
    std::vector<std::pair<int, int>> reports;
    // No hooks are passed, so the pipeline uses its own recognizer and asker.
    auto r = extract_with_judge(DOC, stage_one(), "qwen3-1.7b-nimbrel",
                                [&](int d, int t) { reports.emplace_back(d, t); });
    ASSERT_TRUE(r.stats) << r.fallback_reason;
    EXPECT_EQ(r.stats->error, "");
    EXPECT_FALSE(r.used_fallback);
    EXPECT_GE(r.stats->sent, 1);
    // The answers are unpredictable, so the test checks a balance instead of exact values: each
    // candidate sent ends in exactly one of the four outcomes.
    EXPECT_EQ(r.stats->sent, r.stats->approved + r.stats->rejected + r.stats->changed + r.stats->unsure);
    EXPECT_EQ(r.usage["judge_sent"], r.stats->sent);
    EXPECT_GT(r.usage["local_completion_tokens"].get<long long>(), 0);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().first, reports.back().second);
    const auto found = texts(r.entities);
    // The phone is not put to the judge, so it must survive whatever the random model says.
    EXPECT_NE(std::find(found.begin(), found.end(), "+7 916 123-45-67"), found.end());

    std::filesystem::remove_all(model_dir());
    // Deleting the files is not enough, because a model still held in the cache could go on
    // answering.
    embedded::clear_cache();
    r = extract_with_judge(DOC, stage_one(), "qwen3-1.7b-nimbrel");
    EXPECT_TRUE(r.used_fallback);
    EXPECT_NE(r.fallback_reason.find("ещё не скачана"), std::string::npos) << r.fallback_reason;
    EXPECT_FALSE(r.stats);
    EXPECT_TRUE(r.usage.empty());
    // No entity may still carry the wide net's provisional role, which would mean an unconfirmed
    // guess had leaked into the fallback result.
    for (const auto& e : r.entities) EXPECT_NE(e.role, judge::WIDE_NET_ROLE);
}
