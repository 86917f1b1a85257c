// A scripted asker for the judge tests: answers are queued per candidate (the text between
// "[[" and "]]" of the question); "!fail" throws the embedded client's error instead.
#pragma once
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/llm/asker.h"
#include "core/llm/embedded_llm_client.h"
#include "core/models.h"
#include "text/utf.h"

namespace judge_test {

inline constexpr const char* FAIL = "!fail";

// The candidate a question is about.
inline std::string marked(const std::string& question) {
    const size_t a = question.find("[[");
    const size_t b = question.find("]]", a == std::string::npos ? 0 : a);
    if (a == std::string::npos || b == std::string::npos) return {};
    return question.substr(a + 2, b - a - 2);
}

class ScriptedAsker : public nimbrel::Asker {
public:
    std::map<std::string, std::deque<std::string>> answers;  // candidate text -> answers in turn
    std::string otherwise = "ДА";                             // when nothing is queued
    int fail_from = -1;                                        // every question from this index on fails
    std::vector<std::string> systems, questions;
    std::vector<int> limits;

    std::string ask(const std::string& system, const std::string& user, int max_tokens) override {
        std::lock_guard lock(mu_);
        systems.push_back(system);
        questions.push_back(user);
        limits.push_back(max_tokens);
        const int index = static_cast<int>(questions.size()) - 1;
        if (fail_from >= 0 && index >= fail_from)
            throw nimbrel::EmbeddedLLMError("Генерация не удалась: модель упала на вопросе " + std::to_string(index + 1));
        std::string reply = otherwise;
        auto it = answers.find(marked(user));
        if (it != answers.end() && !it->second.empty()) {
            reply = it->second.front();
            it->second.pop_front();
        }
        if (reply == FAIL) throw nimbrel::EmbeddedLLMError("Генерация не удалась: нет памяти");
        tokens_ += 3;
        return reply;
    }
    std::int64_t tokens() const override { return tokens_; }

    // Candidates asked about, in order (a candidate asked twice appears twice).
    std::vector<std::string> asked() const {
        std::vector<std::string> out;
        for (const auto& q : questions) out.push_back(marked(q));
        return out;
    }

private:
    std::mutex mu_;
    std::int64_t tokens_ = 0;
};

// A candidate at every verbatim occurrence of `what` (or only the nth one when nth >= 0).
inline nimbrel::Candidate cand(std::u32string_view doc, std::u32string_view what, std::string type, double conf,
                               std::string source = "gigachat", int nth = -1) {
    nimbrel::Candidate c;
    c.type = std::move(type);
    c.text = std::u32string(what);
    c.confidence = conf;
    c.source = std::move(source);
    c.role = nimbrel::default_role(c.type);
    auto occ = nimbrel::find_all(doc, what);
    if (nth >= 0) occ = {occ.at(static_cast<size_t>(nth))};
    c.occurrences = std::move(occ);
    return c;
}

}  // namespace judge_test
