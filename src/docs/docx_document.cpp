// The opened DOCX: finding and checking the main part, the content-types repair on open,
// the text model over WordprocessingML, rewriting runs and saving.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "docs/docx_model.h"
#include "text/strings.h"
#include "text/utf.h"

namespace nimbrel::docx {

// Opens a DOCX package, checks that its main part really is WordprocessingML, and hands out
// libxml2 nodes to read and edit. Opening runs open_plain on the original bytes and, if a
// secondary part is malformed, once more on bytes with repaired content types. Reading descends
// from body paragraphs or tables through rows and cells to runs and their text, as raw pointers
// into trees the Document owns. Edits change those trees in place and must reach mark_changed,
// because to_bytes serializes just the trees flagged dirty.
bool is_w(const xmlNode* n, const char* local) {
    return n && n->type == XML_ELEMENT_NODE && n->ns && xmlStrEqual(n->name, BAD_CAST local) &&
           xmlStrEqual(n->ns->href, BAD_CAST W_NS);
}

namespace {

// Word's column limit is 63; a larger span is damage, and honouring it could only blow up.
constexpr int MAX_GRID_SPAN = 64;

constexpr const char* MAIN_CONTENT_TYPES[] = {
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml",
    "application/vnd.ms-word.document.macroEnabled.main+xml",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.template.main+xml",
    "application/vnd.ms-word.template.macroEnabledTemplate.main+xml",
};
// Compared with the end of the relationship Type, so the URI prefix in front of it does not
// matter.
constexpr const char* OFFICE_DOCUMENT_REL_SUFFIX = "/officeDocument";

// Raised by a plain open when some part other than the main one is not well-formed.
struct RepairNeeded {};

[[noreturn]] void fail(DocxErrorKind kind, const std::string& msg) { throw DocxError(kind, msg); }

// A null parent gives null, so lookups can be nested (tcPr, then gridSpan) without a check between
// the steps.
xmlNode* first_w_child(const xmlNode* n, const char* local) {
    for (xmlNode* c = n ? n->children : nullptr; c; c = c->next)
        if (is_w(c, local)) return c;
    return nullptr;
}

// An absent attribute and an empty one both come back as "". With a null ns only an attribute
// without a namespace matches. The value is copied because libxml2 allocates it and it has to go
// back through xmlFree.
std::string prop(const xmlNode* n, const char* name, const char* ns) {
    xmlChar* v = ns ? xmlGetNsProp(n, BAD_CAST name, BAD_CAST ns) : xmlGetNoNsProp(n, BAD_CAST name);
    if (!v) return "";
    std::string s(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return s;
}


// The namespaced attribute wins whenever it is present, even if empty; the unprefixed spelling is
// read only when it is missing.
std::string w_prop(const xmlNode* n, const char* name) {
    if (xmlHasNsProp(n, BAD_CAST name, BAD_CAST W_NS)) return prop(n, name, W_NS);
    return prop(n, name, nullptr);
}

// stoi accepts a leading number, so "2x" reads as 2. Empty, non-numeric and out-of-range values
// throw and become the fallback.
int int_val(const xmlNode* n, int fallback) {
    if (!n) return fallback;
    const std::string v = w_prop(n, "val");
    try {
        return std::stoi(v);
    } catch (...) {
        return fallback;
    }
}

// A missing gridSpan means 1, and the clamp turns 0 into 1 and 500 into 64. A cell therefore
// always advances the grid offset by at least one column.
int grid_span(const xmlNode* tc) {
    const int span = int_val(first_w_child(first_w_child(tc, "tcPr"), "gridSpan"), 1);
    return std::clamp(span, 1, MAX_GRID_SPAN);
}

// Grid columns left empty before the row's first cell. row_cells and tc_at_offset both start
// counting here, which keeps offsets comparable between rows.
int grid_before(const xmlNode* tr) {
    return std::clamp(int_val(first_w_child(first_w_child(tr, "trPr"), "gridBefore"), 0), 0, MAX_GRID_SPAN);
}

// A vMerge without a value continues the merge, as does any value but "restart". A cell with no
// vMerge at all is not part of one.
bool continues_vmerge(const xmlNode* tc) {
    const xmlNode* vm = first_w_child(first_w_child(tc, "tcPr"), "vMerge");
    return vm && w_prop(vm, "val") != "restart";
}

// Finds the cell that starts exactly at the given grid column. With gridBefore 1 and spans 2 and
// 1, cells start at 1 and 3: offset 3 gives the second cell, while offset 2 falls inside the first
// and gives null.
xmlNode* tc_at_offset(xmlNode* tr, int offset) {
    int pos = grid_before(tr);
    for (xmlNode* c = tr->children; c; c = c->next) {
        if (!is_w(c, "tc")) continue;
        if (pos == offset) return c;
        pos += grid_span(c);
        if (pos > offset) return nullptr;
    }
    return nullptr;
}

// Steps over siblings that are not rows, such as whitespace text. Null for the first row, which
// ends the climb in merge_origin.
xmlNode* previous_row(xmlNode* tr) {
    for (xmlNode* p = tr->prev; p; p = p->prev)
        if (is_w(p, "tr")) return p;
    return nullptr;
}

// The cell where a vertical merge continued by tc (at this grid offset) starts; a broken
// chain stops at the highest cell found.
xmlNode* merge_origin(xmlNode* tr, xmlNode* tc, int offset) {
    // Each pass moves up one row, so the loop ends at the table's first row at the latest. The
    // cell above is accepted before its own vMerge is examined, so an unmerged cell above a
    // continuation also becomes the origin.
    while (continues_vmerge(tc)) {
        xmlNode* up = previous_row(tr);
        xmlNode* above = up ? tc_at_offset(up, offset) : nullptr;
        if (!above) break;
        tr = up;
        tc = above;
    }
    return tc;
}

// The characters XML 1.0 allows. Others, such as 0x1 or a lone surrogate, cannot appear in a
// document even as a character reference, so set_run_text drops them.
bool is_valid_xml_char(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Children that the text model reads as text; rewriting a run replaces exactly these.
// A soft hyphen has no character in the text but sits inside words, so it goes too.
bool is_text_child(const xmlNode* c) {
    if (c->type != XML_ELEMENT_NODE || !c->ns || !xmlStrEqual(c->ns->href, BAD_CAST W_NS)) return false;
    const char* n = reinterpret_cast<const char*>(c->name);
    // Page and column breaks are layout, not text, and must survive a rewrite. run_text applies
    // the same test on type; change both together, or a rewrite would delete content that was
    // never read or leave old text behind.
    if (!std::strcmp(n, "br")) {
        const std::string type = w_prop(c, "type");
        return type.empty() || type == "textWrapping";
    }
    return !std::strcmp(n, "t") || !std::strcmp(n, "tab") || !std::strcmp(n, "ptab") || !std::strcmp(n, "cr") ||
           !std::strcmp(n, "noBreakHyphen") || !std::strcmp(n, "softHyphen");
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(DocxErrorKind::IO, "не удалось открыть файл документа");
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) fail(DocxErrorKind::IO, "не удалось прочитать файл документа");
    return data;
}

// Writes next to the target and renames, so a failed write never leaves half a document.
void write_file_atomically(const std::string& path, const std::string& data) {
    // The process id and the counter keep temporary names apart between processes and between
    // concurrent saves in one process. The suffix is added to the full path, so the file lands in
    // the target's directory and rename need not cross a filesystem.
    static std::atomic<unsigned> counter{0};
    const std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // O_EXCL makes an existing file of that name an error instead of overwriting it.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) fail(DocxErrorKind::IO, "не удалось записать файл DOCX: " + path);
    size_t done = 0;
    // write may accept fewer bytes than asked, so the loop resumes from done. An interrupted call
    // is retried; any other failure removes the temporary file before throwing.
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            fail(DocxErrorKind::IO, "не удалось записать файл DOCX: " + path);
        }
        done += static_cast<size_t>(n);
    }
    // close can report a delayed write error, so it is checked first. If it fails, rename is not
    // attempted and the target keeps its old content.
    if (::close(fd) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        fail(DocxErrorKind::IO, "не удалось записать файл DOCX: " + path);
    }
}

// The main part named by the package relationships, else the conventional name.
std::string find_main_part(const Package& pkg, ParseBudget& budget) {
    const std::string fallback = "word/document.xml";
    if (!pkg.has("_rels/.rels")) return fallback;
    XmlDocPtr rels = parse_part_xml(pkg.read_xml("_rels/.rels"), "_rels/.rels", false, &budget);
    const xmlNode* root = xmlDocGetRootElement(rels.get());
    for (const xmlNode* c = root ? root->children : nullptr; c; c = c->next) {
        // The element name is compared without its namespace.
        if (c->type != XML_ELEMENT_NODE || !xmlStrEqual(c->name, BAD_CAST "Relationship")) continue;
        const std::string type = prop(c, "Type", nullptr);
        if (type.size() < std::strlen(OFFICE_DOCUMENT_REL_SUFFIX) ||
            type.compare(type.size() - std::strlen(OFFICE_DOCUMENT_REL_SUFFIX), std::string::npos,
                         OFFICE_DOCUMENT_REL_SUFFIX) != 0)
            continue;
        // Targets here are relative to the package root. Leading slashes go so that
        // "/word/document.xml" matches the entry name "word/document.xml".
        std::string target = prop(c, "Target", nullptr);
        while (!target.empty() && target.front() == '/') target.erase(0, 1);
        if (!target.empty() && pkg.has(target)) return target;
        // Only the first relationship of the right type counts. If its target is empty or absent
        // from the package, the conventional name is used, not a later relationship.
        break;
    }
    return fallback;
}

}  // namespace

