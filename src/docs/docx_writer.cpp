// Anonymized DOCX: replacements applied inside the existing runs, across run and paragraph
// boundaries; and new documents written from plain text on a blank template of our own.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "docs/docx.h"
#include "docs/docx_model.h"

namespace nimbrel {
namespace docx {

// Returns half-open ranges and includes overlapping occurrences, because the search resumes one
// character further on: "aa" in "aaa" gives [0,2) and [1,3). An empty needle would match at each
// position, so it returns nothing.
std::vector<std::pair<size_t, size_t>> find_all(std::u32string_view haystack, std::u32string_view needle) {
    std::vector<std::pair<size_t, size_t>> out;
    if (needle.empty()) return out;
    for (size_t pos = haystack.find(needle); pos != std::u32string_view::npos; pos = haystack.find(needle, pos + 1))
        out.emplace_back(pos, pos + needle.size());
    return out;
}

// Leftmost match wins, and the longest among those with the same start. From [0,4), [0,6), [5,8)
// and [6,9) it keeps [0,6) and [6,9). The result is in ascending order and free of overlaps.
std::vector<Match> resolve_overlaps(std::vector<Match> matches) {
    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
        if (a.start != b.start) return a.start < b.start;
        return a.end - a.start > b.end - b.start;
    });
    std::vector<Match> kept;
    long long last_end = -1;
    for (const Match& m : matches) {
        // Ranges are half-open, so a match may begin exactly where the last kept one ended.
        if (static_cast<long long>(m.start) >= last_end) {
            kept.push_back(m);
            last_end = static_cast<long long>(m.end);
        }
    }
    return kept;
}

// Replacement offsets count characters in the joined text of the paragraph's runs, and the ranges
// must not overlap. New text goes into the run where a range starts and so takes that run's
// formatting.
void replace_in_paragraph(Document& doc, xmlNode* paragraph, std::vector<ParagraphReplacement> replacements) {
    const std::vector<xmlNode*> runs = iter_all_runs(paragraph);
    if (runs.empty() || replacements.empty()) return;
    std::vector<std::u32string> texts;
    std::vector<size_t> starts, ends;  // run bounds, fixed before any change
    size_t pos = 0;
    for (xmlNode* r : runs) {
        texts.push_back(run_text(r));
        starts.push_back(pos);
        pos += texts.back().size();
        ends.push_back(pos);
    }
    // Working from right to left keeps the offsets of pending replacements valid. In "abcdef",
    // changing [4,5) to "Q" and then [1,2) to "XYZ" gives "aXYZcdQf"; the other order would shift
    // the second target by two.
    std::stable_sort(replacements.begin(), replacements.end(),
                     [](const ParagraphReplacement& a, const ParagraphReplacement& b) { return a.start > b.start; });
    // Runs that no replacement touches are not written back, so their content stays as it was.
    std::vector<bool> rewritten(runs.size(), false);
    for (const ParagraphReplacement& rep : replacements) {
        size_t a = runs.size(), b = runs.size();
        // Finds run a, which holds the first replaced character, and run b, which holds the last.
        // With runs [0,2) and [2,6), the range [1,2) stays in the first run because an end equal
        // to the run's end still belongs to it. Empty runs satisfy neither test.
        for (size_t i = 0; i < runs.size(); ++i) {
            if (a == runs.size() && starts[i] <= rep.start && rep.start < ends[i]) a = i;
            if (starts[i] < rep.end && rep.end <= ends[i]) {
                b = i;
                break;
            }
        }
        // A range that does not lie within the runs is skipped instead of being applied in part.
        if (a == runs.size() || b == runs.size() || b < a) continue;
        if (a == b) {
            std::u32string& t = texts[a];
            // substr throws when its position is past the end, hence the clamp.
            t = t.substr(0, rep.start - starts[a]) + rep.text + t.substr(std::min(t.size(), rep.end - starts[a]));
        } else {
            // The first run keeps its head and takes the whole replacement, the middle runs are
            // emptied and the last keeps its tail. For "see Iv", "an", "ov!" and [4,10) replaced
            // by "X", the runs become "see X", "" and "!".
            texts[a] = texts[a].substr(0, rep.start - starts[a]) + rep.text;
            for (size_t k = a + 1; k < b; ++k) texts[k].clear();
            texts[b] = texts[b].substr(std::min(texts[b].size(), rep.end - starts[b]));
        }
        for (size_t k = a; k <= b; ++k) rewritten[k] = true;
    }
    for (size_t i = 0; i < runs.size(); ++i)
        if (rewritten[i]) doc.set_run_text(runs[i], texts[i]);
    // Links are handled just for runs whose text changed, so a link elsewhere in the paragraph
    // keeps its target.
    for (size_t i = 0; i < runs.size(); ++i)
        if (rewritten[i]) doc.strip_hyperlink_target(runs[i]);
}

