// The text a lawyer reviews beyond the body and its top-level tables: headers and footers,
// footnotes and endnotes, comments, text boxes, nested tables and content controls, each as a
// block of paragraphs with a label line that says where the text stands.
#include <algorithm>
#include <cstring>
#include <map>

#include "docs/docx_model.h"
#include "text/utf.h"

namespace nimbrel::docx {
namespace {

// Elements are matched by this namespace rather than by prefix, so a document may bind the mc
// namespace to some other prefix.
constexpr const char* MC_NS = "http://schemas.openxmlformats.org/markup-compatibility/2006";

bool is_element(const xmlNode* n) { return n && n->type == XML_ELEMENT_NODE; }

bool is_fallback(const xmlNode* n) {
    return is_element(n) && n->ns && xmlStrEqual(n->ns->href, BAD_CAST MC_NS) &&
           xmlStrEqual(n->name, BAD_CAST "Fallback");
}

// An absent attribute and an empty one both come back as "". Without ns, an attribute that sits in
// a namespace is not found. libxml2 hands over an allocated string, so it is copied first and then
// freed.
std::string attr(const xmlNode* n, const char* name, const char* ns = nullptr) {
    xmlChar* v = ns ? xmlGetNsProp(n, BAD_CAST name, BAD_CAST ns) : xmlGetNoNsProp(n, BAD_CAST name);
    if (!v) return "";
    std::string s(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return s;
}

// Element children of n in document order, pushed reversed so a stack pops them in order.
void push_children(std::vector<xmlNode*>& stack, xmlNode* n) {
    // Marks where this node's children begin, so the reversal leaves the entries already waiting
    // on the stack alone. With X waiting and children a, b, c the stack becomes X, c, b, a, and a
    // is popped first.
    const size_t at = stack.size();
    for (xmlNode* c = n->children; c; c = c->next)
        if (is_element(c)) stack.push_back(c);
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(at), stack.end());
}

// Every paragraph under root in document order (text boxes inside included where they stand).
// Deleted text is not shown, and drawings' fallback copies repeat text read elsewhere.
std::vector<xmlNode*> paragraphs_under(xmlNode* root, bool with_fallbacks) {
    // Depth-first walk on an explicit stack, so deeply nested markup does not use up the call
    // stack.
    std::vector<xmlNode*> out, stack{root};
    while (!stack.empty()) {
        xmlNode* n = stack.back();
        stack.pop_back();
        // Skipping the node before its children are pushed drops the whole subtree.
        if (is_w(n, "del") || is_w(n, "moveFrom") || (!with_fallbacks && is_fallback(n))) continue;
        // The walk goes on into a paragraph it has just recorded, so a text box paragraph follows
        // the paragraph that holds it.
        if (is_w(n, "p")) out.push_back(n);
        push_children(stack, n);
    }
    return out;
}

// Outermost text boxes under a body or cell paragraph, each with whether it is a fallback copy.
std::vector<std::pair<xmlNode*, bool>> text_boxes_under(xmlNode* root, bool with_fallbacks) {
    std::vector<std::pair<xmlNode*, bool>> out;
    std::vector<std::pair<xmlNode*, bool>> stack{{root, false}};
    while (!stack.empty()) {
        // Copied out, not bound by reference, because pop_back destroys the entry; the copy of the
        // flag can then be changed for this subtree.
        auto [n, in_fallback] = stack.back();
        stack.pop_back();
        if (is_w(n, "del") || is_w(n, "moveFrom")) continue;
        if (is_fallback(n)) {
            if (!with_fallbacks) continue;
            // The children inherit the flag, so a box at any depth below a fallback counts as a
            // copy.
            in_fallback = true;
        }
        if (is_w(n, "txbxContent")) {
            out.emplace_back(n, in_fallback);
            // The walk stops at the outermost box. paragraphs_under later reads a box inside it as
            // part of the same block, and going deeper here would list that text twice.
            continue;
        }
        std::vector<xmlNode*> kids;
        push_children(kids, n);
        for (xmlNode* k : kids) stack.emplace_back(k, in_fallback);
    }
    return out;
}

// Property elements are recognised by a name ending in "Pr", such as tblPr, trPr or sdtPr. The
// length test keeps the pointer arithmetic inside the name.
bool is_properties(const xmlNode* n) {
    const size_t len = std::strlen(reinterpret_cast<const char*>(n->name));
    return len >= 2 && std::strcmp(reinterpret_cast<const char*>(n->name) + len - 2, "Pr") == 0;
}

// Appends blocks in the order they are met. It holds a reference to the caller's vector, which has
// to outlive it.
struct Collector {
    bool with_fallbacks;
    std::vector<TextBlock>& out;