// "word/document.xml" gives "word/_rels/document.xml.rels"; a part at the root, "a.xml", gives
// "_rels/a.xml.rels".
std::string rels_part_of(const std::string& part) {
    const size_t slash = part.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : part.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? part : part.substr(slash + 1);
    return dir + "_rels/" + base + ".rels";
}

// Turns a relationship target into a package entry name without a leading slash. From
// "word/document.xml", "../media/a.png" gives "media/a.png", while "/media/a.png" ignores the
// source directory. An empty result means there is no such entry name: the target is empty,
// contains a colon or climbs above the root.
std::string resolve_target(const std::string& source_part, const std::string& target) {
    if (target.empty() || target.find(':') != std::string::npos) return "";  // a URI of its own
    std::vector<std::string> segs;
    std::string path = target;
    if (path.front() != '/') {
        const size_t slash = source_part.rfind('/');
        path = (slash == std::string::npos ? "" : source_part.substr(0, slash + 1)) + path;
    }
    size_t from = 0;
    while (from <= path.size()) {
        size_t to = path.find('/', from);
        if (to == std::string::npos) to = path.size();
        const std::string seg = path.substr(from, to - from);
        if (seg == "..") {
            if (segs.empty()) return "";
            segs.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segs.push_back(seg);
        }
        // For the last segment to equals path.size(), so from passes the end and the loop stops.
        from = to + 1;
    }
    std::string out;
    for (const std::string& seg : segs) out += (out.empty() ? "" : "/") + seg;
    return out;
}