namespace {
// Below this many characters a plain scan per spelling is cheaper than indexing the text.
constexpr size_t INDEX_FROM_CHARS = 4096;
}  // namespace

// Joins the paragraphs with the separator, searches the joined text and hands each paragraph its
// share of the matches, so a spelling may run across a paragraph break. For that to work,
// separator and skip_blank have to agree with how the text was joined when the spellings were
// taken from it. Returns the number of matches kept after overlaps are resolved.
size_t anonymize_paragraphs(Document& doc, const std::vector<xmlNode*>& paragraphs, const DocxReplacements& replacements,
                            std::u32string_view separator, bool skip_blank) {
    std::vector<xmlNode*> group;
    std::vector<size_t> starts, lengths;
    std::u32string joined;
    for (xmlNode* p : paragraphs) {
        std::u32string t = paragraph_text(p);
        if (skip_blank && is_blank(t)) continue;
        // The separator goes in before the start is recorded, so it belongs to no paragraph. "ab"
        // and "cd" joined by two newlines get starts 0 and 4, with lengths 2 and 2.
        if (!group.empty()) joined += separator;
        group.push_back(p);
        starts.push_back(joined.size());
        lengths.push_back(t.size());
        joined += t;
    }
    if (group.empty()) return 0;

    std::vector<Match> matches;
    // Both branches collect the same matches. Each match points at the replacement string inside
    // the caller's list, which must therefore stay unchanged until the end of this function.
    if (joined.size() < INDEX_FROM_CHARS) {
        for (const auto& [spelling, replacement] : replacements) {
            if (spelling.empty()) continue;
            for (const auto& [s, e] : find_all(joined, spelling)) matches.push_back({s, e, &replacement});
        }
    } else {
        // Long texts (the body) are searched through the positions of each spelling's first
        // character: the same occurrences as find_all, without a full scan per spelling.
        std::unordered_map<char32_t, std::vector<size_t>> positions;
        // Filled from left to right, so each list of positions is ascending; the early break below
        // depends on that.
        for (size_t i = 0; i < joined.size(); ++i) positions[joined[i]].push_back(i);
        const std::u32string_view text(joined);
        for (const auto& [spelling, replacement] : replacements) {
            // Also guards front(), which is undefined on an empty string.
            if (spelling.empty()) continue;
            const auto it = positions.find(spelling.front());
            if (it == positions.end()) continue;
            for (const size_t s : it->second) {
                // Later positions are larger still, so none of them can fit either.
                if (s + spelling.size() > text.size()) break;
                if (text.compare(s, spelling.size(), spelling) == 0) matches.push_back({s, s + spelling.size(), &replacement});
            }
        }
    }
    if (matches.empty()) return 0;

    std::vector<std::vector<ParagraphReplacement>> per_paragraph(group.size());
    // Matches of all spellings compete together, so a full name beats a shorter spelling that
    // starts at the same place, whatever their order in the list.
    const std::vector<Match> kept = resolve_overlaps(std::move(matches));
    for (const Match& m : kept) {
        // First paragraph whose range ends after the match starts.
        size_t i = static_cast<size_t>(
            std::upper_bound(starts.begin(), starts.end(), m.start) - starts.begin());
        // upper_bound gives the first paragraph starting after the match start, so the one before
        // it is wanted. With starts 0 and 4, a match at 4 gives 2 and then index 1.
        if (i > 0) --i;
        bool first = true;
        // Cuts the match to each paragraph it touches. For "ab" and "cd" with starts 0 and 4,
        // match [1,5) becomes [1,2) in the first and [0,1) in the second.
        for (; i < group.size() && starts[i] < m.end; ++i) {
            const size_t lo = std::max(m.start, starts[i]);
            const size_t hi = std::min(m.end, starts[i] + lengths[i]);
            // The part of a match that falls on a separator has no paragraph text to replace.
            if (lo >= hi) continue;
            // The first piece carries the replacement and later pieces are just deleted, so the
            // new text appears once. The paragraphs themselves remain, even if emptied.
            per_paragraph[i].push_back({lo - starts[i], hi - starts[i], first ? *m.replacement : std::u32string()});
            first = false;
        }
    }
    // A paragraph gets all its replacements in one call, because their offsets refer to its text
    // before any change.
    for (size_t i = 0; i < group.size(); ++i)
        if (!per_paragraph[i].empty()) replace_in_paragraph(doc, group[i], std::move(per_paragraph[i]));
    // A match spread over several paragraphs counts once.
    return kept.size();
}

