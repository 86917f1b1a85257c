// What an anonymized DOCX must not keep beyond its visible text: tracked deletions, author
// names, personal document properties, custom data, the page thumbnail, link addresses that
// hold a finding, and spellings of findings in any other text of the package (field codes,
// alternative texts, properties).
#include <cctype>
#include <cstring>
#include <set>

#include "docs/docx.h"
#include "docs/docx_model.h"
#include "text/utf.h"

namespace nimbrel {
namespace docx {
namespace {

// Property parts are recognised by their declared content type, so their names inside the archive
// do not matter.
constexpr const char* CORE_PROPERTIES_TYPE = "application/vnd.openxmlformats-package.core-properties+xml";
constexpr const char* APP_PROPERTIES_TYPE = "application/vnd.openxmlformats-officedocument.extended-properties+xml";
constexpr const char* CUSTOM_PROPERTIES_TYPE = "application/vnd.openxmlformats-officedocument.custom-properties+xml";
// Relationship types are compared by their ending, because the transitional and strict forms of
// OOXML use different URI prefixes.
constexpr const char* HYPERLINK_REL_SUFFIX = "/hyperlink";
constexpr const char* THUMBNAIL_REL_SUFFIX = "/thumbnail";

// Core and extended properties that name people or say what the document is about.
constexpr const char* CORE_PERSONAL[] = {"creator", "lastModifiedBy", "title", "subject", "keywords", "description"};
constexpr const char* APP_PERSONAL[] = {"Company", "Manager"};
// Attributes that hold text: alternative texts, titles, tooltips and simple field codes.
constexpr const char* TEXT_ATTRIBUTES[] = {"descr", "title", "tooltip", "alt", "instr"};
// Elements whose w:val is text: document variables, form field texts, content control names.
constexpr const char* TEXT_VAL_ELEMENTS[] = {"docVar", "default", "statusText", "helpText", "listEntry", "alias", "tag"};

// Compares local names only: libxml2 keeps the prefix in the node's namespace, so the same name
// under another namespace matches too.
template <size_t N>
bool name_in(const xmlChar* name, const char* const (&list)[N]) {
    for (const char* n : list)
        if (xmlStrEqual(name, BAD_CAST n)) return true;
    return false;
}

bool ends_with(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Reads an attribute that has no namespace, as those of relationships and content types do. A
// missing attribute and an empty one both give "". libxml2 returns an allocated copy, which is
// freed here.
std::string attr(const xmlNode* n, const char* name) {
    xmlChar* v = xmlGetNoNsProp(n, BAD_CAST name);
    if (!v) return "";
    std::string s(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return s;
}

// Works from the attribute node itself, so namespaced attributes such as w:author are read without
// looking up their namespace.
std::string attr_value(xmlAttr* a) {
    xmlChar* v = xmlNodeGetContent(reinterpret_cast<xmlNode*>(a));
    if (!v) return "";
    std::string s(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return s;
}

// True for names ending in "Pr", such as rPr or trPr, the formatting containers of
// WordprocessingML.
bool is_properties(const xmlNode* n) {
    const size_t len = std::strlen(reinterpret_cast<const char*>(n->name));
    return len >= 2 && std::strcmp(reinterpret_cast<const char*>(n->name) + len - 2, "Pr") == 0;
}

// Unlinking comes first because xmlFreeNode frees the node with its subtree but leaves the parent
// and siblings pointing at it.
void free_node(xmlNode* n) {
    xmlUnlinkNode(n);
    xmlFreeNode(n);
}

// Decodes byte by byte, so a letter written as "%D0%90" becomes its two UTF-8 bytes. A percent
// sign without two hex digits after it, as in "100%", is copied unchanged.
std::string percent_decoded(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// One pass over the package for one document. It holds references to the document, the
// replacements and the report, so all three must outlive it. Steps add to the report's counters
// and set its flags without resetting them.
class Cleaner {
public:
    // The UTF-8 copies serve the quick search in replace_in, which would otherwise convert each
    // text of the package to UTF-32.
    Cleaner(Document& doc, const DocxReplacements& reps, DocxCleanup& report) : doc_(doc), reps_(reps), report_(report) {
        for (const auto& [spelling, tag] : reps) utf8_.push_back(u32_to_utf8(spelling));
    }

    void run() {
        // Goes first, so that the loop below skips the parts it removes.
        remove_thumbnail();
        for (const ZipEntryInfo& e : doc_.package().entries()) {
            const std::string& name = e.name;
            // Names ending in a slash are directory entries, and the content types part holds
            // declarations rather than document text.
            if (name == CONTENT_TYPES_PART || name.empty() || name.back() == '/' || doc_.is_removed(name)) continue;
            if (ends_with(name, ".rels")) {
                relationships(name);
                continue;
            }
            const std::string type = doc_.content_type(name);
            // Leaves out pictures and other binary parts, whose content types do not contain
            // "xml".
            if (type.find("xml") == std::string::npos) continue;
            xmlDoc* tree = doc_.part(name);
            xmlNode* root = tree ? xmlDocGetRootElement(tree) : nullptr;
            if (!root) continue;
            bool changed = false;
            if (type == CORE_PROPERTIES_TYPE) changed |= clear_children_named(root, CORE_PERSONAL);
            else if (type == APP_PROPERTIES_TYPE) changed |= clear_children_named(root, APP_PERSONAL) | clear_titles(root);
            else if (type == CUSTOM_PROPERTIES_TYPE) changed |= empty_root(root, report_.properties);
            else if (is_custom_xml_item(name)) changed |= empty_root(root, report_.custom_xml);
            // Runs even on a part just emptied above: its root may still carry attributes, and a
            // properties part keeps the children that were not cleared.
            changed |= walk(root);
            if (changed) doc_.mark_changed(tree);
        }
    }

private:
    // Spellings inside one text; returns how many were replaced.
    size_t replace_in(std::string& utf8) const {
        // A plain byte search settles the common case of no finding at all. Empty spellings are
        // skipped, since find would report them in each text.
        bool any = false;
        for (const std::string& s : utf8_)
            if (!s.empty() && utf8.find(s) != std::string::npos) any = true;
        if (!any) return 0;
        const std::u32string text = utf8_to_u32_lossy(utf8);
        std::vector<Match> matches;
        for (const auto& [spelling, tag] : reps_)
            for (const auto& [s, e] : find_all(text, spelling)) matches.push_back({s, e, &tag});
        const std::vector<Match> kept = resolve_overlaps(std::move(matches));
        std::u32string out;
        size_t at = 0;
        // Copies the gap before each match, then its tag, then moves past the match. This relies
        // on resolve_overlaps returning matches in ascending order without overlap. With "ab"
        // replaced by "[X]", "1ab2" becomes "1[X]2".
        for (const Match& m : kept) {
            out.append(text, at, m.start - at);
            out += *m.replacement;
            at = m.end;
        }
        out.append(text, at, std::u32string::npos);
        utf8 = u32_to_utf8(out);
        return kept.size();
    }

    // Accepts "customXml/item1.xml", which holds the data, but not "customXml/itemProps1.xml",
    // which describes it.
    static bool is_custom_xml_item(const std::string& name) {
        if (name.rfind("customXml/", 0) != 0 || !ends_with(name, ".xml")) return false;
        const std::string base = name.substr(name.rfind('/') + 1);
        return base.rfind("item", 0) == 0 && base.rfind("itemProps", 0) != 0;
    }

    template <size_t N>
    bool clear_children_named(xmlNode* root, const char* const (&names)[N]) {
        bool changed = false;
        for (xmlNode* c = root->children; c; c = c->next) {
            // An element that is already empty is not counted as a change, so the properties flag
            // reports only what was really cleared.
            if (c->type != XML_ELEMENT_NODE || !name_in(c->name, names) || !c->children) continue;
            while (c->children) free_node(c->children);
            changed = true;
        }
        if (changed) report_.properties = true;
        return changed;
    }

    // The extended properties repeat the document's title among the titles of its parts.
    bool clear_titles(xmlNode* root) {
        bool changed = false;
        for (xmlNode* c = root->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE || !xmlStrEqual(c->name, BAD_CAST "TitlesOfParts")) continue;
            // The strings sit below a vector element, hence the descent. Each string element is
            // emptied but kept, so the vector still has the number of entries it declares.
            std::vector<xmlNode*> stack{c};
            while (!stack.empty()) {
                xmlNode* n = stack.back();
                stack.pop_back();
                if (xmlStrEqual(n->name, BAD_CAST "lpstr") || xmlStrEqual(n->name, BAD_CAST "lpwstr")) {
                    changed = changed || n->children;
                    while (n->children) free_node(n->children);
                    continue;
                }
                for (xmlNode* k = n->children; k; k = k->next)
                    if (k->type == XML_ELEMENT_NODE) stack.push_back(k);
            }
        }
        if (changed) report_.properties = true;
        return changed;
    }

    // The flag is set but not cleared here, because several custom XML parts share it and an empty
    // one must not undo an earlier result.
    static bool empty_root(xmlNode* root, bool& flag) {
        if (!root->children) return false;
        while (root->children) free_node(root->children);
        flag = true;
        return true;
    }

    // Removes deletions, neutralises authors and replaces spellings in texts under root.
    bool walk(xmlNode* root) {
        bool changed = false;
        // An explicit stack instead of recursion, so deeply nested markup cannot exhaust the call
        // stack.
        std::vector<xmlNode*> stack{root};
        while (!stack.empty()) {
            xmlNode* n = stack.back();
            stack.pop_back();
            for (xmlAttr* a = n->properties; a; a = a->next) {
                const bool author = xmlStrEqual(a->name, BAD_CAST "author");
                const bool initials = xmlStrEqual(a->name, BAD_CAST "initials");
                if (author || initials) {
                    const char* neutral = author ? NEUTRAL_AUTHOR : NEUTRAL_INITIALS;
                    // A value that is already neutral is neither counted nor treated as a change.
                    if (attr_value(a) == neutral) continue;
                    // Replaces the value of the existing attribute node, so the loop's a->next
                    // stays valid.
                    xmlSetNsProp(n, a->ns, a->name, BAD_CAST neutral);
                    ++report_.authors;
                    changed = true;
                } else if (name_in(a->name, TEXT_ATTRIBUTES) ||
                           (xmlStrEqual(a->name, BAD_CAST "val") && name_in(n->name, TEXT_VAL_ELEMENTS))) {
                    std::string v = attr_value(a);
                    if (const size_t k = replace_in(v)) {
                        xmlSetNsProp(n, a->ns, a->name, BAD_CAST v.c_str());
                        report_.elsewhere += k;
                        changed = true;
                    }
                }
            }
            // Nodes to delete are gathered first, since freeing one inside the loop would destroy
            // the next pointer the loop still needs. They are not pushed on the stack, so no freed
            // node is visited later.
            std::vector<xmlNode*> doomed;
            for (xmlNode* c = n->children; c; c = c->next) {
                if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
                    if (!c->content) continue;
                    std::string v(reinterpret_cast<const char*>(c->content));
                    // Each text node is searched on its own and rewritten only when something
                    // matched.
                    if (const size_t k = replace_in(v)) {
                        xmlNodeSetContent(c, BAD_CAST v.c_str());
                        report_.elsewhere += k;
                        changed = true;
                    }
                    continue;
                }
                if (c->type != XML_ELEMENT_NODE) continue;
                // Deleted text is invisible in Word yet kept in the file, and nobody reviewed it.
                const bool deletion = ((is_w(c, "del") || is_w(c, "moveFrom")) && !is_properties(n)) ||
                                      is_w(c, "delText") || is_w(c, "delInstrText");
                if (deletion) {
                    doomed.push_back(c);
                    ++report_.deletions;
                } else if (xmlStrEqual(c->name, BAD_CAST "presenceInfo")) {
                    doomed.push_back(c);  // the author's account name
                    ++report_.authors;
                } else {
                    stack.push_back(c);
                }
            }
            for (xmlNode* c : doomed) free_node(c);
            changed = changed || !doomed.empty();
        }
        return changed;
    }

    // External targets that hold a spelling: a link loses its address; any other reference keeps
    // its relationship with the spelling replaced, so the package stays valid.
    void relationships(const std::string& rels_name) {
        // Links are collected by Id and dealt with after the loop, while other references are
        // rewritten on the spot. The source part must be known to take a link out, so links from
        // the package's own "_rels/.rels", which has no source, are rewritten as well.
        xmlDoc* rels = doc_.part(rels_name);
        xmlNode* root = rels ? xmlDocGetRootElement(rels) : nullptr;
        if (!root) return;
        // "word/_rels/document.xml.rels" describes "word/document.xml".
        std::string source;
        const size_t at = rels_name.rfind("_rels/");
        // The 6 is the length of "_rels/" and the 5 that of ".rels". In the example above at is 5
        // and the name has 28 characters, so 12 are taken: "document.xml". For "_rels/.rels" the
        // test fails and source stays empty.
        if (at != std::string::npos && rels_name.size() > at + 6 + 5)
            source = rels_name.substr(0, at) + rels_name.substr(at + 6, rels_name.size() - at - 6 - 5);
        std::vector<std::string> links;
        for (xmlNode* c = root->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE || !xmlStrEqual(c->name, BAD_CAST "Relationship")) continue;
            if (attr(c, "TargetMode") != "External") continue;
            std::string target = attr(c, "Target");
            // The raw address is tried first, then its percent-decoded form, since non-ASCII
            // spellings are usually escaped in addresses. If only the decoded form matches, that
            // form with the tags in it becomes the new target.
            if (!replace_in(target)) {
                std::string decoded = percent_decoded(target);
                if (!replace_in(decoded)) continue;
                target = std::move(decoded);
            }
            if (ends_with(attr(c, "Type"), HYPERLINK_REL_SUFFIX) && !source.empty() && doc_.part(source)) {
                links.push_back(attr(c, "Id"));
            } else {
                xmlSetProp(c, BAD_CAST "Target", BAD_CAST target.c_str());
                ++report_.elsewhere;
                doc_.mark_changed(rels);
            }
        }
        for (const std::string& id : links) {
            if (doc_.strip_hyperlink_relationship(doc_.part(source), id)) continue;
            // Still referred to by something else: keep it, without the spelling.
            for (xmlNode* c = root->children; c; c = c->next) {
                if (c->type != XML_ELEMENT_NODE || attr(c, "Id") != id) continue;
                // Only the Id was kept, so the original target is read again; decoding first
                // covers both ways the spelling may have matched.
                std::string target = percent_decoded(attr(c, "Target"));
                replace_in(target);
                xmlSetProp(c, BAD_CAST "Target", BAD_CAST target.c_str());
                ++report_.elsewhere;
                doc_.mark_changed(rels);
            }
        }
    }

    // The picture of the first page that Word saves with the file shows the original text.
    void remove_thumbnail() {
        // Filled from two sides, by the usual part name and by relationship type, so a thumbnail
        // stored under another name is found as well.
        std::set<std::string> doomed;
        for (const ZipEntryInfo& e : doc_.package().entries())
            if (e.name.rfind("docProps/thumbnail.", 0) == 0) doomed.insert(e.name);
        xmlDoc* rels = doc_.part("_rels/.rels");
        xmlNode* root = rels ? xmlDocGetRootElement(rels) : nullptr;
        std::vector<xmlNode*> rel_nodes;
        for (xmlNode* c = root ? root->children : nullptr; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE || !xmlStrEqual(c->name, BAD_CAST "Relationship")) continue;
            const std::string target = resolve_target("", attr(c, "Target"));
            if (ends_with(attr(c, "Type"), THUMBNAIL_REL_SUFFIX)) {
                if (!target.empty() && doc_.package().has(target)) doomed.insert(target);
                // The relationship is dropped even if its target is absent from the package.
                rel_nodes.push_back(c);
            } else if (doomed.count(target)) {
                // A relationship of another type that points at a doomed part must go too, or it
                // would refer to nothing.
                rel_nodes.push_back(c);
            }
        }
        if (doomed.empty() && rel_nodes.empty()) return;
        for (xmlNode* c : rel_nodes) free_node(c);
        if (!rel_nodes.empty()) doc_.mark_changed(rels);
        xmlDoc* ct = doc_.part(CONTENT_TYPES_PART);
        xmlNode* types = ct ? xmlDocGetRootElement(ct) : nullptr;
        // Overrides naming a removed part are dropped with it, so the content types do not declare
        // a part that is gone.
        std::vector<xmlNode*> overrides;
        for (xmlNode* c = types ? types->children : nullptr; c; c = c->next)
            if (c->type == XML_ELEMENT_NODE && xmlStrEqual(c->name, BAD_CAST "Override") &&
                doomed.count(resolve_target("", attr(c, "PartName"))))
                overrides.push_back(c);
        for (xmlNode* c : overrides) free_node(c);
        if (!overrides.empty()) doc_.mark_changed(ct);
        for (const std::string& name : doomed) doc_.remove_part(name);
        report_.thumbnail = true;
    }

    Document& doc_;
    const DocxReplacements& reps_;
    DocxCleanup& report_;
    std::vector<std::string> utf8_;
};

// Russian plural forms: 1 and 21 take "замена", 2 to 4 and 22 take "замены", while 5, 11 to 14 and
// 20 take "замен". The mod100 tests single out 11 to 14.
std::string replacements_phrase(size_t n) {
    const size_t mod10 = n % 10, mod100 = n % 100;
    const char* word = mod10 == 1 && mod100 != 11                                  ? "замена"
                       : mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14) ? "замены"
                                                                                   : "замен";
    return std::to_string(n) + " " + word;
}

// Three items give "a, b и c", two give "a и b", and one stands alone.
std::string joined_with_and(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += i + 1 == items.size() ? " и " : ", ";
        out += items[i];
    }
    return out;
}

}  // namespace

