// DOCX in and out: the text of an uploaded document, its anonymized copy edited in place,
// and a new document written from plain text.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel {

// What went wrong while opening or writing a DOCX; callers pick their own wording per kind.
enum class DocxErrorKind {
    IO,                  // the file cannot be read, or the output cannot be written
    NOT_ZIP,             // not a ZIP archive at all
    DAMAGED,             // a ZIP archive that is truncated or whose entries are corrupt
    TOO_LARGE,           // unpacked size over MAX_DOCX_UNCOMPRESSED_BYTES (zip bomb guard)
    NO_MAIN_PART,        // no main document part (word/document.xml)
    NOT_WORDPROCESSING,  // the package is not a Word document
    MALFORMED_XML,       // a part that is read is not well-formed XML, or declares a DTD
};

// The reader's and writer's own error; what() is a short Russian message fit for the user.
class DocxError : public std::runtime_error {
public:
    DocxError(DocxErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    DocxErrorKind kind() const noexcept { return kind_; }

private:
    DocxErrorKind kind_;
};

// Zip bomb guard: the declared uncompressed sizes of all archive entries together may not
// exceed this, and no entry may unpack to more than it declares.
inline constexpr std::uint64_t MAX_DOCX_UNCOMPRESSED_BYTES = 512ull * 1024 * 1024;

// Work bounds for reading one document, checked while its parts are unpacked and parsed, so a
// small archive cannot expand into minutes of work and gigabytes of memory. A 500-page
// contract stays far below each of them; going over one gives TOO_LARGE.
// Any part read as XML (the main part included) may unpack to at most this many bytes.
inline constexpr std::uint64_t MAX_DOCX_XML_PART_BYTES = 32ull * 1024 * 1024;
// The parts of one document parsed into trees hold at most this many XML nodes together
// (elements, attributes, text); about 120 bytes of memory each once parsed.
inline constexpr std::uint64_t MAX_DOCX_XML_NODES = 1'000'000;
// ... and at most this many bytes of text and attribute values.
inline constexpr std::uint64_t MAX_DOCX_XML_TEXT_BYTES = 16ull * 1024 * 1024;

// The document text: non-blank body paragraphs, then one line per non-blank table row
// (trimmed non-blank cells joined by " | "), all joined by "\n\n". Throws DocxError.
std::u32string extract_text_from_docx(const std::string& path);

// Spelling (exactly as it occurs in the document text) -> replacement tag, in priority order.
// A spelling listed twice keeps its first place and takes its last replacement.
using DocxReplacements = std::vector<std::pair<std::u32string, std::u32string>>;

// What anonymize_docx did beyond the body and its top-level tables.
struct DocxCleanup {
    // Replacements made in each kind of text block.
    size_t headers_footers = 0, notes = 0, comments = 0, text_boxes = 0, nested_tables = 0, content_controls = 0;
    size_t elsewhere = 0;     // spellings replaced in other places: field codes, alt texts, properties ...
    size_t deletions = 0;     // tracked deletions removed with their text
    size_t authors = 0;       // author names and initials made neutral
    size_t link_targets = 0;  // link addresses holding a finding, removed
    bool properties = false;  // personal document properties cleared
    bool custom_xml = false;  // custom XML data emptied
    bool thumbnail = false;   // page thumbnail removed

    // One Russian line for the lawyer, e.g. "колонтитулы: 2 замены; удалены исправления и
    // свойства документа"; empty when nothing beyond the body was touched.
    std::string summary() const;
};

// The neutral values that replace author names and initials.
inline constexpr const char* NEUTRAL_AUTHOR = "Автор";
inline constexpr const char* NEUTRAL_INITIALS = "А";

// Writes a copy of the DOCX at source_path to output_path with every occurrence of every
// spelling replaced in place, keeping the formatting, wherever the text stands (body, tables,
// headers, footers, notes, comments, text boxes ...); removes what cannot be reviewed: tracked
// deletions, author names, personal properties, custom data and the thumbnail. The source is
// never modified. Throws DocxError.
DocxCleanup anonymize_docx(const std::string& source_path, const std::string& output_path,
                           const DocxReplacements& replacements);

// Writes a new DOCX (A4, Russian, plain styles) with one paragraph per "\n\n"-separated piece of
// text; single line feeds become line breaks, tabs become tabs. Throws DocxError.
void generate_docx_from_text(std::u32string_view text, const std::string& output_path);

}  // namespace nimbrel
