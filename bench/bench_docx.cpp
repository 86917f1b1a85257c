// Reading and anonymizing a 100-page contract DOCX with 200 replacements.
// The contract is generated here: ~300,000 characters of body text in formatted runs
// (names often split over runs, as Word leaves them), plus requisites tables.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "docs/docx.h"
#include "docs/docx_model.h"
#include "text/utf.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::U;

// Measures the cost of reading a DOCX, of writing its anonymized copy, and of both in a row. All
// three benchmarks take their input from contract(), which builds the document XML once as one
// string, zips it, saves it in the temp folder and keeps the path together with the replacement
// table. They call it before their timed loops, so building the file is not part of the figures.
// The two that write share one output path, which differs from the input path.
const char* SURNAMES[] = {"Иванов", "Петров", "Сидоров", "Смирнов", "Кузнецов", "Попов", "Васильев", "Соколов",
                          "Михайлов", "Новиков", "Фёдоров", "Морозов", "Волков", "Алексеев", "Лебедев", "Семёнов",
                          "Егоров", "Павлов", "Козлов", "Степанов"};
// 20 surnames times 10 sets of initials give 200 different names, which is also the number of
// replacements.
const char* INITIALS[] = {"А.А.", "Б.В.", "В.Г.", "Г.Д.", "Д.Е.", "Е.Ж.", "Ж.З.", "И.К.", "К.Л.", "Л.М."};
const char* CLAUSE =
    "Стороны обязуются соблюдать условия настоящего договора, своевременно исполнять принятые на себя "
    "обязательства и незамедлительно уведомлять друг друга об обстоятельствах, препятствующих исполнению. ";

// Text goes into the XML as it is, without escaping, so callers must not pass characters such as &
// or <. The xml:space attribute keeps edge spaces, for example the one after "1. ", which would
// otherwise be open to trimming. With a null rpr the run carries no properties element at all.
std::string run(const std::string& text, const char* rpr = nullptr) {
    return std::string("<w:r>") + (rpr ? std::string("<w:rPr>") + rpr + "</w:rPr>" : "") +
           "<w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
}

struct Contract {
    std::string path;
    nimbrel::DocxReplacements replacements;
};

const Contract& contract() {
    // A function-local static is built on the first call only. The benchmark library may enter a
    // benchmark function several times while it settles the iteration count, and those later calls
    // get the same finished file.
    static const Contract c = [] {
        Contract out;
        std::vector<std::string> names;
        for (const char* s : SURNAMES)
            for (const char* i : INITIALS) names.push_back(std::string(s) + " " + i);
        char tag[32];
        for (size_t k = 0; k < names.size(); ++k) {
            // Tags count from 1 and are padded to three digits, so the first name maps to
            // [PERSON_001] and the last to [PERSON_200]. U() converts the buffer before the next
            // pass overwrites it.
            std::snprintf(tag, sizeof tag, "[PERSON_%03zu]", k + 1);
            out.replacements.emplace_back(U(names[k]), U(tag));
        }
        std::string body;
        // This counter runs on from the paragraphs into the tables. The 600 even paragraphs go
        // through the 200 names three times, and the 200 table rows then start again at the first
        // name and use each one once more.
        size_t name_no = 0;
        for (int p = 0; p < 1200; ++p) {
            body += "<w:p><w:pPr><w:jc w:val=\"both\"/></w:pPr>";
            body += run(std::to_string(p + 1) + ". ", "<w:b/>");
            body += run(CLAUSE);
            if (p % 2 == 0) {
                // A name split over two runs with different formatting, as spell checking leaves it.
                const std::string& n = names[name_no++ % names.size()];
                // The cut is in bytes, not letters. Cyrillic letters take two bytes in UTF-8, so 4
                // bytes are two whole letters: "Ив" goes into the italic run and "анов А.А." into
                // the plain one. An odd offset would split a letter and make the XML invalid.
                body += run("Представитель " + n.substr(0, 4), "<w:i/>");
                body += run(n.substr(4) + " действует на основании доверенности.");
            }
            body += "</w:p>";
        }
        for (int t = 0; t < 5; ++t) {
            body += "<w:tbl><w:tblGrid><w:gridCol/><w:gridCol/><w:gridCol/></w:tblGrid>";
            for (int r = 0; r < 40; ++r) {
                // The name is taken once per row and appears in both the second and the third
                // cell, so a row advances the counter by one but gives two places to replace.
                const std::string& n = names[name_no++ % names.size()];
                body += "<w:tr><w:tc><w:p>" + run("Сторона " + std::to_string(r + 1)) + "</w:p></w:tc>";
                body += "<w:tc><w:p>" + run(n) + "</w:p><w:p>" + run("паспорт 4510 " + std::to_string(100000 + r)) +
                        "</w:p></w:tc>";
                body += "<w:tc><w:p>" + run("Подпись: ________ " + n) + "</w:p></w:tc></w:tr>";
            }
            body += "</w:tbl>";
        }
        const std::string ns = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
                               "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
        const std::string zip = nimbrel::docx::build_zip({
            {"[Content_Types].xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
             "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
             "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
             "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
             "<Override PartName=\"/word/document.xml\" "
             "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
            {"_rels/.rels",
             "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
             "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
             "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
             "officeDocument\" Target=\"word/document.xml\"/></Relationships>"},
            {"word/document.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document " + ns +
                                      "><w:body>" + body + "<w:sectPr/></w:body></w:document>"},
        });
        out.path = (fs::temp_directory_path() / "nimbrel_bench_contract.docx").string();
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before any benchmark opens the file. Binary mode keeps the zip bytes unchanged on every
        // platform.
        std::ofstream(out.path, std::ios::binary) << zip;
        return out;
    }();
    return c;
}

void BM_ReadDocx(benchmark::State& state) {
    const Contract& c = contract();
    size_t chars = 0;
    for (auto _ : state) chars = nimbrel::extract_text_from_docx(c.path).size();
    state.counters["chars"] = static_cast<double>(chars);
}
BENCHMARK(BM_ReadDocx)->Unit(benchmark::kMillisecond);

void BM_AnonymizeDocx(benchmark::State& state) {
    const Contract& c = contract();
    const std::string out = (fs::temp_directory_path() / "nimbrel_bench_contract_out.docx").string();
    for (auto _ : state) nimbrel::anonymize_docx(c.path, out, c.replacements);
    // This is the size of the replacement table, 200, not the number of places changed in the
    // document, which is larger because names repeat.
    state.counters["replacements"] = static_cast<double>(c.replacements.size());
}
BENCHMARK(BM_AnonymizeDocx)->Unit(benchmark::kMillisecond);

// What an upload followed by finalize costs: reading the text, then writing the anonymized copy.
void BM_ReadAndAnonymizeDocx(benchmark::State& state) {
    const Contract& c = contract();
    const std::string out = (fs::temp_directory_path() / "nimbrel_bench_contract_out.docx").string();
    for (auto _ : state) {
        benchmark::DoNotOptimize(nimbrel::extract_text_from_docx(c.path));
        nimbrel::anonymize_docx(c.path, out, c.replacements);
    }
}
BENCHMARK(BM_ReadAndAnonymizeDocx)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