namespace {

// A spelling listed twice keeps its first place and takes its last replacement.
DocxReplacements normalized(const DocxReplacements& in) {
    // A→1, B→2, A→3 becomes A→3, B→2.
    DocxReplacements out;
    // The keys view strings in the input, which stays put; views into out could dangle when that
    // vector grows.
    std::map<std::u32string_view, size_t> seen;
    for (const auto& [k, v] : in) {
        if (auto it = seen.find(k); it != seen.end()) {
            out[it->second].second = v;
        } else {
            seen.emplace(k, out.size());
            out.emplace_back(k, v);
        }
    }
    return out;
}

// The main document, styles, settings and property parts need an Override, since the xml Default
// would give them just the generic type. A part added to blank_template may need its own entry
// here.
constexpr const char* TEMPLATE_CONTENT_TYPES =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)"
    R"(<Override PartName="/word/settings.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.settings+xml"/>)"
    R"(<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>)"
    R"(<Override PartName="/docProps/app.xml" ContentType="application/vnd.openxmlformats-officedocument.extended-properties+xml"/>)"
    R"(</Types>)";

// Leads from the package to the main document and the two property parts. Targets are relative to
// the package root.
constexpr const char* TEMPLATE_PACKAGE_RELS =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>)"
    R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties" Target="docProps/app.xml"/>)"
    R"(</Relationships>)";

// Targets here are relative to the folder of the main document, so "styles.xml" means
// word/styles.xml.
constexpr const char* TEMPLATE_DOCUMENT_RELS =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/settings" Target="settings.xml"/>)"
    R"(</Relationships>)";

// A4 portrait with the margins of Russian office paperwork (30/15/20/20 mm).
constexpr const char* TEMPLATE_DOCUMENT =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><w:body>)"
    R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/>)"
    R"(<w:pgMar w:top="1134" w:right="850" w:bottom="1134" w:left="1701" w:header="708" w:footer="708" w:gutter="0"/>)"
    R"(<w:cols w:space="708"/><w:docGrid w:linePitch="360"/></w:sectPr></w:body></w:document>)";