Document Document::open(const std::string& path) { return open_bytes(read_file(path)); }

Document Document::open_bytes(std::string bytes) {
    try {
        // Passed as a copy, since the repair below needs the original bytes if this attempt fails.
        return open_plain(bytes);
    } catch (const RepairNeeded&) {
    }
    std::vector<std::string> listed;
    std::string fixed = repair_content_types(bytes, &listed);
    try {
        Document d = open_plain(std::move(fixed));
        // Set only on this path; a document that opens at the first attempt leaves repaired_ as it
        // was.
        d.repaired_ = std::move(listed);
        return d;
    } catch (const RepairNeeded&) {
        fail(DocxErrorKind::MALFORMED_XML, "документ содержит части с некорректным XML");
    }
}

// The checks for a Word document come before the scan for malformed parts, so a package of another
// kind fails with NOT_WORDPROCESSING and never enters the repair. RepairNeeded must be caught by
// open_bytes, which turns a second one into a DocxError.
Document Document::open_plain(std::string bytes) {
    Document d;
    d.pkg_ = std::make_unique<Package>(Package::from_bytes(std::move(bytes)));
    const Package& pkg = *d.pkg_;
    if (!pkg.has(CONTENT_TYPES_PART))
        fail(DocxErrorKind::NOT_WORDPROCESSING, "в архиве нет [Content_Types].xml — это не документ Word");
    XmlDocPtr ct = parse_part_xml(pkg.read_xml(CONTENT_TYPES_PART), CONTENT_TYPES_PART, false, &d.budget_);
    d.main_part_ = find_main_part(pkg, d.budget_);
    if (!pkg.has(d.main_part_))
        fail(DocxErrorKind::NO_MAIN_PART, "в архиве нет основной части документа (word/document.xml)");

    d.doc_ = parse_part_xml(pkg.read_xml(d.main_part_), d.main_part_, false, &d.budget_);
    const xmlNode* root = xmlDocGetRootElement(d.doc_.get());
    const std::string ctype = declared_content_type(ct.get(), d.main_part_);
    const bool main_type =
        std::any_of(std::begin(MAIN_CONTENT_TYPES), std::end(MAIN_CONTENT_TYPES), [&](const char* t) { return ctype == t; });
    // Both the declared content type and the root element have to agree; neither is enough alone.
    if (!main_type || !is_w(root, "document"))
        fail(DocxErrorKind::NOT_WORDPROCESSING, "архив не является документом Word (основная часть " + d.main_part_ +
                                                    " не является документом WordprocessingML)");

    if (!malformed_xml_parts(pkg, ct.get(), {d.main_part_}).empty()) throw RepairNeeded{};

    d.rels_part_ = rels_part_of(d.main_part_);
    // The relationships part is optional. Its name is set even when rels_ stays null, so code that
    // uses rels_part_ has to test rels_ as well.
    if (pkg.has(d.rels_part_)) d.rels_ = parse_part_xml(pkg.read_xml(d.rels_part_), d.rels_part_, false, &d.budget_);
    d.ct_ = std::move(ct);
    return d;
}

