// Small DOCX packages built by the tests themselves, and helpers to look inside results.
#pragma once
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "docs/docx_model.h"
#include "text/strings.h"

namespace docx_fixture {

namespace fs = std::filesystem;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Builds small DOCX packages in memory from string fragments and reads parts back out of saved
// ones. Run, paragraph and cell builders nest into a body string, which PackageLayout carries to
// entries() along with additional relationships, content types and archive entries; build() zips
// that list. Fragments are joined without XML escaping, so text holding an ampersand or angle
// bracket must arrive already escaped. TempDir gives a test a place on disk, and entry() reopens a
// package from there.
inline const std::string NS =
    R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
    R"(xmlns:v="urn:schemas-microsoft-com:vml")";
inline const std::string HYPERLINK_TYPE =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink";

// A run with optional properties; text goes into one w:t that preserves spaces.
inline std::string R(const std::string& text, const std::string& rpr = "") {
    // Properties come before w:t because WordprocessingML wants w:rPr first in a run; with an
    // empty rpr the element is left out entirely.
    return "<w:r>" + (rpr.empty() ? "" : "<w:rPr>" + rpr + "</w:rPr>") + "<w:t xml:space=\"preserve\">" + text +
           "</w:t></w:r>";
}
inline std::string P(const std::string& inner) { return "<w:p>" + inner + "</w:p>"; }
// Nothing is added to inner, so it must hold at least one paragraph for the cell to be valid
// WordprocessingML.
inline std::string TC(const std::string& inner, const std::string& tcpr = "") {
    return "<w:tc>" + (tcpr.empty() ? "" : "<w:tcPr>" + tcpr + "</w:tcPr>") + inner + "</w:tc>";
}

struct PackageLayout {
    std::string body;                 // inside w:body
    // Ids may start at rId1 here, since the rId1 in _rels/.rels belongs to a different
    // relationships part.
    std::string document_rels;        // extra Relationship elements
    std::string content_type_extras;  // extra Default/Override elements
    Entries extra_entries;            // further archive entries, after the standard ones
};

// A w:sectPr is appended as the last child of w:body, so body must not bring its own final one.
inline std::string document_xml(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document " + NS + "><w:body>" + body +
           "<w:sectPr/></w:body></w:document>";
}

inline Entries entries(const PackageLayout& s) {
    Entries e = {
        {"[Content_Types].xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Default Extension=\"png\" ContentType=\"image/png\"/>"
         "<Override PartName=\"/word/document.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>" +
             s.content_type_extras + "</Types>"},
        {"_rels/.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
         "Target=\"word/document.xml\"/></Relationships>"},
        {"word/document.xml", document_xml(s.body)},
        {"word/_rels/document.xml.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
             s.document_rels + "</Relationships>"},
    };
    // Entries are appended without a name check: repeating a standard name adds a second entry and
    // does not replace the first.
    e.insert(e.end(), s.extra_entries.begin(), s.extra_entries.end());
    return e;
}

inline std::string build(const PackageLayout& s) { return nimbrel::docx::build_zip(entries(s)); }

inline std::string read_bytes(const fs::path& p) {
    // A file that cannot be opened reads as an empty string, with no error.
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary);
    out << data;
}

// A private folder per test, removed at the end.
struct TempDir {
    fs::path path;
    // The random suffix keeps tests that run at the same time out of each other's folders.
    TempDir() : path(fs::temp_directory_path() / ("nimbrel_docx_test_" + nimbrel::uuid4_hex())) {
        fs::create_directories(path);
    }
    ~TempDir() {
        // The error_code overload reports a failed removal without throwing, which in a destructor
        // would end the process.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string file(const std::string& name, const std::string& data) const {
        // A name with a subfolder in it needs that subfolder to exist already, as only the top
        // folder is created.
        write_bytes(path / name, data);
        return (path / name).string();
    }
    // Only forms the path; unlike file(), it writes nothing.
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

inline std::string entry(const std::string& docx_path, const std::string& name) {
    return nimbrel::docx::Package::from_bytes(read_bytes(docx_path)).read(name);
}

}  // namespace docx_fixture
