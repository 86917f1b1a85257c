// The thorough clipboard hotkey over the real judge pipeline and runtime, with tiny models on
// disk: the model chosen in the settings is the one that judges, the history keeps counts only,
// and a press beside a running extraction gives what it gives alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/eval.h"
#include "core/anonymizer.h"
#include "core/detect/detectors.h"
#include "core/extraction.h"
#include "core/llm/embedded_llm_client.h"
#include "core/llm/judge_pipeline.h"
#include "settings/history.h"
#include "desktop/hotkeys.h"
#include "llm_test_support.h"
#include "runtime_test_support.h"
#include "settings/credential_store.h"
#include "text/utf.h"
#include "file_text.h"
#include "memory_credential_store.h"

using namespace nimbrel;
using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// A name and a phone that stage one finds, and a bank branch that only the wide net guesses:
// the branch is masked only when a model said "Да" to it.
const std::string CLIP =
    "Представитель Гаврилов Семён Аркадьевич, телефон +7 (912) 345-67-89. Оплата через Отделение "
    "«Каменный ручей» банка «Доверие-Кредит», реквизиты в приложении.";
const std::string BRANCH = "Отделение «Каменный ручей» банка «Доверие-Кредит»";

using MemoryStore = nimbrel::testing::MemoryCredentialStore;

class Clipboard : public hotkeys::Platform {
public:
    std::optional<std::string> text;
    std::vector<std::string> notes;
    std::optional<std::string> read_clipboard() override { return text; }
    void write_clipboard(const std::string& t) override { text = t; }
    void notify(const std::string&, const std::string& message) override { notes.push_back(message); }
    void post_to_main(std::function<void()> call) override { call(); }
};

using nimbrel::testing::read_file_text;

class HotkeyJudge : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("HOME", home.path().string());
        env.unset("HF_HUB_CACHE");
        env.unset("HF_HOME");
        previous = credential_store::use_backend(std::make_shared<MemoryStore>());
        embedded::clear_cache();
    }
    void TearDown() override {
        embedded::clear_cache();
        credential_store::use_backend(previous);
    }
    fs::path nimbrel_dir() const { return home.path() / ".nimbrel"; }
    // A random model as the fine-tuned one (the default choice once it is on disk).
    void place_random_finetuned() { rt_test::write_model(nimbrel_dir() / "models" / "qwen3-1.7b-nimbrel", 11); }
    // A model that answers "Да" to everything, as the base model in the model-hub cache.
    void place_yes_saying_base() {
        const fs::path repo = nimbrel_dir() / "hf-cache" / "hub" / "models--mlx-community--Qwen3-1.7B-4bit";
        const std::string rev = "0123456789abcdef0123456789abcdef01234567";
        rt_test::run(std::string(rt_test::PYTHON) + " " + rt_test::quote(rt_test::tool("fixed_answer_qwen3.py")) + " " +
                     rt_test::quote((repo / "snapshots" / rev).string()) + " --answer 'Да' --seed 5");
        fs::create_directories(repo / "refs");
        std::ofstream(repo / "refs" / "main") << rev;
    }
    void select(const std::string& id) {
        fs::create_directories(nimbrel_dir());
        std::ofstream(nimbrel_dir() / "settings.json") << ojson{{"local_model", id}}.dump();
    }
    ojson press(bool thorough) {
        hotkeys::Service svc(platform);  // the real seams: settings, catalogue, pipeline, history file
        platform.text = CLIP;
        platform.notes.clear();
        svc.process_clipboard(thorough);
        return clipboard_history::load();
    }

    llm_test::TempDir home;
    llm_test::EnvGuard env;
    std::shared_ptr<credential_store::Backend> previous;
    Clipboard platform;
};

TEST_F(HotkeyJudge, ThoroughHotkeyJudgesWithTheModelChosenInTheSettings) {
    place_random_finetuned();
    place_yes_saying_base();
    struct Case {
        const char* name;
        bool thorough;
        std::string selected;  // "" = nothing chosen: the default model, the fine-tuned one
        std::string clipboard;
        std::string note;
        ojson by_type;
        bool pending;
    };
    const std::string doubtful = ". Есть сомнительный момент — приглядитесь к уже вставленному тексту сами перед отправкой.";
    const std::vector<Case> cases = {
        // The rules alone: the branch stays, nothing is doubtful.
        {"fast", false, "qwen3-1.7b",
         "Представитель [PERSON_001], телефон [СКРЫТО]. Оплата через " + BRANCH + ", реквизиты в приложении.",
         "✓ Скрыто сущностей: 2.", {{"contact", 1}, {"person", 1}}, false},
        // The settings' choice says "Да" to all: the guess is kept, the name confirmed.
        {"thorough, chosen model", true, "qwen3-1.7b",
         "Представитель [PERSON_001], телефон [СКРЫТО]. Оплата через [COMPANY_001], реквизиты в приложении.",
         "✓ Скрыто сущностей: 3.", {{"contact", 1}, {"org", 1}, {"person", 1}}, false},
        // Nothing chosen: the fine-tuned random model answers nonsense, so the guess is dropped and
        // the name is left to the user.
        {"thorough, default model", true, "",
         "Представитель [PERSON_001], телефон [СКРЫТО]. Оплата через " + BRANCH + ", реквизиты в приложении.",
         "Скрыто сущностей: 2" + doubtful, {{"contact", 1}, {"person", 1}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(nimbrel_dir() / "clipboard_history.json", ec);
        fs::remove(nimbrel_dir() / "settings.json", ec);
        if (!c.selected.empty()) select(c.selected);
        const ojson h = press(c.thorough);
        EXPECT_EQ(platform.text, c.clipboard);
        EXPECT_EQ(platform.notes, std::vector<std::string>{c.note});
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ(h[0]["mode"], c.thorough ? "thorough" : "fast");
        EXPECT_EQ(h[0]["outcome"], "masked");
        EXPECT_EQ(h[0]["by_type"], c.by_type);
        EXPECT_EQ(h[0]["pending"], c.pending);
        EXPECT_EQ(h[0]["fallback"], false);
        // Counts only: no piece of the copied text, nor of its masked form, reaches the file.
        const std::string raw = read_file_text(nimbrel_dir() / "clipboard_history.json");
        for (const char* piece : {"Гаврилов", "Семён", "345-67", "Каменный", "Доверие", "PERSON", "СКРЫТО"})
            EXPECT_EQ(raw.find(piece), std::string::npos) << piece;
    }
}

TEST_F(HotkeyJudge, ModelThatWillNotLoadFallsBackToTheRulesWithTheNote) {
    // Files the catalogue counts as a model, but no model the runtime can read.
    const fs::path dir = nimbrel_dir() / "models" / "qwen3-1.7b-nimbrel";
    fs::create_directories(dir);
    std::ofstream(dir / "config.json") << "{}";
    std::ofstream(dir / "model.safetensors") << "x";
    const ojson h = press(true);
    EXPECT_EQ(platform.text,
              "Представитель [PERSON_001], телефон [СКРЫТО]. Оплата через " + BRANCH + ", реквизиты в приложении.");
    ASSERT_EQ(platform.notes.size(), 1u);
    EXPECT_EQ(platform.notes[0].substr(platform.notes[0].size() - std::string(hotkeys::NOTE_MODEL_FAILED).size()),
              hotkeys::NOTE_MODEL_FAILED);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0]["fallback"], true);
    EXPECT_EQ(h[0]["outcome"], "masked");
}

