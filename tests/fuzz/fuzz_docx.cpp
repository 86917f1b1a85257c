// Arbitrary bytes as a DOCX: opening and walking the text model must end in text or DocxError.
#include <cstddef>
#include <cstdint>
#include <string>

#include "docs/docx_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace nimbrel::docx;
    try {
        Document doc = Document::open_bytes(std::string(reinterpret_cast<const char*>(data), size));
        std::u32string text;
        for (xmlNode* p : doc.body_paragraphs()) text += paragraph_text(p);
        for (xmlNode* tbl : doc.tables())
            for (xmlNode* tr : table_rows(tbl))
                for (xmlNode* tc : row_cells(tr)) text += cell_text(tc);
        // Rewriting every run and saving must give a package that opens again.
        for (xmlNode* p : doc.body_paragraphs())
            for (xmlNode* r : iter_all_runs(p)) {
                doc.set_run_text(r, U"[PERSON_001]\t\n");
                doc.strip_hyperlink_target(r);
            }
        Document::open_bytes(doc.to_bytes());
    } catch (const nimbrel::DocxError&) {
    }
    return 0;
}
