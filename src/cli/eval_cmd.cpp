/*
 * Scores masking against a corpus that pairs docs/NAME.txt with gold/NAME.json. For each document
 * the text is decoded, the gold offsets are checked against it, the detectors run, and their spans
 * are compared with the gold character by character. The raw counts are added into one running
 * score, from which the per-type table and the closing summary line are computed. Offsets
 * throughout are code points in half-open ranges. The scorer indexes by gold offsets without
 * checking them, so gold has to come through the parser with the same text.
 */
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/commands.h"
#include "cli/help.h"
#include "cli/eval.h"
#include "core/detect/detectors.h"
#include "core/extraction.h"
#include "core/merger.h"
#include "core/ner/local_ner.h"
#include "text/strings.h"
#include "text/utf.h"

namespace nimbrel::cli {
namespace fs = std::filesystem;

namespace {

// Serves both as the list of types accepted in gold and as the row order of the per-type table.
const char* const TYPES[] = {"person", "org", "address", "contact", "id"};

// Line breaks and tabs become spaces so that a quoted fragment stays on one report line.
std::string guillemets(std::u32string_view s) {
    std::u32string flat(s);
    for (char32_t& c : flat)
        if (c == U'\n' || c == U'\t' || c == U'\r') c = U' ';
    return "«" + u32_to_utf8(flat) + "»";
}

std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// The last argument is the answer for a zero denominator. With no personal data the leak is 0 and
// recall is 1; with nothing masked, precision is 1.
double ratio(size_t num, size_t den, double empty) { return den == 0 ? empty : double(num) / double(den); }

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// An absent list is accepted and stays empty; a list that is present but malformed throws. Items
// are checked one at a time, and the first bad one stops the parse.
Gold parse_gold(const nlohmann::json& j, std::u32string_view document) {
    if (!j.is_object()) throw std::runtime_error("gold is not a JSON object");
    Gold g;
    for (const char* list : {"pii", "keep"}) {
        if (!j.contains(list)) continue;
        if (!j[list].is_array()) throw std::runtime_error(std::string("\"") + list + "\" is not a list");
        size_t i = 0;
        for (const auto& item : j[list]) {
            const std::string where = std::string(list) + "[" + std::to_string(i++) + "]";
            // Offsets are whole numbers from 0; a JSON library may hold them signed or unsigned.
            auto offset = [&item](const char* key) {
                // A fraction such as 3.0 is refused too, because it is stored as a float and not
                // as an integer.
                return item.contains(key) && item[key].is_number_integer() && item[key].get<int64_t>() >= 0;
            };
            // The order matters: the object test and contains() come before indexing, since item
            // is const and a const lookup of a missing key is undefined.
            if (!item.is_object() || !item.contains("text") || !item["text"].is_string() || !offset("start") ||
                !offset("end"))
                throw std::runtime_error(where + ": needs \"text\", \"start\" and \"end\"");
            GoldItem g_item;
            g_item.text = utf8_to_u32(item["text"].get<std::string>());
            g_item.start = item["start"].get<size_t>();
            g_item.end = item["end"].get<size_t>();
            if (std::string(list) == "pii") {
                g_item.type = item.value("type", "");
                if (std::find(std::begin(TYPES), std::end(TYPES), g_item.type) == std::end(TYPES))
                    throw std::runtime_error(where + ": unknown type \"" + g_item.type + "\"");
            }
            // The range tests run first, so substr only sees a valid start. In "ab cd" the item
            // "cd" must have start 3 and end 5; an empty range is refused even if its text is
            // empty too.
            if (g_item.start >= g_item.end || g_item.end > document.size() ||
                document.substr(g_item.start, g_item.end - g_item.start) != g_item.text)
                throw std::runtime_error(where + ": text[" + std::to_string(g_item.start) + ":" +
                                         std::to_string(g_item.end) + "] is not " + guillemets(g_item.text));
            (std::string(list) == "pii" ? g.pii : g.keep).push_back(std::move(g_item));
        }
    }
    return g;
}

// Works on two flags per character, masked and in_gold, so overlapping masked spans count once.
// Gold ranges must lie inside doc, which parse_gold ensures; masked spans are clipped to its end
// here.
DocScore score_document(std::u32string_view doc, const std::vector<Span>& masked_spans, const Gold& gold) {
    std::vector<char> masked(doc.size(), 0), in_gold(doc.size(), 0);
    for (const auto& [s, e] : masked_spans)
        for (size_t i = s; i < std::min(e, doc.size()); ++i) masked[i] = 1;
    DocScore out;
    for (const GoldItem& g : gold.pii) {
        Tally t;
        t.occurrences = 1;
        for (size_t i = g.start; i < g.end; ++i) {
            // Set before the whitespace skip, so a space inside a gold item also counts as
            // personal data when the extras are collected below.
            in_gold[i] = 1;
            if (is_space(doc[i])) continue;
            ++t.chars;
            if (!masked[i]) ++t.leaked;
        }
        // One visible character is enough to miss the occurrence. For gold "ab cd" with only "ab"
        // masked, chars is 4, leaked is 2 and recalled is 0.
        t.recalled = t.leaked == 0 ? 1 : 0;
        if (!t.recalled)
            out.missed.push_back(g.type + " [" + std::to_string(g.start) + "," + std::to_string(g.end) + ") " +
                                 guillemets(g.text) + " " + std::to_string(t.leaked) + " of " + std::to_string(t.chars) +
                                 " characters visible");
        // The same tally goes to the document total and to its type, so the types always add up to
        // the total. Indexing creates the type's entry on first use.
        for (Tally* into : {&out.total, &out.by_type[g.type]}) {
            into->occurrences += t.occurrences;
            into->recalled += t.recalled;
            into->chars += t.chars;
            into->leaked += t.leaked;
        }
    }
    // Counts for precision go by document character, so a character inside two overlapping gold
    // items is counted once here, though each item's tally above counted it.
    for (size_t i = 0; i < doc.size(); ++i) {
        if (!masked[i] || is_space(doc[i])) continue;
        ++out.masked;
        if (in_gold[i]) ++out.masked_in_gold;
    }
    for (size_t i = 0; i < doc.size();) {  // masked stretches that touch no personal data
        if (!masked[i] || in_gold[i]) {
            ++i;
            continue;
        }
        // A stretch ends at the first visible or gold character. Masking [0, 10) over gold [4, 6)
        // gives two extras, [0, 4) and [6, 10).
        size_t j = i;
        while (j < doc.size() && masked[j] && !in_gold[j]) ++j;
        const auto part = doc.substr(i, j - i);
        // A stretch of bare whitespace, such as a masked space between two gold items, is not
        // reported.
        if (!strip(part).empty())
            out.extras.push_back("[" + std::to_string(i) + "," + std::to_string(j) + ") " + guillemets(part));
        i = j;
    }
    for (const GoldItem& k : gold.keep) {
        std::u32string shown;
        bool hit = false;
        for (size_t i = k.start; i < k.end; ++i) {
            // Masked whitespace is neither a violation nor drawn as a block, so word boundaries
            // stay readable in the report.
            const bool m = masked[i] && !is_space(doc[i]);
            hit = hit || m;
            shown += m ? U'█' : doc[i];
        }
        if (!hit) continue;
        // Counted once per keep string, however many of its characters are masked.
        ++out.keep_violations;
        out.violations.push_back("[" + std::to_string(k.start) + "," + std::to_string(k.end) + ") " + guillemets(k.text) +
                                 " shown as " + guillemets(shown));
    }
    return out;
}

// Adds counts and not ratios, so larger documents weigh more: 1 leaked of 10 and 0 of 90 give 1%
// for the corpus, not the 5% that averaging would give.
void accumulate(DocScore& sum, const DocScore& d) {
    auto add = [](Tally& a, const Tally& b) {
        a.occurrences += b.occurrences;
        a.recalled += b.recalled;
        a.chars += b.chars;
        a.leaked += b.leaked;
    };
    add(sum.total, d.total);
    for (const auto& [k, t] : d.by_type) add(sum.by_type[k], t);
    sum.masked += d.masked;
    sum.masked_in_gold += d.masked_in_gold;
    sum.keep_violations += d.keep_violations;
    sum.missed.insert(sum.missed.end(), d.missed.begin(), d.missed.end());
    sum.violations.insert(sum.violations.end(), d.violations.begin(), d.violations.end());
    sum.extras.insert(sum.extras.end(), d.extras.begin(), d.extras.end());
}

// Leak is a percentage while recall and precision are fractions: 3 leaked characters of 200 print
// as leak=1.500%, and 9 recalled occurrences of 10 as recall=0.900.
std::string summary_line(const DocScore& t) {
    return "leak=" + fmt("%.3f", 100.0 * ratio(t.total.leaked, t.total.chars, 0.0)) + "% recall=" +
           fmt("%.3f", ratio(t.total.recalled, t.total.occurrences, 1.0)) + " precision=" +
           fmt("%.3f", ratio(t.masked_in_gold, t.masked, 1.0)) + " keep_violations=" + std::to_string(t.keep_violations);
}

// nimbrel eval CORPUS_DIR [--engine none|cloud|local] [--model M] [--rules all|six] [-v] [--extras]
int eval(const std::vector<std::string>& args) {
    std::string dir, engine = "none";
    std::optional<std::string> model;
    bool verbose = false, extras = false, six_only = false;
    // An option without its value, a --rules value other than "six" or "all", and a second folder
    // all fail their own branch and end in the usage error.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-v" || args[i] == "--verbose") verbose = true;
        else if (args[i] == "--extras") extras = true;
        else if (args[i] == "--engine" && i + 1 < args.size()) engine = args[++i];
        else if (args[i] == "--model" && i + 1 < args.size()) model = args[++i];
        else if (args[i] == "--rules" && i + 1 < args.size() && (args[i + 1] == "six" || args[i + 1] == "all"))
            six_only = args[++i] == "six";
        else if (dir.empty() && !args[i].empty() && args[i][0] != '-') dir = args[i];
        else return usage_error("eval", "неизвестный или лишний параметр " + args[i]);
    }
    if (dir.empty()) return usage_error("eval", "не указана папка корпуса");
    if (engine != "none" && engine != "cloud" && engine != "local")
        return usage_error("eval", "движок должен быть none, cloud или local");
    const fs::path docs = fs::path(dir) / "docs", golds = fs::path(dir) / "gold";
    std::error_code ec;
    if (!fs::is_directory(docs, ec)) {
        std::cerr << "nimbrel eval: нет папки " << docs.string() << "\n";
        return 1;
    }
    std::vector<fs::path> files;
    // With the error code overload, a folder that cannot be opened yields no entries and is
    // reported by the empty check below.
    for (const auto& e : fs::directory_iterator(docs, ec))
        if (e.is_regular_file() && e.path().extension() == ".txt") files.push_back(e.path());
    // Directory order is unspecified; sorting keeps the output of two runs comparable line by
    // line.
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::cerr << "nimbrel eval: в папке " << docs.string() << " нет документов .txt\n";
        return 1;
    }

