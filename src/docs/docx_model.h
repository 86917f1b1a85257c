// The DOCX object model shared by the reader and the writer: a ZIP package kept in memory,
// the main document part as a libxml2 tree, and the text model over it (body paragraphs,
// tables with grid spans and vertical merges, run lists including hyperlink runs).
#pragma once
#include <libxml/tree.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docs/docx.h"

typedef struct zip zip_t;

namespace nimbrel::docx {

inline constexpr const char* W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr const char* R_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr const char* CONTENT_TYPES_PART = "[Content_Types].xml";

struct XmlDocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;

// What the parts of one document parsed so far hold, against MAX_DOCX_XML_NODES and
// MAX_DOCX_XML_TEXT_BYTES.
struct ParseBudget {
    std::uint64_t nodes = 0;
    std::uint64_t text_bytes = 0;
};

// Parses one part without network access, entity substitution or DTD loading. A part that is
// not well-formed, or that declares a DTD when allow_dtd is false, gives MALFORMED_XML.
// The part's nodes and text are added to the budget while parsing (a part of its own when
// none is given); going over a bound stops the parser and gives TOO_LARGE.
XmlDocPtr parse_part_xml(std::string_view data, const std::string& part_name, bool allow_dtd = false,
                         ParseBudget* budget = nullptr);
// Serialises with an XML declaration stating UTF-8 (and standalone="yes" when the tree says so).
std::string serialize_xml(xmlDoc* doc);

struct ZipEntryInfo {
    std::string name;
    std::uint64_t size = 0;  // declared uncompressed size
    std::int32_t comp_method = 0;
    long long mtime = 0;
};

// A ZIP archive held in memory. Entry names are only ever looked up inside the archive,
// never used as file-system paths.
class Package {
public:
    // Throws DocxError: NOT_ZIP, DAMAGED, TOO_LARGE.
    static Package from_bytes(std::string bytes);
    Package(Package&&) noexcept;
    Package& operator=(Package&&) noexcept;
    ~Package();

    const std::vector<ZipEntryInfo>& entries() const { return entries_; }
    bool has(const std::string& name) const;
    // Unpacked content; throws DAMAGED or TOO_LARGE (also when it unpacks to more than max_bytes).
    std::string read(const std::string& name, std::uint64_t max_bytes = MAX_DOCX_UNCOMPRESSED_BYTES) const;
    // The content of a part about to be parsed as XML: at most MAX_DOCX_XML_PART_BYTES.
    std::string read_xml(const std::string& name) const { return read(name, MAX_DOCX_XML_PART_BYTES); }
    const std::string& bytes() const { return *bytes_; }
    // A new archive: same entries in the same order, the named ones with new content (keeping
    // their time stamp and compression method), the removed ones left out, every other entry
    // copied unchanged.
    std::string with_replaced(const std::vector<std::pair<std::string, std::string>>& parts,
                              const std::vector<std::string>& removed = {}) const;

private:
    Package() = default;
    std::shared_ptr<std::string> bytes_;
    zip_t* za_ = nullptr;
    std::vector<ZipEntryInfo> entries_;
};

// A new archive from (name, content) pairs, in order; deflated unless stored is set.
std::string build_zip(const std::vector<std::pair<std::string, std::string>>& entries, bool stored = false);

// _repair_content_types: a copy of the package in which every part that [Content_Types].xml
// declares as XML but that is not well-formed is re-declared "application/octet-stream".
// Returns the new archive's bytes and sets repaired to the listed entry names.
std::string repair_content_types(const std::string& package_bytes, std::vector<std::string>* repaired = nullptr);

// The content type [Content_Types].xml declares for an archive entry ("" when none).
std::string declared_content_type(xmlDoc* content_types, const std::string& entry_name);
// Entries declared as XML (content type containing "xml") that are not well-formed, in
// archive order, leaving out [Content_Types].xml and the names in skip.
std::vector<std::string> malformed_xml_parts(const Package& pkg, xmlDoc* content_types,
                                             const std::vector<std::string>& skip);

// An opened DOCX: the main document part and its relationships as trees over the package.
class Document {
public:
    // open_docx. Throws DocxError.
    static Document open(const std::string& path);
    static Document open_bytes(std::string bytes);

    Document(Document&&) noexcept = default;
    Document& operator=(Document&&) noexcept = default;

    xmlDoc* xml() const { return doc_.get(); }
    xmlDoc* rels_xml() const { return rels_.get(); }
    const Package& package() const { return *pkg_; }
    const std::string& main_part() const { return main_part_; }
    const std::string& rels_part() const { return rels_part_; }
    // Entries whose declarations the content-types repair changed (empty: opened normally).
    const std::vector<std::string>& repaired_parts() const { return repaired_; }
    // The content type [Content_Types].xml declares for an entry ("" when none).
    std::string content_type(const std::string& entry_name) const;

    // Any XML part of the package as a tree, parsed on first use within the document's bounds
    // (the main part and its relationships are the trees above); nullptr when the package has
    // no such entry. Parts other than the main one may carry a DTD: nothing in it is expanded.
    xmlDoc* part(const std::string& name);
    // The entry name of a tree handed out by part() ("" for any other tree).
    std::string part_name(const xmlDoc* tree) const;
    // Marks a tree handed out by part() as changed, so saving writes it.
    void mark_changed(const xmlDoc* tree);
    // Leaves the entry out of the saved package.
    void remove_part(const std::string& name) { removed_.insert(name); }
    bool is_removed(const std::string& name) const { return removed_.count(name) > 0; }

