# Link requirements of optional modules, included by the top-level CMakeLists.

# --- PDF text and rendering (MuPDF), OCR (Tesseract + Leptonica) ---
# Debian ships MuPDF as a static archive only. Its pkg-config file names just -lmupdf and a
# partial private list; the archive really needs the third-party part plus mujs, gumbo,
# openjp2, jbig2dec, harfbuzz, freetype, jpeg, zlib and libm.
set(NIMBREL_MUPDF_LIB /usr/lib/libmupdf.a CACHE FILEPATH "MuPDF static archive")
set(NIMBREL_MUPDF_THIRD_LIB /usr/lib/libmupdf-third.a CACHE FILEPATH "MuPDF third-party archive")
if(NOT EXISTS ${NIMBREL_MUPDF_LIB} OR NOT EXISTS ${NIMBREL_MUPDF_THIRD_LIB})
  message(FATAL_ERROR "MuPDF not found (install libmupdf-dev): ${NIMBREL_MUPDF_LIB}")
endif()
pkg_check_modules(MUPDF_DEPS REQUIRED IMPORTED_TARGET freetype2 harfbuzz libopenjp2)
find_library(NIMBREL_MUJS_LIB mujs REQUIRED)
find_library(NIMBREL_GUMBO_LIB gumbo REQUIRED)
find_library(NIMBREL_JBIG2DEC_LIB jbig2dec REQUIRED)
find_library(NIMBREL_JPEG_LIB jpeg REQUIRED)
find_package(ZLIB REQUIRED)
target_link_libraries(nimbrel_core PUBLIC
  ${NIMBREL_MUPDF_LIB} ${NIMBREL_MUPDF_THIRD_LIB}
  ${NIMBREL_MUJS_LIB} ${NIMBREL_GUMBO_LIB} PkgConfig::MUPDF_DEPS ${NIMBREL_JBIG2DEC_LIB}
  ${NIMBREL_JPEG_LIB} ZLIB::ZLIB m)

# OCR is optional: without Tesseract and Leptonica the readers report that the build has no OCR.
pkg_check_modules(TESSERACT IMPORTED_TARGET tesseract lept)
if(TESSERACT_FOUND)
  target_link_libraries(nimbrel_core PUBLIC PkgConfig::TESSERACT)
  target_compile_definitions(nimbrel_core PUBLIC NIMBREL_HAVE_OCR=1)
else()
  message(WARNING "Tesseract/Leptonica not found: OCR of scans and images is left out of this build")
endif()
# --- end of PDF/OCR ---

# --- Model runtime: ICU for the tokenizer's NFC normalizer ---
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(nimbrel_core PUBLIC PkgConfig::ICU_UC)
# --- end of model runtime ---
# A build without the runtime answers every embedded-model call with "runtime absent".
option(NIMBREL_WITH_RUNTIME "Run embedded Qwen3 models in this process" ON)
if(NOT NIMBREL_WITH_RUNTIME)
  target_compile_definitions(nimbrel_core PRIVATE NIMBREL_NO_RUNTIME=1)
endif()

# --- Credential store: the Secret Service through libsecret ---
# Only the store's own file sees the GLib headers, so the flags of every other file (and the
# compiler cache's hits for them) stay as they were.
pkg_check_modules(LIBSECRET REQUIRED libsecret-1)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/settings/credential_store.cpp PROPERTIES
  INCLUDE_DIRECTORIES "${LIBSECRET_INCLUDE_DIRS}" COMPILE_OPTIONS "${LIBSECRET_CFLAGS_OTHER}")
target_link_libraries(nimbrel_core PUBLIC ${LIBSECRET_LINK_LIBRARIES})
# --- end of credential store ---

# --- Fine-tuned judge: where its adapters are published and their digests (build settings;
# NIMBREL_ADAPTERS_URL only moves the address at run time, the digests always hold) ---
set(NIMBREL_ADAPTERS_BASE_URL "https://nimbrel.ru/downloads/judge-1.7b-v1" CACHE STRING
  "Folder on the product website that serves the fine-tuned judge's adapter files")
set(NIMBREL_ADAPTERS_SHA256 "0000000000000000000000000000000000000000000000000000000000000000" CACHE STRING
  "SHA-256 of adapters.safetensors of the published version")
set(NIMBREL_ADAPTER_CONFIG_SHA256 "0000000000000000000000000000000000000000000000000000000000000000" CACHE STRING
  "SHA-256 of adapter_config.json of the published version")
foreach(digest NIMBREL_ADAPTERS_SHA256 NIMBREL_ADAPTER_CONFIG_SHA256)
  if(NOT ${digest} MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "${digest} must be 64 lowercase hexadecimal characters")
  endif()
  string(LENGTH "${${digest}}" len)
  if(NOT len EQUAL 64)
    message(FATAL_ERROR "${digest} must be 64 lowercase hexadecimal characters")
  endif()
endforeach()
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/settings/finetune_installer.cpp PROPERTIES COMPILE_DEFINITIONS
  "NIMBREL_ADAPTERS_BASE_URL=\"${NIMBREL_ADAPTERS_BASE_URL}\";NIMBREL_ADAPTERS_SHA256=\"${NIMBREL_ADAPTERS_SHA256}\";NIMBREL_ADAPTER_CONFIG_SHA256=\"${NIMBREL_ADAPTER_CONFIG_SHA256}\"")
# --- end of fine-tuned judge ---
# --- Shared state of a multi-instance hosted site: Redis (hiredis) and PostgreSQL (libpq) ---
# Only the two files that speak to the servers see their headers, so the rest of the core keeps
# its compile flags (and its cached objects).
find_library(NIMBREL_HIREDIS_LIB hiredis REQUIRED)
find_library(NIMBREL_PQ_LIB pq REQUIRED)
find_path(NIMBREL_PQ_INCLUDE libpq-fe.h PATHS /usr/include/postgresql REQUIRED)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/storage/journal_pg.cpp
  PROPERTIES INCLUDE_DIRECTORIES ${NIMBREL_PQ_INCLUDE})
target_link_libraries(nimbrel_core PUBLIC ${NIMBREL_HIREDIS_LIB} ${NIMBREL_PQ_LIB})
# --- end of shared state ---