    DocScore sum;
    // Starts at 8, the length of the heading "document".
    size_t name_width = 8;
    for (const auto& f : files) name_width = std::max(name_width, f.stem().string().size());
    std::printf("%-*s %8s %6s %8s %7s %9s %5s\n", int(name_width), "document", "chars", "pii", "leak", "recall",
                "precision", "keep");
    for (const auto& f : files) {
        const std::string name = f.stem().string();
        DocScore d;
        std::u32string text;
        try {
            const std::string raw = read_file(f);
            if (!is_valid_utf8(raw)) throw std::runtime_error("not UTF-8");
            text = utf8_to_u32(raw);
            const fs::path gpath = golds / (name + ".json");
            // Gold is parsed against the decoded text because its offsets count code points.
            const Gold gold = parse_gold(nlohmann::json::parse(read_file(gpath)), text);
            // "six": the six first detectors and the plain merge, as before the second line, to
            // compare with what it adds
            std::vector<Entity> entities;
            // Only the pairing of six with no engine skips extract_for_review; the other
            // combinations pass their choice of first stage into it.
            if (six_only && engine == "none")
                entities = merge(text, stage_one_regex(text), local_ner::extract_entities(text));
            else
                entities = extract_for_review(text, engine, model, six_only ? StageOneFn(stage_one_regex) : StageOneFn(stage_one))
                               .entities;
            std::vector<Span> masked;
            // A rejected entity leaves its text visible, so it counts as a leak where it covers
            // gold.
            for (const Entity& e : entities)
                if (e.status != EntityStatus::REJECTED)
                    masked.insert(masked.end(), e.occurrences.begin(), e.occurrences.end());
            d = score_document(text, masked, gold);
        } catch (const std::exception& e) {
            // One failing document, a missing gold file included, ends the run, so no totals are
            // printed for part of a corpus.
            std::cerr << "nimbrel eval: " << name << ": " << e.what() << "\n";
            return 1;
        }
        std::printf("%-*s %8zu %6zu %7s%% %7s %9s %5zu\n", int(name_width), name.c_str(), text.size(),
                    d.total.occurrences, fmt("%.3f", 100.0 * ratio(d.total.leaked, d.total.chars, 0.0)).c_str(),
                    fmt("%.3f", ratio(d.total.recalled, d.total.occurrences, 1.0)).c_str(),
                    fmt("%.3f", ratio(d.masked_in_gold, d.masked, 1.0)).c_str(), d.keep_violations);
        // The name has to be added before accumulate copies the lines into the corpus lists, where
        // nothing else tells the documents apart.
        for (auto* list : {&d.missed, &d.violations, &d.extras})
            for (auto& line : *list) line = name + " " + line;
        accumulate(sum, d);
    }
    std::printf("\n%-8s %11s %7s %8s\n", "type", "occurrences", "recall", "leak");
    for (const char* t : TYPES) {
        // find does not insert, unlike indexing, so a type absent from the gold gets no row.
        const auto it = sum.by_type.find(t);
        if (it == sum.by_type.end()) continue;
        const Tally& x = it->second;
        std::printf("%-8s %11zu %7s %7s%%\n", t, x.occurrences, fmt("%.3f", ratio(x.recalled, x.occurrences, 1.0)).c_str(),
                    fmt("%.3f", 100.0 * ratio(x.leaked, x.chars, 0.0)).c_str());
    }
    if (verbose) {
        std::printf("\n");
        for (const auto& l : sum.missed) std::printf("missed %s\n", l.c_str());
        for (const auto& l : sum.violations) std::printf("keep violated %s\n", l.c_str());
    }
    if (extras) {
        std::printf("\n");
        for (const auto& l : sum.extras) std::printf("masked outside %s\n", l.c_str());
    }
    // Printed last whatever the options, so the corpus result is the final line of standard
    // output.
    std::printf("\n%s\n", summary_line(sum).c_str());
    return 0;
}

}  // namespace nimbrel::cli