    // A root without paragraphs gives no block. Paragraphs that are merely blank still give one,
    // so callers have to skip blank text themselves.
    void add(BlockKind kind, std::u32string label, xmlNode* root, bool fallback_copy = false) {
        TextBlock b{kind, std::move(label), paragraphs_under(root, with_fallbacks), fallback_copy};
        if (!b.paragraphs.empty()) out.push_back(std::move(b));
    }
    // Takes the boxes in the paragraph and not its own text, which callers read through the body
    // paragraphs or the cell.
    void boxes(xmlNode* p) {
        for (const auto& [box, copy] : text_boxes_under(p, with_fallbacks)) add(BlockKind::TEXT_BOX, U"Надпись:", box, copy);
    }
    // Takes whatever is not a paragraph, table, row or cell at its level. Markers that hold no
    // paragraphs, such as bookmarks, vanish in add.
    void other(xmlNode* n) {
        if (is_w(n, "del") || is_w(n, "moveFrom") || is_properties(n) || is_w(n, "tblGrid")) return;
        add(BlockKind::CONTENT_CONTROL, U"Элемент управления содержимым:", n);
    }

    void main_part(xmlNode* body) {
        for (xmlNode* c = body ? body->children : nullptr; c; c = c->next) {
            if (!is_element(c) || is_w(c, "sectPr")) continue;
            if (is_w(c, "p")) {
                boxes(c);
            } else if (is_w(c, "tbl")) {
                table(c);
            } else {
                other(c);
            }
        }
    }

    // Looks one level deep: a table inside a cell becomes a single block with everything below it,
    // so tables and boxes nested further in are not listed again.
    void table(xmlNode* tbl) {
        for (xmlNode* x = tbl->children; x; x = x->next) {
            if (!is_element(x)) continue;
            if (!is_w(x, "tr")) {
                other(x);  // a content control around rows
                continue;
            }
            for (xmlNode* y = x->children; y; y = y->next) {
                if (!is_element(y)) continue;
                if (!is_w(y, "tc")) {
                    other(y);  // around cells
                    continue;
                }
                for (xmlNode* z = y->children; z; z = z->next) {
                    if (!is_element(z)) continue;
                    if (is_w(z, "p")) boxes(z);
                    else if (is_w(z, "tbl")) add(BlockKind::NESTED_TABLE, U"Вложенная таблица:", z);
                    else other(z);
                }
            }
        }
    }

    // Numbers follow the order of notes in the part, not their ids. With two separator entries
    // ahead of two real notes, the labels carry 1 and 2.
    void notes(xmlNode* root, const char* element, BlockKind kind, const char32_t* prefix) {
        int number = 0;
        for (xmlNode* c = root->children; c; c = c->next) {
            if (!is_w(c, element)) continue;
            std::string type = attr(c, "type", W_NS);
            if (type == "separator" || type == "continuationSeparator" || type == "continuationNotice") continue;
            // Counted before add, so a note without paragraphs still uses up its number.
            ++number;
            add(kind, prefix + utf8_to_u32(std::to_string(number)) + U":", c);
        }
    }

