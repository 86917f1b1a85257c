#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/commands.h"
#include "core/anonymizer.h"
#include "core/detect/detectors.h"
#include "core/merger.h"
#include "core/ner/local_ner.h"
#include "text/utf.h"

namespace nimbrel::cli {

int anonymize(const std::vector<std::string>& args) {
    std::string path = "-", engine;
    bool as_json = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--json") as_json = true;
        else if (args[i] == "--engine" && i + 1 < args.size()) engine = args[++i];
        else path = args[i];
    }
    if (!engine.empty() && engine != "none") {
        std::cerr << "nimbrel anonymize: only --engine none works offline\n";
        return 2;
    }
    std::string raw;
    if (path == "-") {
        raw.assign(std::istreambuf_iterator<char>(std::cin), {});
    } else {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::cerr << "nimbrel anonymize: cannot read " << path << "\n";
            return 1;
        }
        raw.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::u32string text = utf8_to_u32(raw);
    std::vector<ModelFinding> model;
    if (engine == "none") model = local_ner::extract_entities(text);
    const auto entities = merge(text, stage_one_regex(text), model);
    const std::u32string masked = build_masked_text(text, entities);
    if (!as_json) {
        std::cout << u32_to_utf8(masked);
        return 0;
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : entities) {
        nlohmann::ordered_json occ = nlohmann::ordered_json::array();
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
