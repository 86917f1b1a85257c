// Document text of an uploaded DOCX: body paragraphs first, then one line per table row, then
// the blocks of text that stand elsewhere (headers, notes, comments, text boxes ...), each
// opened by its label line.
#include "docs/docx.h"
#include "docs/docx_model.h"
#include "text/strings.h"

namespace nimbrel {

std::u32string extract_text_from_docx(const std::string& path) {
    docx::Document doc = docx::Document::open(path);
    std::vector<std::u32string> entries;
    for (xmlNode* p : doc.body_paragraphs()) {
        std::u32string t = docx::paragraph_text(p);
        if (!docx::is_blank(t)) entries.push_back(std::move(t));
    }
    for (xmlNode* tbl : doc.tables()) {
        for (xmlNode* tr : docx::table_rows(tbl)) {
            std::u32string line;
            bool any = false;
            for (xmlNode* tc : docx::row_cells(tr)) {
                const std::u32string cell = strip(docx::cell_text(tc));
                if (cell.empty()) continue;
                if (any) line += U" | ";
                line += cell;
                any = true;
            }
            if (any) entries.push_back(std::move(line));
        }
    }
    for (const docx::TextBlock& block : docx::extra_blocks(doc, false)) {
        bool labelled = false;
        for (xmlNode* p : block.paragraphs) {
            std::u32string t = docx::paragraph_text(p);
            if (docx::is_blank(t)) continue;
            if (!labelled) entries.push_back(block.label);
            labelled = true;
            entries.push_back(std::move(t));
        }
    }
    std::u32string out;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += U"\n\n";
        out += entries[i];
    }
    return out;
}

}  // namespace nimbrel
