// ZIP and XML layer of the DOCX object model: archives held in memory (libzip), parts parsed
// safely (libxml2), and the content-types repair.
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "docs/docx_model.h"

namespace nimbrel::docx {
namespace {

constexpr const char* OCTET_STREAM = "application/octet-stream";

void init_libxml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

[[noreturn]] void fail(DocxErrorKind kind, const std::string& msg) { throw DocxError(kind, msg); }

[[noreturn]] void fail_damaged(const std::string& detail) {
    fail(DocxErrorKind::DAMAGED, "архив DOCX повреждён или обрезан: " + detail);
}

[[noreturn]] void fail_too_large() {
    fail(DocxErrorKind::TOO_LARGE, "распакованное содержимое архива DOCX больше " +
                                       std::to_string(MAX_DOCX_UNCOMPRESSED_BYTES / (1024 * 1024)) + " МБ");
}

constexpr const char* TOO_LARGE_TO_READ = "документ слишком велик для обработки: ";

[[noreturn]] void fail_part_too_large(const std::string& name, std::uint64_t max_bytes) {
    if (max_bytes >= MAX_DOCX_UNCOMPRESSED_BYTES) fail_too_large();
    fail(DocxErrorKind::TOO_LARGE, std::string(TOO_LARGE_TO_READ) + "часть " + name + " больше " +
                                       std::to_string(max_bytes / (1024 * 1024)) + " МБ");
}

// Counts what the tree builder is about to create and stops the parser once the document's
// budget is spent, so a hostile part costs at most the bounds, not its full expansion.
struct BudgetGuard {
    ParseBudget* budget;
    xmlSAXHandler tree;  // the tree builder's own callbacks
    bool over = false;
};

// The guard of the parse running on this thread (a parse runs start to end on one thread and
// never nests), so the callbacks need nothing from libxml2's context but the context itself.
thread_local BudgetGuard* current_guard = nullptr;

BudgetGuard* guard_of(void*) { return current_guard; }

// False once over budget; the parser is then stopped and calls nothing more.
bool spend(void* ctx, std::uint64_t nodes, std::uint64_t text_bytes) {
    BudgetGuard* g = guard_of(ctx);
    if (g->over) return false;
    g->budget->nodes += nodes;
    g->budget->text_bytes += text_bytes;
    if (g->budget->nodes > MAX_DOCX_XML_NODES || g->budget->text_bytes > MAX_DOCX_XML_TEXT_BYTES) {
        g->over = true;
        xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
        return false;
    }
    return true;
}

void counted_start(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri, int nb_namespaces,
                   const xmlChar** namespaces, int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
    // Attributes come as five pointers each: name, prefix, URI, value start, value end.
    std::uint64_t value_bytes = 0;
    for (int i = 0; i < nb_attributes; ++i) value_bytes += static_cast<std::uint64_t>(attributes[i * 5 + 4] - attributes[i * 5 + 3]);
    // An attribute is two nodes in the tree: itself and its text.
    const std::uint64_t nodes = 1 + 2 * static_cast<std::uint64_t>(nb_attributes) + static_cast<std::uint64_t>(nb_namespaces);
    if (!spend(ctx, nodes, value_bytes)) return;
    guard_of(ctx)->tree.startElementNs(ctx, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes,
                                       nb_defaulted, attributes);
}

void counted_characters(void* ctx, const xmlChar* ch, int len) {
    if (spend(ctx, 1, static_cast<std::uint64_t>(len))) guard_of(ctx)->tree.characters(ctx, ch, len);
}

void counted_whitespace(void* ctx, const xmlChar* ch, int len) {
    if (spend(ctx, 1, static_cast<std::uint64_t>(len))) guard_of(ctx)->tree.ignorableWhitespace(ctx, ch, len);
}

void counted_cdata(void* ctx, const xmlChar* ch, int len) {
    if (spend(ctx, 1, static_cast<std::uint64_t>(len))) guard_of(ctx)->tree.cdataBlock(ctx, ch, len);
}

void counted_comment(void* ctx, const xmlChar* value) {
    if (spend(ctx, 1, value ? xmlStrlen(value) : 0)) guard_of(ctx)->tree.comment(ctx, value);
}

void counted_pi(void* ctx, const xmlChar* target, const xmlChar* data) {
    if (spend(ctx, 1, data ? xmlStrlen(data) : 0)) guard_of(ctx)->tree.processingInstruction(ctx, target, data);
}

void counted_reference(void* ctx, const xmlChar* name) {
    if (spend(ctx, 1, 0)) guard_of(ctx)->tree.reference(ctx, name);
}

[[noreturn]] void fail_over_budget(const ParseBudget& b) {
    if (b.nodes > MAX_DOCX_XML_NODES)
        fail(DocxErrorKind::TOO_LARGE,
             std::string(TOO_LARGE_TO_READ) + "в его XML больше " + std::to_string(MAX_DOCX_XML_NODES) + " узлов");
    fail(DocxErrorKind::TOO_LARGE, std::string(TOO_LARGE_TO_READ) + "в его XML больше " +
                                       std::to_string(MAX_DOCX_XML_TEXT_BYTES / (1024 * 1024)) + " МБ текста");
}

// Reads the whole of a buffer source after libzip has written into it.
std::string drain_source(zip_source_t* src) {
    std::string out;
    if (zip_source_open(src) < 0) fail(DocxErrorKind::IO, "не удалось собрать архив DOCX");
    char buf[65536];
    for (;;) {
        const zip_int64_t n = zip_source_read(src, buf, sizeof buf);
        if (n < 0) {
            zip_source_close(src);
            fail(DocxErrorKind::IO, "не удалось собрать архив DOCX");
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    zip_source_close(src);
    return out;
}

// Opens an archive over a copy of `size` bytes at `data` (none: a new archive), lets `fill`
// change its entries and returns the written archive; the source and archive are freed on
// every path.
//
// The buffer source is given a malloc'ed copy it owns: when libzip commits a rewrite it may
// free the buffer it was opened on (1.7.3 does so when the last entry is rewritten), which
// for borrowed memory is a double free that aborts the process.
template <class Fill>
std::string write_archive(const void* data, size_t size, int open_flags, Fill fill) {
    void* owned = nullptr;
    if (size > 0) {
        owned = std::malloc(size);
        if (!owned) throw std::bad_alloc();
        std::memcpy(owned, data, size);
    }
    zip_error_t ze;
    zip_error_init(&ze);
    // On failure the copy is leaked rather than risk freeing what libzip may have taken.
    zip_source_t* src = zip_source_buffer_create(owned, size, 1, &ze);
    if (!src) throw std::bad_alloc();
    zip_source_keep(src);
    zip_t* za = zip_open_from_source(src, open_flags, &ze);
    zip_error_fini(&ze);
    if (!za) {
        zip_source_free(src);
        zip_source_free(src);
        fail(DocxErrorKind::IO, "не удалось собрать архив DOCX");
    }
    try {
        fill(za);
    } catch (...) {
        zip_discard(za);
        zip_source_free(src);
        throw;
    }
    if (zip_close(za) < 0) {
        zip_discard(za);
        zip_source_free(src);
        fail(DocxErrorKind::IO, "не удалось собрать архив DOCX");
    }
    std::string out = drain_source(src);
    zip_source_free(src);
    return out;
}

// Adds or replaces an entry with in-memory content; libzip takes ownership of the copy.
zip_int64_t put_entry(zip_t* za, const std::string& name, const std::string& data, zip_int64_t idx) {
    void* copy = nullptr;
    if (!data.empty()) {
        copy = std::malloc(data.size());
        if (!copy) throw std::bad_alloc();
        std::memcpy(copy, data.data(), data.size());
    }
    zip_source_t* s = zip_source_buffer(za, copy, data.size(), 1);
    if (!s) {
        std::free(copy);
        fail(DocxErrorKind::IO, "не удалось собрать архив DOCX");
    }
    if (idx < 0) {
        idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            zip_source_free(s);
            fail(DocxErrorKind::IO, "не удалось собрать архив DOCX");
        }
    } else if (zip_file_replace(za, static_cast<zip_uint64_t>(idx), s, 0) < 0) {
        zip_source_free(s);
        fail(DocxErrorKind::IO, "не удалось собрать архив DOCX");
    }
    return idx;
}

// The types [Content_Types].xml declares; a later declaration of the same key counts.
struct ContentTypes {
    std::map<std::string, std::string> defaults, overrides;

    std::string of_entry(const std::string& name) const {
        if (auto it = overrides.find("/" + name); it != overrides.end()) return it->second;
        const size_t dot = name.rfind('.');
        const std::string ext = dot == std::string::npos ? name : name.substr(dot + 1);
        if (auto it = defaults.find(ext); it != defaults.end()) return it->second;
        return "";
    }
};

std::string attr(const xmlNode* n, const char* name) {
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
    if (!v) return "";
    std::string s(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return s;
}

ContentTypes read_content_types(xmlDoc* doc) {
    ContentTypes ct;
    const xmlNode* root = xmlDocGetRootElement(doc);
    if (!root) return ct;
    for (const xmlNode* c = root->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (xmlStrEqual(c->name, BAD_CAST "Default")) ct.defaults.insert_or_assign(attr(c, "Extension"), attr(c, "ContentType"));
        else if (xmlStrEqual(c->name, BAD_CAST "Override"))
            ct.overrides.insert_or_assign(attr(c, "PartName"), attr(c, "ContentType"));
    }
    return ct;
}

// Only a syntax error makes a part malformed; a part over the bounds stops the reading.
bool is_well_formed(const std::string& data, ParseBudget& budget) {
    try {
        parse_part_xml(data, "", true, &budget);
        return true;
    } catch (const DocxError& e) {
        if (e.kind() != DocxErrorKind::MALFORMED_XML) throw;
        return false;
    }
}

}  // namespace

XmlDocPtr parse_part_xml(std::string_view data, const std::string& part_name, bool allow_dtd, ParseBudget* budget) {
    init_libxml();
    const std::string what = "часть " + part_name + " содержит некорректный XML";
    if (data.size() > static_cast<size_t>(INT32_MAX)) fail(DocxErrorKind::MALFORMED_XML, what);
    ParseBudget own_budget;
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) throw std::bad_alloc();
    BudgetGuard guard{budget ? budget : &own_budget, *ctxt->sax};
    current_guard = &guard;
    ctxt->sax->startElementNs = counted_start;
    ctxt->sax->characters = counted_characters;
    ctxt->sax->ignorableWhitespace = counted_whitespace;
    ctxt->sax->cdataBlock = counted_cdata;
    ctxt->sax->comment = counted_comment;
    ctxt->sax->processingInstruction = counted_pi;
    ctxt->sax->reference = counted_reference;
    // No XML_PARSE_NOENT, XML_PARSE_DTDLOAD or XML_PARSE_DTDVALID: entities stay unresolved
    // and nothing outside the part is ever loaded; NONET forbids the network besides.
    const int opts = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    xmlDoc* doc = xmlCtxtReadMemory(ctxt, data.data(), static_cast<int>(data.size()), nullptr, nullptr, opts);
    current_guard = nullptr;
    if (guard.over) {
        if (doc) xmlFreeDoc(doc);
        xmlFreeParserCtxt(ctxt);
        fail_over_budget(*guard.budget);
    }
    std::string detail;
    if (!doc || !ctxt->wellFormed) {
        const xmlError* err = xmlCtxtGetLastError(ctxt);
        if (err && err->message) {
            detail = err->message;
            while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
            detail = "строка " + std::to_string(err->line) + ": " + detail;
        }
        if (doc) xmlFreeDoc(doc);
        xmlFreeParserCtxt(ctxt);
        fail(DocxErrorKind::MALFORMED_XML, detail.empty() ? what : what + " (" + detail + ")");
    }
    xmlFreeParserCtxt(ctxt);
    XmlDocPtr out(doc);
    if (!allow_dtd && (doc->intSubset || doc->extSubset))
        fail(DocxErrorKind::MALFORMED_XML,
             "часть " + part_name + " содержит объявление DTD; такие документы не принимаются");
    return out;
}

std::string serialize_xml(xmlDoc* doc) {
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc, &mem, &size, "UTF-8");
    if (!mem) fail(DocxErrorKind::IO, "не удалось записать XML документа");
    std::string out(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
    xmlFree(mem);
    return out;
}

Package Package::from_bytes(std::string bytes) {
    if (bytes.size() < 4 || bytes[0] != 'P' || bytes[1] != 'K')
        fail(DocxErrorKind::NOT_ZIP, "файл не является ZIP-архивом DOCX");
    Package p;
    p.bytes_ = std::make_shared<std::string>(std::move(bytes));
    zip_error_t ze;
    zip_error_init(&ze);
    // Borrowed memory is safe here: a read-only archive is never rewritten.
    zip_source_t* src = zip_source_buffer_create(p.bytes_->data(), p.bytes_->size(), 0, &ze);
    if (!src) throw std::bad_alloc();
    p.za_ = zip_open_from_source(src, ZIP_RDONLY, &ze);
    if (!p.za_) {
        zip_error_fini(&ze);
        zip_source_free(src);
        // It starts like a ZIP, so the directory at the end is missing or broken.
        fail_damaged("не найдено оглавление архива");
    }
    zip_error_fini(&ze);
    const zip_int64_t n = zip_get_num_entries(p.za_, 0);
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        if (zip_stat_index(p.za_, static_cast<zip_uint64_t>(i), 0, &st) < 0 || !(st.valid & ZIP_STAT_NAME))
            fail_damaged("оглавление архива не читается");
        ZipEntryInfo e;
        e.name = st.name;
        e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        e.comp_method = (st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : ZIP_CM_DEFLATE;
        e.mtime = (st.valid & ZIP_STAT_MTIME) ? static_cast<long long>(st.mtime) : 0;
        total += e.size;
        if (e.size > MAX_DOCX_UNCOMPRESSED_BYTES || total > MAX_DOCX_UNCOMPRESSED_BYTES) fail_too_large();
        p.entries_.push_back(std::move(e));
    }
    return p;
}

Package::Package(Package&& o) noexcept
    : bytes_(std::move(o.bytes_)), za_(o.za_), entries_(std::move(o.entries_)) {
    o.za_ = nullptr;
}

Package& Package::operator=(Package&& o) noexcept {
    if (this != &o) {
        if (za_) zip_discard(za_);
        bytes_ = std::move(o.bytes_);
        za_ = o.za_;
        entries_ = std::move(o.entries_);
        o.za_ = nullptr;
    }
    return *this;
}

Package::~Package() {
    if (za_) zip_discard(za_);
}

bool Package::has(const std::string& name) const { return zip_name_locate(za_, name.c_str(), 0) >= 0; }

std::string Package::read(const std::string& name, std::uint64_t max_bytes) const {
    const zip_int64_t idx = zip_name_locate(za_, name.c_str(), 0);
    if (idx < 0) fail(DocxErrorKind::NO_MAIN_PART, "в архиве нет части " + name);
    const std::uint64_t declared = entries_[static_cast<size_t>(idx)].size;
    // Nothing is unpacked beyond the declared size (checked below), so this bounds the reading.
    if (declared > max_bytes) fail_part_too_large(name, max_bytes);
    zip_file_t* f = zip_fopen_index(za_, static_cast<zip_uint64_t>(idx), 0);
    if (!f) fail_damaged("часть " + name + " не читается (" + zip_strerror(za_) + ")");
    std::string out;
    out.reserve(static_cast<size_t>(declared));
    char buf[65536];
    for (;;) {
        const zip_int64_t got = zip_fread(f, buf, sizeof buf);
        if (got < 0) {
            const std::string detail = zip_file_strerror(f);
            zip_fclose(f);
            fail_damaged("часть " + name + " не читается (" + detail + ")");
        }
        if (got == 0) break;
        out.append(buf, static_cast<size_t>(got));
        // An entry unpacking to more than it declares is a bomb or a forgery.
        if (out.size() > declared) {
            zip_fclose(f);
            if (out.size() > MAX_DOCX_UNCOMPRESSED_BYTES) fail_too_large();
            fail_damaged("размер части " + name + " не совпадает с заявленным");
        }
    }
    if (zip_fclose(f) != 0) fail_damaged("ошибка контрольной суммы части " + name);
    return out;
}

std::string Package::with_replaced(const std::vector<std::pair<std::string, std::string>>& parts,
                                  const std::vector<std::string>& removed) const {
    if (parts.empty() && removed.empty()) return *bytes_;
    return write_archive(bytes_->data(), bytes_->size(), 0, [&](zip_t* za) {
        for (const std::string& name : removed) {
            const zip_int64_t idx = zip_name_locate(za, name.c_str(), 0);
            if (idx >= 0 && zip_delete(za, static_cast<zip_uint64_t>(idx)) < 0)
                fail(DocxErrorKind::IO, "не удалось собрать архив DOCX");
        }
        for (const auto& [name, data] : parts) {
            zip_int64_t idx = zip_name_locate(za, name.c_str(), 0);
            const ZipEntryInfo* info = idx >= 0 ? &entries_[static_cast<size_t>(idx)] : nullptr;
            idx = put_entry(za, name, data, idx);
            const bool store = info && info->comp_method == ZIP_CM_STORE;
            zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
            if (info) zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), static_cast<time_t>(info->mtime), 0);
        }
    });
}