// Generated paragraphs are created without properties, so their look comes from these defaults.
// Font size is given in half-points: 24 means 12 pt.
constexpr const char* TEMPLATE_STYLES =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:docDefaults>)"
    R"(<w:rPrDefault><w:rPr><w:rFonts w:ascii="Times New Roman" w:eastAsia="Times New Roman" w:hAnsi="Times New Roman" w:cs="Times New Roman"/>)"
    R"(<w:sz w:val="24"/><w:szCs w:val="24"/><w:lang w:val="ru-RU" w:eastAsia="ru-RU" w:bidi="ar-SA"/></w:rPr></w:rPrDefault>)"
    R"(<w:pPrDefault><w:pPr><w:spacing w:after="120" w:line="276" w:lineRule="auto"/></w:pPr></w:pPrDefault>)"
    R"(</w:docDefaults>)"
    R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>)"
    R"(<w:style w:type="character" w:default="1" w:styleId="DefaultParagraphFont"><w:name w:val="Default Paragraph Font"/>)"
    R"(<w:uiPriority w:val="1"/><w:semiHidden/><w:unhideWhenUsed/></w:style>)"
    R"(<w:style w:type="table" w:default="1" w:styleId="TableNormal"><w:name w:val="Normal Table"/><w:uiPriority w:val="99"/>)"
    R"(<w:semiHidden/><w:unhideWhenUsed/><w:tblPr><w:tblInd w:w="0" w:type="dxa"/><w:tblCellMar><w:top w:w="0" w:type="dxa"/>)"
    R"(<w:left w:w="108" w:type="dxa"/><w:bottom w:w="0" w:type="dxa"/><w:right w:w="108" w:type="dxa"/></w:tblCellMar></w:tblPr></w:style>)"
    R"(<w:style w:type="numbering" w:default="1" w:styleId="NoList"><w:name w:val="No List"/><w:uiPriority w:val="99"/>)"
    R"(<w:semiHidden/><w:unhideWhenUsed/></w:style>)"
    R"(</w:styles>)";

constexpr const char* TEMPLATE_SETTINGS =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:settings xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
    R"(<w:zoom w:percent="100"/><w:defaultTabStop w:val="708"/><w:characterSpacingControl w:val="doNotCompress"/>)"
    R"(<w:compat><w:compatSetting w:name="compatibilityMode" w:uri="http://schemas.microsoft.com/office/word" w:val="15"/></w:compat>)"
    R"(<w:themeFontLang w:val="ru-RU"/></w:settings>)";

// Holds no creation or modification time, so the generated properties do not depend on when the
// file was made.
constexpr const char* TEMPLATE_CORE =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" )"
    R"(xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" )"
    R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><dc:creator>Nimbrel</dc:creator>)"
    R"(<dc:language>ru-RU</dc:language></cp:coreProperties>)";

constexpr const char* TEMPLATE_APP =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties">)"
    R"(<Application>Nimbrel</Application></Properties>)";

// Entry names have to agree with the part names in the content types, which add a leading slash,
// and with the relationship targets above.
std::string blank_template() {
    return build_zip({{"[Content_Types].xml", TEMPLATE_CONTENT_TYPES},
                      {"_rels/.rels", TEMPLATE_PACKAGE_RELS},
                      {"word/document.xml", TEMPLATE_DOCUMENT},
                      {"word/_rels/document.xml.rels", TEMPLATE_DOCUMENT_RELS},
                      {"word/styles.xml", TEMPLATE_STYLES},
                      {"word/settings.xml", TEMPLATE_SETTINGS},
                      {"docProps/core.xml", TEMPLATE_CORE},
                      {"docProps/app.xml", TEMPLATE_APP}});
}

}  // namespace
}  // namespace docx