// The replacements and the report are used by reference during this call only; nothing is kept
// afterwards.
void clean_package(Document& doc, const DocxReplacements& replacements, DocxCleanup& report) {
    Cleaner(doc, replacements, report).run();
}

}  // namespace docx

// Counts come first, then one clause naming what was removed, then the authors. For notes = 1,
// elsewhere = 5 and authors = 2 the line is "сноски: 1 замена; прочие места: 5 замен; имена
// авторов правок и комментариев скрыты".
std::string DocxCleanup::summary() const {
    std::vector<std::string> clauses;
    const std::pair<const char*, size_t> counts[] = {
        {"колонтитулы", headers_footers}, {"сноски", notes},
        {"комментарии", comments},        {"надписи", text_boxes},
        {"вложенные таблицы", nested_tables}, {"элементы управления содержимым", content_controls},
        {"прочие места", elsewhere},
    };
    // Kinds with a zero count are left out.
    for (const auto& [what, n] : counts)
        if (n) clauses.push_back(std::string(what) + ": " + docx::replacements_phrase(n));
    std::vector<std::string> removed;
    if (deletions) removed.push_back("исправления");
    if (properties) removed.push_back("свойства документа");
    if (custom_xml) removed.push_back("пользовательские данные XML");
    if (thumbnail) removed.push_back("эскиз страницы");
    if (link_targets) removed.push_back("адреса ссылок");
    if (!removed.empty()) clauses.push_back("удалены " + docx::joined_with_and(removed));
    if (authors) clauses.push_back("имена авторов правок и комментариев скрыты");
    std::string out;
    for (const std::string& c : clauses) out += (out.empty() ? "" : "; ") + c;
    return out;
}

}  // namespace nimbrel