std::string build_zip(const std::vector<std::pair<std::string, std::string>>& entries, bool stored) {
    return write_archive(nullptr, 0, ZIP_TRUNCATE, [&](zip_t* za) {
        for (const auto& [name, data] : entries) {
            const zip_int64_t idx = put_entry(za, name, data, -1);
            zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
        }
    });
}

std::string repair_content_types(const std::string& package_bytes, std::vector<std::string>* repaired) {
    const Package pkg = Package::from_bytes(package_bytes);
    if (!pkg.has(CONTENT_TYPES_PART))
        fail(DocxErrorKind::NOT_WORDPROCESSING, "в архиве нет [Content_Types].xml — это не документ Word");
    XmlDocPtr ct_doc = parse_part_xml(pkg.read_xml(CONTENT_TYPES_PART), CONTENT_TYPES_PART);
    const std::vector<std::string> listed = malformed_xml_parts(pkg, ct_doc.get(), {});
    xmlNode* root = xmlDocGetRootElement(ct_doc.get());
    if (!root) fail(DocxErrorKind::MALFORMED_XML, "часть [Content_Types].xml пуста");
    for (const std::string& name : listed) {
        // Appended after any existing Override of the part, so this one is the one that counts.
        xmlNode* o = xmlNewChild(root, root->ns, BAD_CAST "Override", nullptr);
        xmlNewProp(o, BAD_CAST "PartName", BAD_CAST("/" + name).c_str());
        xmlNewProp(o, BAD_CAST "ContentType", BAD_CAST OCTET_STREAM);
    }
    ct_doc->standalone = 1;
    if (repaired) *repaired = listed;
    return pkg.with_replaced({{CONTENT_TYPES_PART, serialize_xml(ct_doc.get())}});
}

std::string declared_content_type(xmlDoc* ct_doc, const std::string& name) {
    return read_content_types(ct_doc).of_entry(name);
}

std::vector<std::string> malformed_xml_parts(const Package& pkg, xmlDoc* ct_doc, const std::vector<std::string>& skip) {
    const ContentTypes ct = read_content_types(ct_doc);
    ParseBudget budget;  // one for all the parts checked
    std::vector<std::string> out;
    for (const ZipEntryInfo& e : pkg.entries()) {
        if (e.name == CONTENT_TYPES_PART || (!e.name.empty() && e.name.back() == '/')) continue;
        bool skipped = false;
        for (const auto& s : skip) skipped = skipped || s == e.name;
        if (skipped || ct.of_entry(e.name).find("xml") == std::string::npos) continue;
        if (!is_well_formed(pkg.read_xml(e.name), budget)) out.push_back(e.name);
    }
    return out;
}

}  // namespace nimbrel::docx