    void comments(xmlNode* root) {
        for (xmlNode* c = root->children; c; c = c->next) {
            if (!is_w(c, "comment")) continue;
            const std::u32string author = utf8_to_u32_lossy(attr(c, "author", W_NS));
            add(BlockKind::COMMENT, author.empty() ? U"Комментарий:" : U"Комментарий (" + author + U"):", c);
        }
    }
};

// The story parts the main part refers to, by entry name.
std::map<std::string, BlockKind> story_parts(Document& doc) {
    // Matched against the end of the relationship type, so different URI bases are accepted. The
    // slash and the end anchor keep a type such as ".../commentsExtended" from passing as
    // comments.
    static const std::pair<const char*, BlockKind> KINDS[] = {
        {"/header", BlockKind::HEADER},     {"/footer", BlockKind::FOOTER},     {"/footnotes", BlockKind::FOOTNOTE},
        {"/endnotes", BlockKind::ENDNOTE},  {"/comments", BlockKind::COMMENT},
    };
    std::map<std::string, BlockKind> out;
    xmlNode* root = doc.rels_xml() ? xmlDocGetRootElement(doc.rels_xml()) : nullptr;
    for (xmlNode* c = root ? root->children : nullptr; c; c = c->next) {
        if (!is_element(c) || !xmlStrEqual(c->name, BAD_CAST "Relationship")) continue;
        // An external target is not an entry of this package.
        if (attr(c, "TargetMode") == "External") continue;
        const std::string type = attr(c, "Type");
        for (const auto& [suffix, kind] : KINDS) {
            const size_t n = std::strlen(suffix);
            if (type.size() < n || type.compare(type.size() - n, n, suffix) != 0) continue;
            const std::string name = resolve_target(doc.main_part(), attr(c, "Target"));
            // emplace keeps the first kind seen for a name, so a part referred to twice is still
            // read once.
            if (!name.empty() && name != doc.main_part()) out.emplace(name, kind);
        }
    }
    return out;
}

}  // namespace

// Main part blocks come first, then the story parts. The blocks hold bare node pointers into trees
// owned by doc, so they must not be used after it is gone.
std::vector<TextBlock> extra_blocks(Document& doc, bool with_fallbacks) {
    std::vector<TextBlock> out;
    Collector col{with_fallbacks, out};
    xmlNode* root = xmlDocGetRootElement(doc.xml());
    xmlNode* body = nullptr;
    for (xmlNode* c = root ? root->children : nullptr; c; c = c->next)
        if (is_w(c, "body")) body = c;
    col.main_part(body);

    const std::map<std::string, BlockKind> stories = story_parts(doc);
    // Walking the package entries, not the map, puts the stories in package order instead of name
    // order.
    for (const ZipEntryInfo& e : doc.package().entries()) {
        const auto it = stories.find(e.name);
        if (it == stories.end() || doc.content_type(e.name).find("xml") == std::string::npos) continue;
        xmlDoc* tree = doc.part(e.name);
        xmlNode* part_root = tree ? xmlDocGetRootElement(tree) : nullptr;
        // The root element has to agree with the kind promised by the relationship; otherwise the
        // part gives no blocks.
        switch (it->second) {
            case BlockKind::HEADER:
                if (is_w(part_root, "hdr")) col.add(BlockKind::HEADER, U"Верхний колонтитул:", part_root);
                break;
            case BlockKind::FOOTER:
                if (is_w(part_root, "ftr")) col.add(BlockKind::FOOTER, U"Нижний колонтитул:", part_root);
                break;
            case BlockKind::FOOTNOTE:
                if (is_w(part_root, "footnotes")) col.notes(part_root, "footnote", BlockKind::FOOTNOTE, U"Сноска ");
                break;
            case BlockKind::ENDNOTE:
                if (is_w(part_root, "endnotes"))
                    col.notes(part_root, "endnote", BlockKind::ENDNOTE, U"Концевая сноска ");
                break;
            case BlockKind::COMMENT:
                if (is_w(part_root, "comments")) col.comments(part_root);
                break;
            default:
                break;
        }
    }
    return out;
}

}  // namespace nimbrel::docx
