/*
 * Masks the findings in one file or standard input and prints or saves the result, on request with
 * a JSON list of the findings. The input is reduced to UTF-8, checked, decoded to code points and
 * run through the detectors; the single entity list that results feeds the masked text, the DOCX
 * replacements and the JSON. A DOCX written from a DOCX is made from the source file and
 * replacement pairs, while the other outputs are built from the masked text.
 */
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cli/commands.h"
#include "cli/help.h"
#include "core/anonymizer.h"
#include "core/extraction.h"
#include "core/detect/detectors.h"
#include "core/merger.h"
#include "core/ner/local_ner.h"
#include "docs/docx.h"
#include "text/strings.h"
#include "text/utf.h"

namespace nimbrel::cli {
namespace {

// Compares without regard to case, so "act.DOCX" counts; a path with no dot does not.
bool has_docx_extension(const std::string& path) {
    const size_t dot = path.rfind('.');
    return dot != std::string::npos && to_lower(utf8_to_u32_lossy(path.substr(dot))) == U".docx";
}

// Every spelling of every finding at its occurrences maps to the finding's tag.
DocxReplacements replacements_for(std::u32string_view text, const std::vector<Entity>& entities) {
    DocxReplacements out;
    for (const auto& e : entities) {
        // A rejected finding gets no pair, so it adds no replacement to the document.
        if (e.status == EntityStatus::REJECTED) continue;
        const std::u32string tag = utf8_to_u32(compute_id_tag(type_key(e.type), e.subtype, e.text, e.seq));
        // The set keeps one entry per spelling: occurrences reading "abc", "abc" and "ABC" give
        // two pairs with the same tag.
        std::set<std::u32string> variants;
        for (const auto& [s, en] : e.occurrences)
            if (s < en && en <= text.size()) variants.insert(std::u32string(text.substr(s, en - s)));
        // When no occurrence has a usable range, the finding's own text is the one spelling to
        // replace.
        if (variants.empty()) variants.insert(e.text);
        for (const auto& v : variants) out.emplace_back(v, tag);
    }
    return out;
}

}  // namespace

int anonymize(const std::vector<std::string>& args) {
    std::string path = "-", engine, output;
    bool as_json = false;
    // An option that lacks its value fails the i + 1 test and ends in the unknown-parameter
    // branch. A lone "-" is one character long, so it passes the dash test and stands for standard
    // input.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--json") as_json = true;
        else if (args[i] == "--engine" && i + 1 < args.size()) engine = args[++i];
        else if ((args[i] == "-o" || args[i] == "--output") && i + 1 < args.size()) output = args[++i];
        else if (args[i].size() > 1 && args[i][0] == '-') return usage_error("anonymize", "неизвестный параметр " + args[i]);
        else if (path != "-") return usage_error("anonymize", "можно указать только один файл");
        else path = args[i];
    }
    const bool docx_in = path != "-" && has_docx_extension(path);
    if (!engine.empty() && engine != "none") {
        return usage_error("anonymize", "без сети работает только --engine none");
    }
    std::string raw;
    if (docx_in) {
        try {
            raw = u32_to_utf8(extract_text_from_docx(path));
        } catch (const DocxError& e) {
            std::cerr << "nimbrel anonymize: " << path << ": " << e.what() << "\n";
            return 1;
        }
    } else if (path == "-") {
        raw.assign(std::istreambuf_iterator<char>(std::cin), {});
    } else {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::cerr << "nimbrel anonymize: не удалось прочитать файл " << path << "\n";
            return 1;
        }
        raw.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The three input routes meet here, so the strict decoding below only gets valid UTF-8.
    if (!is_valid_utf8(raw)) {
        std::cerr << "nimbrel anonymize: " << (path == "-" ? std::string("стандартный ввод") : path)
                  << ": текст не в кодировке UTF-8\n";
        return 1;
    }
    const std::u32string text = utf8_to_u32(raw);
    // An explicit "--engine none" goes through extract_for_review; with no option, the stage_one
    // findings are merged with an empty second list.
    const auto entities = engine == "none" ? extract_for_review(text, "none", std::nullopt, stage_one).entities
                                           : merge(text, stage_one(text), {});
    const std::u32string masked = build_masked_text(text, entities);
    if (!output.empty()) {
        try {
            if (docx_in) {
                // The summary goes to the error stream, which keeps standard output parseable
                // under --json.
                const std::string cleaned = anonymize_docx(path, output, replacements_for(text, entities)).summary();
                if (!cleaned.empty()) std::cerr << output << ": " << cleaned << "\n";
            } else if (has_docx_extension(output)) {
                generate_docx_from_text(masked, output);
            } else {
                std::ofstream out(output, std::ios::binary | std::ios::trunc);
                out << u32_to_utf8(masked);
                // Flushing before the test pushes buffered bytes out, so a failed open and a
                // failed write both show in the stream state.
                if (!out.flush()) {
                    std::cerr << "nimbrel anonymize: не удалось записать файл " << output << "\n";
                    return 1;
                }
            }
        } catch (const DocxError& e) {
            std::cerr << "nimbrel anonymize: " << output << ": " << e.what() << "\n";
            return 1;
        }
    }
    if (!as_json) {
        if (output.empty()) std::cout << u32_to_utf8(masked);
        return 0;
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : entities) {
        nlohmann::ordered_json occ = nlohmann::ordered_json::array();
        // Offsets are half-open and count code points, not bytes: in "Да 5" the digit is [3, 4),
        // although it is byte 5 in UTF-8.
        for (const auto& [s, en] : e.occurrences) occ.push_back({s, en});
        list.push_back({{"id", e.id},
                        {"type", type_key(e.type)},
                        {"subtype", e.subtype ? nlohmann::ordered_json(*e.subtype) : nlohmann::ordered_json()},
                        {"text", u32_to_utf8(e.text)},
                        {"role", e.role},
                        {"confidence", e.confidence},
                        {"occurrences", occ},
                        {"source", e.source},
                        {"seq", e.seq},
                        {"status", status_value(e.status)},
                        {"corroborated", e.corroborated}});
    }
    nlohmann::ordered_json out = {{"entities", list}, {"masked", u32_to_utf8(masked)}};
    std::cout << out.dump(-1, ' ', false) << "\n";
    return 0;
}

}  // namespace nimbrel::cli
