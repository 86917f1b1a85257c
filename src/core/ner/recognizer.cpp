// Offline recognizer, the driver: runs the rule files in order over one document and turns the labelled
// tokens into spans.
#include "core/ner/recognizer.h"

#include <mutex>

#include "core/ner/recognizer_rules.h"

namespace nimbrel::ner {

namespace detail {

std::vector<NerSpan> Doc::run() {
    tokenize();
    mark_sentences();
    features();
    org_quoted();
    org_phrases();
    addresses();
    triggers();
    base_labels();
    smooth_runs();
    consistency();
    return spans();
}

void Doc::fix(size_t from, size_t to, Label l) {
    for (size_t k = from; k < to && k < t_.size(); ++k) {
        t_[k].lab = l;
        t_[k].fixed = true;
    }
}

std::vector<NerSpan> Doc::spans() const {
    std::vector<NerSpan> out;
    size_t a = 0;
    size_t i = 0;
    while (i < t_.size()) {
        const Label l = t_[i].lab;
        if (l == O) {
            ++i;
            continue;
        }
        // Address ranges come out whole.
        while (a < addr_.size() && addr_[a].second <= t_[i].b) ++a;
        if (a < addr_.size() && addr_[a].first <= t_[i].b && t_[i].e <= addr_[a].second) {
            push(out, addr_[a].first, addr_[a].second, LOC);
            while (i < t_.size() && t_[i].b < addr_[a].second) ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < t_.size() && t_[j].lab == l && !t_[j].nl_before && joinable(j - 1, j)) ++j;
        push(out, t_[i].b, t_[j - 1].e, l);
        i = j;
    }
    return out;
}

bool Doc::joinable(size_t a, size_t b) const {
    // Two spans of one kind next to each other merge only over spaces or an initial's dot.
    if (t_[b].kind == Kind::Punct) return t_[a].init;
    if (t_[a].kind == Kind::Punct) return a > 0 && t_[a - 1].init;
    return true;
}

void Doc::push(std::vector<NerSpan>& out, size_t b, size_t e, Label l) const {
    static const char* names[] = {"", "PER", "LOC", "ORG"};
    if (e <= b) return;
    if (!out.empty() && out.back().end > b) return;
    out.push_back(NerSpan{b, e, names[l], std::u32string(text_.substr(b, e - b))});
}

}  // namespace detail

Recognizer::Recognizer(Lexicon lexicon) : lex_(std::move(lexicon)) {}

std::vector<NerSpan> Recognizer::recognize(std::u32string_view text) const {
    if (text.empty()) return {};
    detail::Doc doc(lex_, text);
    return doc.run();
}

const Recognizer& shared_recognizer() {
    static const Recognizer instance{Lexicon(default_lexicon_path())};
    return instance;
}

}  // namespace nimbrel::ner