std::string Document::content_type(const std::string& entry_name) const {
    return declared_content_type(ct_.get(), entry_name);
}

// Trees loaded on open are tried first, then those cached in others_, and only then is the part
// parsed and cached. Repeated calls thus return the same tree and edits accumulate in it. The
// Document keeps ownership; null means that the package lacks the part or that it was removed.
xmlDoc* Document::part(const std::string& name) {
    if (name == main_part_) return doc_.get();
    if (name == rels_part_ && rels_) return rels_.get();
    if (name == CONTENT_TYPES_PART) return ct_.get();
    if (auto it = others_.find(name); it != others_.end()) return it->second.tree.get();
    if (!pkg_->has(name) || removed_.count(name)) return nullptr;
    XmlDocPtr tree = parse_part_xml(pkg_->read_xml(name), name, true, &budget_);
    // Taken before the move, which leaves tree empty.
    xmlDoc* raw = tree.get();
    others_[name].tree = std::move(tree);
    return raw;
}

std::string Document::part_name(const xmlDoc* tree) const {
    // Needed before the comparisons: rels_ may be null, and a null tree would then match it.
    if (!tree) return "";
    if (tree == doc_.get()) return main_part_;
    if (tree == rels_.get()) return rels_part_;
    if (tree == ct_.get()) return CONTENT_TYPES_PART;
    for (const auto& [name, p] : others_)
        if (p.tree.get() == tree) return name;
    return "";
}

// Matches by pointer, and a tree this Document does not hold is ignored. An edit that is not
// reported here is left out of to_bytes.
void Document::mark_changed(const xmlDoc* tree) {
    if (!tree) return;
    if (tree == doc_.get()) doc_dirty_ = true;
    else if (tree == rels_.get()) rels_dirty_ = true;
    else if (tree == ct_.get()) ct_dirty_ = true;
    for (auto& [name, p] : others_)
        if (p.tree.get() == tree) p.dirty = true;
}

