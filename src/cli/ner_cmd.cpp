/*
 * Runs the shared name recognizer over a file of JSON lines and writes one result line for each
 * valid record, in input order. Failure to open a file or load the recognizer ends the run before
 * any record is read. A bad record is reported and skipped, later ones are still processed, and
 * the run then returns 1.
 */
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/commands.h"
#include "cli/help.h"
#include "core/ner/recognizer.h"
#include "text/json_guard.h"
#include "text/utf.h"

namespace nimbrel::cli {

// nimbrel ner IN.jsonl OUT.jsonl: lines {"id","text"} -> {"id","entities":[{"start","end","type"}]},
// offsets in code points, every tag the recognizer gives (PER, LOC, ORG).
int ner(const std::vector<std::string>& args) {
    if (args.size() != 2) return usage_error("ner", "нужны два файла: входной и выходной");
    std::ifstream in(args[0], std::ios::binary);
    if (!in) {
        std::cerr << "nimbrel ner: не удалось прочитать файл " << args[0] << "\n";
        return 1;
    }
    const ner::Recognizer* rec = nullptr;
    try {
        rec = &ner::shared_recognizer();
    } catch (const std::exception& e) {
        std::cerr << "nimbrel ner: " << e.what() << "\n";
        return 1;
    }
    // Opening truncates the file, so it comes last: an unreadable input or a recognizer that fails
    // to load leaves an earlier result in place.
    std::ofstream out(args[1], std::ios::binary | std::ios::trunc);
    if (!out) {
        std::cerr << "nimbrel ner: не удалось записать файл " << args[1] << "\n";
        return 1;
    }
    std::string line;
    size_t lineno = 0;
    int status = 0;
    while (std::getline(in, line)) {
        ++lineno;
        // Blank lines are skipped silently but already counted, so reported numbers match the
        // file. The \r covers CRLF input, which binary mode leaves as it is.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        nlohmann::ordered_json doc;
        try {
            if (!json_nesting_ok(line))
                throw std::runtime_error("JSON вложен глубже " + std::to_string(MAX_JSON_DEPTH) + " уровней");
            doc = nlohmann::ordered_json::parse(line);
            if (!doc.is_object() || !doc.contains("text") || !doc["text"].is_string())
                throw std::runtime_error("нет строки \"text\"");
        } catch (const std::exception& e) {
            std::cerr << "nimbrel ner: строка " << lineno << ": " << e.what() << "\n";
            status = 1;
            continue;
        }
        const std::u32string text = utf8_to_u32_lossy(doc["text"].get<std::string>());
        nlohmann::ordered_json res;
        res["id"] = doc.contains("id") ? doc["id"] : nlohmann::ordered_json(nullptr);
        res["entities"] = nlohmann::ordered_json::array();
        for (const auto& s : rec->recognize(text))
            res["entities"].push_back({{"start", s.start}, {"end", s.end}, {"type", s.tag}});
        // Indent -1 keeps a record on one line, false leaves Cyrillic unescaped, and replace
        // writes U+FFFD for invalid UTF-8 instead of throwing.
        out << res.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    return status;
}

}  // namespace nimbrel::cli