    std::vector<xmlNode*> body_paragraphs() const;
    std::vector<xmlNode*> tables() const;

    // Replaces the run's text content, keeping w:rPr and content without a text equivalent.
    void set_run_text(xmlNode* run, std::u32string_view text);
    // _strip_hyperlink_target: drops the target of the hyperlink holding this run, and its
    // relationship. Other hyperlinks of the part that share the relationship lose it as well,
    // so no r:id is left pointing at a removed relationship.
    void strip_hyperlink_target(xmlNode* run);
    // The same for one relationship id of a part: its hyperlinks lose the r:id, and the
    // relationship goes unless something other than a hyperlink still refers to it.
    // Returns false when such a reference keeps the relationship.
    bool strip_hyperlink_relationship(xmlDoc* part_tree, const std::string& id);
    // Link addresses removed so far.
    size_t links_stripped() const { return links_stripped_; }

    // Marks the main part as changed by direct edits of the tree.
    void mark_changed() { doc_dirty_ = true; }

    // The package with the main part and its relationships rewritten when they changed.
    std::string to_bytes() const;
    void save(const std::string& path) const;

private:
    Document() = default;
    static Document open_plain(std::string bytes);

    struct OtherPart {
        XmlDocPtr tree;
        bool dirty = false;
    };

    std::unique_ptr<Package> pkg_;
    XmlDocPtr ct_;
    XmlDocPtr doc_;
    XmlDocPtr rels_;
    std::string main_part_, rels_part_;
    std::vector<std::string> repaired_;
    std::map<std::string, OtherPart> others_;
    std::set<std::string> removed_;
    ParseBudget budget_;  // shared by every part parsed into a tree
    size_t links_stripped_ = 0;
    bool doc_dirty_ = false, rels_dirty_ = false, ct_dirty_ = false;
};

// The relationships part of a part ("word/document.xml" -> "word/_rels/document.xml.rels").
std::string rels_part_of(const std::string& part);
// A relationship's target as an entry name, relative targets resolved against the source part's
// folder ("" for external targets and targets leaving the package).
std::string resolve_target(const std::string& source_part, const std::string& target);

bool is_w(const xmlNode* n, const char* local);

// Text model.
std::vector<xmlNode*> table_rows(xmlNode* tbl);
// One cell (the w:tc element) per grid column the row's cells cover; a cell continuing a
// vertical merge stands for the cell above where the merge starts.
std::vector<xmlNode*> row_cells(xmlNode* tr);
std::vector<xmlNode*> cell_paragraphs(xmlNode* tc);
// _iter_all_runs: the paragraph's runs where they stand: direct w:r children and the runs of
// inline containers (hyperlinks, tracked insertions and moves-to, content controls, smart tags,
// simple fields, direction marks), never those of tracked deletions or moves-from.
std::vector<xmlNode*> iter_all_runs(xmlNode* p);
std::u32string run_text(const xmlNode* r);
std::u32string paragraph_text(xmlNode* p);
std::u32string cell_text(xmlNode* tc);
bool is_blank(std::u32string_view s);

// Writer steps.
struct Match {
    size_t start, end;
    const std::u32string* replacement;
};
struct ParagraphReplacement {
    size_t start, end;
    std::u32string text;
};
// Plain, case-sensitive, overlapping occurrences: each search starts one after the last start.
std::vector<std::pair<size_t, size_t>> find_all(std::u32string_view haystack, std::u32string_view needle);
// Longest at a shared start wins; a match beginning inside a kept one is dropped whole.
std::vector<Match> resolve_overlaps(std::vector<Match> matches);
void replace_in_paragraph(Document& doc, xmlNode* paragraph, std::vector<ParagraphReplacement> replacements);
// Returns how many matches were replaced.
size_t anonymize_paragraphs(Document& doc, const std::vector<xmlNode*>& paragraphs, const DocxReplacements& replacements,
                            std::u32string_view separator = U"\n", bool skip_blank = false);

// Text beyond the body and its top-level tables that the lawyer reviews: headers, footers,
// notes, comments, text boxes, nested tables and content controls.
enum class BlockKind { HEADER, FOOTER, FOOTNOTE, ENDNOTE, COMMENT, TEXT_BOX, NESTED_TABLE, CONTENT_CONTROL };
struct TextBlock {
    BlockKind kind;
    std::u32string label;           // the line that opens the block in the document text
    std::vector<xmlNode*> paragraphs;  // every paragraph of the block, in document order
    bool fallback_copy = false;        // a drawing's text repeated for older readers
};
// Blocks of the main part first (in document order), then those of the other parts in archive
// order. Text boxes that only repeat a drawing's text for older readers (mc:Fallback) are left
// out unless with_fallbacks is set; the writer needs them, the reader must not read them twice.
std::vector<TextBlock> extra_blocks(Document& doc, bool with_fallbacks);

// Everything of the package beyond the text blocks: removes tracked deletions, neutralises
// author names, clears personal properties, empties custom data, drops the thumbnail and the
// link addresses that hold a spelling, and replaces spellings in every other text of every XML
// part. Counts what it did into the report.
void clean_package(Document& doc, const DocxReplacements& replacements, DocxCleanup& report);

}  // namespace nimbrel::docx