// Direct children of the body in document order, so paragraphs inside tables or block content
// controls are not included.
std::vector<xmlNode*> Document::body_paragraphs() const {
    std::vector<xmlNode*> out;
    xmlNode* body = first_w_child(xmlDocGetRootElement(doc_.get()), "body");
    for (xmlNode* c = body ? body->children : nullptr; c; c = c->next)
        if (is_w(c, "p")) out.push_back(c);
    return out;
}

// Top-level tables only; one nested in a cell is not listed.
std::vector<xmlNode*> Document::tables() const {
    std::vector<xmlNode*> out;
    xmlNode* body = first_w_child(xmlDocGetRootElement(doc_.get()), "body");
    for (xmlNode* c = body ? body->children : nullptr; c; c = c->next)
        if (is_w(c, "tbl")) out.push_back(c);
    return out;
}

std::vector<xmlNode*> table_rows(xmlNode* tbl) {
    std::vector<xmlNode*> out;
    for (xmlNode* c = tbl->children; c; c = c->next)
        if (is_w(c, "tr")) out.push_back(c);
    return out;
}

// Returns one entry per grid column covered, not one per cell, with continued merges replaced by
// their origin in a row above. With spans 2 and 1 the result is A, A, B. Columns skipped by
// gridBefore get no entry, so an index is then not a grid offset. The same pointer can repeat
// within and across rows, which matters to a caller that edits every entry.
std::vector<xmlNode*> row_cells(xmlNode* tr) {
    std::vector<xmlNode*> out;
    int offset = grid_before(tr);
    for (xmlNode* tc = tr->children; tc; tc = tc->next) {
        if (!is_w(tc, "tc")) continue;
        const int span = grid_span(tc);
        xmlNode* cell = continues_vmerge(tc) ? merge_origin(tr, tc, offset) : tc;
        out.insert(out.end(), static_cast<size_t>(span), cell);
        // Advances by the span of this row's own cell, not the origin's, so later offsets stay
        // true to this row.
        offset += span;
    }
    return out;
}

// Paragraphs of a table nested in the cell are left out.
std::vector<xmlNode*> cell_paragraphs(xmlNode* tc) {
    std::vector<xmlNode*> out;
    for (xmlNode* c = tc->children; c; c = c->next)
        if (is_w(c, "p")) out.push_back(c);
    return out;
}

namespace {

// Inline containers whose runs show where they stand. Tracked deletions and moves-from are not
// among them: their text is not shown, and the writer removes it.
bool is_inline_container(const xmlNode* c) {
    return is_w(c, "hyperlink") || is_w(c, "ins") || is_w(c, "moveTo") || is_w(c, "sdt") ||
           is_w(c, "sdtContent") || is_w(c, "smartTag") || is_w(c, "customXml") || is_w(c, "fldSimple") ||
           is_w(c, "dir") || is_w(c, "bdo");
}

// Containers nest only a few deep in real files; the bound keeps a hostile file from
// turning this into deep recursion.
constexpr int MAX_INLINE_DEPTH = 32;

// Descends into a container where it stands, so runs come out in document order. A container past
// the depth bound is skipped together with its runs.
void collect_runs(xmlNode* parent, std::vector<xmlNode*>& out, int depth) {
    for (xmlNode* c = parent->children; c; c = c->next) {
        if (is_w(c, "r")) out.push_back(c);
        else if (depth < MAX_INLINE_DEPTH && is_inline_container(c)) collect_runs(c, out, depth + 1);
    }
}

}  // namespace

std::vector<xmlNode*> iter_all_runs(xmlNode* p) {
    std::vector<xmlNode*> out;
    collect_runs(p, out, 0);
    return out;
}