TEST_F(HotkeyJudge, PressBesideARunningExtractionGivesWhatItGivesAlone) {
    place_random_finetuned();
    const std::u32string doc = utf8_to_u32(CLIP);
    auto judged = [&] {
        std::vector<std::string> out;
        for (const Entity& e : extract_with_judge(doc, stage_one(doc), "qwen3-1.7b-nimbrel").entities)
            out.push_back(u32_to_utf8(e.text) + "|" + std::to_string(e.confidence));
        return out;
    };
    const auto alone = judged();
    press(true);
    const auto pressed_alone = std::make_pair(platform.text, platform.notes);

    // The service's worker and the main thread share the one loaded model.
    std::vector<std::string> beside;
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) beside = judged();
    });
    for (int i = 0; i < 3; ++i) {
        press(true);
        EXPECT_EQ(std::make_pair(platform.text, platform.notes), pressed_alone);
    }
    worker.join();
    EXPECT_EQ(beside, alone);
}

// Court, state-body and register names, party labels and countries that the rules keep visible stay
// visible when the model judges too: with a model that says "Да" to everything, the judged result
// masks all that engine "none" masks (and the guesses it confirmed), never a keep string of the
// corpus, and the thorough hotkey gives the judged text exactly.
TEST_F(HotkeyJudge, EveryModeStartsFromTheSameCleanedFindings) {
    place_yes_saying_base();
    select("qwen3-1.7b");
    const fs::path corpus = fs::path(NIMBREL_SOURCE_DIR) / "tests" / "corpus";
    size_t keeps = 0;
    for (const char* name : {"03_court_decision_district", "12_appeal_ruling", "18_police_statement",
                             "21_court_ruling_bankruptcy", "32_complaint_fas", "40_tax_claim"}) {
        SCOPED_TRACE(name);
        const std::u32string doc = utf8_to_u32(read_file_text(corpus / "docs" / (std::string(name) + ".txt")));
        const cli::Gold gold =
            cli::parse_gold(nlohmann::json::parse(read_file_text(corpus / "gold" / (std::string(name) + ".json"))), doc);
        auto masked = [&](const std::vector<Entity>& entities) {
            std::vector<char> m(doc.size(), 0);
            for (const Entity& e : entities)
                if (e.status != EntityStatus::REJECTED)
                    for (const auto& [s, t] : e.occurrences) std::fill(m.begin() + long(s), m.begin() + long(t), 1);
            return m;
        };
        const auto none = extract_for_review(doc, "none", std::nullopt, StageOneFn(stage_one)).entities;
        const auto judged = extract_with_judge(doc, stage_one(doc), "qwen3-1.7b");
        ASSERT_FALSE(judged.used_fallback) << judged.fallback_reason;
        const auto by_none = masked(none), by_judge = masked(judged.entities);
        for (size_t i = 0; i < doc.size(); ++i)
            if (by_none[i] && !by_judge[i]) {
                ADD_FAILURE() << "masked by engine none only: «" << u32_to_utf8(doc.substr(i > 20 ? i - 20 : 0, 40)) << "»";
                break;
            }
        for (const auto& k : gold.keep) {
            ++keeps;
            for (size_t i = k.start; i < k.end; ++i)
                if (by_none[i] || by_judge[i]) {
                    ADD_FAILURE() << "keep string masked (" << (by_judge[i] ? "judged" : "none") << "): «"
                                  << u32_to_utf8(k.text) << "»";
                    break;
                }
        }
        hotkeys::Service svc(platform);
        platform.text = u32_to_utf8(doc);
        svc.process_clipboard(true);
        EXPECT_EQ(platform.text, u32_to_utf8(build_masked_text(doc, judged.entities)));
    }
    EXPECT_GT(keeps, 20u);  // the documents do hold courts, bodies and labels to keep
}

}  // namespace