// Replaces in the body, then in table cells, then in the other blocks, and cleans the package
// last. The source is just read; the result goes to output_path. The counts in the report leave
// out matches in the body and top-level tables.
DocxCleanup anonymize_docx(const std::string& source_path, const std::string& output_path,
                           const DocxReplacements& replacements) {
    docx::Document doc = docx::Document::open(source_path);
    DocxReplacements reps = docx::normalized(replacements);
    reps.erase(std::remove_if(reps.begin(), reps.end(), [](const auto& r) { return r.first.empty(); }), reps.end());
    // Two newlines with blanks skipped is how the reader joins body paragraphs, so a spelling
    // copied from its text across a paragraph break is found here too.
    docx::anonymize_paragraphs(doc, doc.body_paragraphs(), reps, U"\n\n", true);
    // Each cell is searched by itself, so a match cannot span two cells.
    for (xmlNode* tbl : doc.tables())
        for (xmlNode* tr : docx::table_rows(tbl))
            for (xmlNode* tc : docx::row_cells(tr))
                docx::anonymize_paragraphs(doc, docx::cell_paragraphs(tc), reps, U"\n", false);

    // links_stripped is a running total. With 3 here and 5 at the end, the report shows 2 link
    // targets outside the body and top-level tables.
    const size_t body_links = doc.links_stripped();
    // Every other block is searched like the text the reader gave for it; fallback copies of
    // text boxes too, which the reader skips because they repeat the drawing's text.
    DocxCleanup report;
    for (const docx::TextBlock& block : docx::extra_blocks(doc, true)) {
        const size_t found = docx::anonymize_paragraphs(doc, block.paragraphs, reps, U"\n\n", true);
        const size_t n = block.fallback_copy ? 0 : found;  // counted once, with the drawing's own text
        // Headers share one counter with footers, and footnotes share one with endnotes.
        switch (block.kind) {
            case docx::BlockKind::HEADER:
            case docx::BlockKind::FOOTER: report.headers_footers += n; break;
            case docx::BlockKind::FOOTNOTE:
            case docx::BlockKind::ENDNOTE: report.notes += n; break;
            case docx::BlockKind::COMMENT: report.comments += n; break;
            case docx::BlockKind::TEXT_BOX: report.text_boxes += n; break;
            case docx::BlockKind::NESTED_TABLE: report.nested_tables += n; break;
            case docx::BlockKind::CONTENT_CONTROL: report.content_controls += n; break;
        }
    }
    // Runs before the link difference is taken, so links it strips are counted as well.
    docx::clean_package(doc, reps, report);
    report.link_targets = doc.links_stripped() - body_links;
    doc.save(output_path);
    return report;
}

// Splits the text at each pair of newlines and writes one paragraph per piece. Four newlines
// between "a" and "b" give an empty paragraph in between, and empty text gives a single empty
// paragraph.
void generate_docx_from_text(std::u32string_view text, const std::string& output_path) {
    docx::Document doc = docx::Document::open_bytes(docx::blank_template());
    xmlNode* body = nullptr;
    for (xmlNode* c = xmlDocGetRootElement(doc.xml())->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && xmlStrEqual(c->name, BAD_CAST "body")) body = c;
    // Relies on the template having no whitespace or other node after sectPr. Inserting before it
    // keeps the paragraphs in order and sectPr last, where the format requires it.
    xmlNode* sect = body->last;  // w:sectPr closes the body
    // Reusing the body's namespace object gives new elements the same prefix without another
    // declaration.
    xmlNs* ns = body->ns;
    // The paragraphs are added directly through libxml2, so the document is told of the change
    // explicitly.
    doc.mark_changed();
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(U"\n\n", from);
        const std::u32string_view piece = text.substr(from, at == std::u32string_view::npos ? std::u32string_view::npos : at - from);
        xmlNode* p = xmlNewDocNode(doc.xml(), ns, BAD_CAST "p", nullptr);
        xmlAddPrevSibling(sect, p);
        if (!piece.empty()) doc.set_run_text(xmlNewChild(p, ns, BAD_CAST "r", nullptr), piece);
        if (at == std::u32string_view::npos) break;
        // Skips the two newlines. If they end the text, from equals its size, which substr
        // accepts, and a last empty paragraph is written.
        from = at + 2;
    }
    doc.save(output_path);
}

}  // namespace nimbrel