// Tabs and breaks become single characters: t "a", tab, t "b" reads as "a", a tab, "b". The UTF-8
// is gathered first and decoded once at the end.
std::u32string run_text(const xmlNode* r) {
    std::string utf8;
    for (const xmlNode* c = r->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE || !c->ns || !xmlStrEqual(c->ns->href, BAD_CAST W_NS)) continue;
        const char* n = reinterpret_cast<const char*>(c->name);
        if (!std::strcmp(n, "t")) {
            for (const xmlNode* t = c->children; t; t = t->next)
                if ((t->type == XML_TEXT_NODE || t->type == XML_CDATA_SECTION_NODE) && t->content)
                    utf8 += reinterpret_cast<const char*>(t->content);
        } else if (!std::strcmp(n, "tab") || !std::strcmp(n, "ptab")) {
            utf8 += '\t';
        } else if (!std::strcmp(n, "br")) {
            const std::string type = w_prop(c, "type");
            if (type.empty() || type == "textWrapping") utf8 += '\n';
        } else if (!std::strcmp(n, "cr")) {
            utf8 += '\n';
        } else if (!std::strcmp(n, "noBreakHyphen")) {
            utf8 += '-';
        }
    }
    return utf8_to_u32_lossy(utf8);
}

// Plain concatenation in iter_all_runs order, so a position in the result maps back to a run by
// adding up run_text lengths.
std::u32string paragraph_text(xmlNode* p) {
    std::u32string out;
    for (xmlNode* r : iter_all_runs(p)) out += run_text(r);
    return out;
}

// Paragraphs "a", "" and "b" give "a\n\nb". A line break inside a paragraph is also '\n', so the
// two cannot be told apart in the result.
std::u32string cell_text(xmlNode* tc) {
    std::u32string out;
    bool first = true;
    for (xmlNode* p : cell_paragraphs(tc)) {
        // Uses a flag, not out.empty(), because an empty first paragraph still needs its
        // separator.
        if (!first) out += U'\n';
        first = false;
        out += paragraph_text(p);
    }
    return out;
}

// An empty string counts as blank.
bool is_blank(std::u32string_view s) {
    return std::all_of(s.begin(), s.end(), [](char32_t c) { return is_space(c); });
}

