// Document intake ("/api/upload"): helpers shared by the route and its tests.
#pragma once
#include <string>
#include <string_view>

namespace nimbrel {

// Named in the refusal of images by the hosted build.
inline constexpr const char* PRODUCT_WEBSITE_DOMAIN = "nimbrel.ru";

// Lower-case extension from the last "." of the name's final part ("" when there is none).
std::string upload_extension(std::string_view client_name);
// The name the file is saved under inside its own upload folder: the final part of the
// client's name, whichever separator the client's system uses. Names that could leave the
// folder or that the file system cannot hold ("", ".", "..", NUL, too long) become "document"
// (with the extension kept when it is usable).
std::string upload_file_name(std::string_view client_name);
// The message for a DOCX the reader could not open, from the uploaded bytes.
std::string _friendly_docx_error(std::string_view bytes, const std::string& reader_message);

// The message for a PDF that the reader could not open: the reader's own Russian
// messages pass through; the PDF library's English ones are replaced by a Russian
// explanation (and logged as they are).
std::string _friendly_pdf_error(std::string_view bytes, const std::string& reader_message);

}  // namespace nimbrel