// Rebuilds the run's text as t, tab and br elements: "a\tb" becomes t, tab, t. Empty text just
// removes the old text children, and the run itself stays. Pointers to the replaced children are
// invalid afterwards.
void Document::set_run_text(xmlNode* run, std::u32string_view text) {
    xmlDoc* doc = run->doc;
    xmlNs* ns = run->ns;
    // Collected before anything is inserted, so the new nodes are not mistaken for old ones.
    std::vector<xmlNode*> old;
    for (xmlNode* c = run->children; c; c = c->next)
        if (is_text_child(c)) old.push_back(c);
    // New content takes the place of the old text; drawings, page breaks and the like stay.
    xmlNode* anchor = old.empty() ? nullptr : old.front();
    // Inserting each node before the same anchor keeps them in order, since each lands right after
    // the previous one. A run that had no text gets them at its end.
    auto add = [&](xmlNode* n) {
        if (anchor) xmlAddPrevSibling(anchor, n);
        else xmlAddChild(run, n);
    };
    std::u32string stretch;
    auto flush = [&] {
        if (stretch.empty()) return;
        xmlNode* t = xmlNewDocNode(doc, ns, BAD_CAST "t", nullptr);
        // Without xml:space="preserve" Word drops spaces at the edges of a t element.
        if (is_space(stretch.front()) || is_space(stretch.back())) xmlNodeSetSpacePreserve(t, 1);
        const std::string utf8 = u32_to_utf8(stretch);
        // The text goes in as a raw text node and is escaped on serialization, so a literal "&"
        // stays as typed.
        xmlAddChild(t, xmlNewDocTextLen(doc, BAD_CAST utf8.data(), static_cast<int>(utf8.size())));
        add(t);
        stretch.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char32_t ch = text[i];
        if (ch == U'\t') {
            flush();
            add(xmlNewDocNode(doc, ns, BAD_CAST "tab", nullptr));
        } else if (ch == U'\n' || ch == U'\r') {
            flush();
            if (ch == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;  // CRLF is one break
            add(xmlNewDocNode(doc, ns, BAD_CAST "br", nullptr));
        } else if (is_valid_xml_char(ch)) {
            // A disallowed character is skipped without ending the stretch, so the text around it
            // stays in one t element.
            stretch += ch;
        }
    }
    flush();
    // Must come after the insertions, because the anchor is one of these nodes. xmlFreeNode does
    // not detach a node, hence the unlink first.
    for (xmlNode* o : old) {
        xmlUnlinkNode(o);
        xmlFreeNode(o);
    }
    mark_changed(run->doc);
}

// Acts only when the run's direct parent is a hyperlink with a relationship id; a link that has
// just an anchor is untouched.
void Document::strip_hyperlink_target(xmlNode* run) {
    xmlNode* link = run->parent;
    if (!is_w(link, "hyperlink") || !xmlHasNsProp(link, BAD_CAST "id", BAD_CAST R_NS)) return;
    strip_hyperlink_relationship(run->doc, prop(link, "id", R_NS));
}

// Returns false when another reference keeps the relationship in place, although the hyperlinks
// have lost their ids by then. True does not prove that a Relationship was found and deleted.
bool Document::strip_hyperlink_relationship(xmlDoc* tree, const std::string& id) {
    // Every hyperlink that shares the relationship loses it too; any other kind of reference
    // keeps the relationship alive so that the package stays valid.
    bool other_refs = false, dropped = false;
    // An explicit stack replaces recursion, so a deeply nested tree cannot exhaust the call stack.
    std::vector<xmlNode*> stack{xmlDocGetRootElement(tree)};
    while (!stack.empty()) {
        xmlNode* n = stack.back();
        stack.pop_back();
        if (!n) continue;
        // Removal waits until the walk is over, because xmlRemoveProp frees the attribute whose
        // next pointer the loop still needs.
        std::vector<xmlAttr*> drop;
        for (xmlAttr* a = n->properties; a; a = a->next) {
            if (!a->ns || !xmlStrEqual(a->ns->href, BAD_CAST R_NS)) continue;
            xmlChar* v = xmlNodeGetContent(reinterpret_cast<xmlNode*>(a));
            const bool same = v && id == reinterpret_cast<const char*>(v);
            if (v) xmlFree(v);
            if (!same) continue;
            // An r:embed with the same id, or an r:id on some other element, counts as another
            // reference.
            if (is_w(n, "hyperlink") && xmlStrEqual(a->name, BAD_CAST "id")) drop.push_back(a);
            else other_refs = true;
        }
        for (xmlAttr* a : drop) xmlRemoveProp(a);
        dropped = dropped || !drop.empty();
        for (xmlNode* c = n->children; c; c = c->next)
            if (c->type == XML_ELEMENT_NODE) stack.push_back(c);
    }
    // Comes before the early return, since the tree has changed even when the relationship stays.
    if (dropped) mark_changed(tree);
    if (other_refs) return false;
    xmlDoc* rels = part(rels_part_of(part_name(tree)));
    xmlNode* root = rels ? xmlDocGetRootElement(rels) : nullptr;
    for (xmlNode* c = root ? root->children : nullptr; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && xmlStrEqual(c->name, BAD_CAST "Relationship") && prop(c, "Id", nullptr) == id) {
            xmlUnlinkNode(c);
            xmlFreeNode(c);
            mark_changed(rels);
            ++links_stripped_;
            // c has just been freed, so the loop must not go on to read c->next.
            break;
        }
    }
    return true;
}

// Leaves the dirty flags set, so a later call writes the same edits again. Parts that were not
// edited are not serialized here.
std::string Document::to_bytes() const {
    std::vector<std::pair<std::string, std::string>> parts;
    if (ct_dirty_) parts.emplace_back(CONTENT_TYPES_PART, serialize_xml(ct_.get()));
    if (doc_dirty_) parts.emplace_back(main_part_, serialize_xml(doc_.get()));
    if (rels_dirty_ && rels_) parts.emplace_back(rels_part_, serialize_xml(rels_.get()));
    // A part that was both edited and removed is passed on only as removed.
    for (const auto& [name, p] : others_)
        if (p.dirty && !removed_.count(name)) parts.emplace_back(name, serialize_xml(p.tree.get()));
    return pkg_->with_replaced(parts, std::vector<std::string>(removed_.begin(), removed_.end()));
}

// The bytes are complete before any file is opened, so a failure while building them leaves the
// disk untouched.
void Document::save(const std::string& path) const { write_file_atomically(path, to_bytes()); }

}  // namespace nimbrel::docx
