#!/usr/bin/env python3
"""Writes the seed packages of the fuzz_docx corpus (tests/fuzz/corpus/fuzz_docx/).

Each file is a package that once crashed the in-memory archive rewrite; the fuzzer starts
from them so that neighbouring damage is explored too. Run again after changing a seed.
"""
import os
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "fuzz_docx")

W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
MAIN = "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"
FOOTER = "application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml"


def content_types(extra=""):
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            '<Default Extension="xml" ContentType="application/xml"/>'
            f'<Override PartName="/word/document.xml" ContentType="{MAIN}"/>{extra}</Types>')


RELS = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
        'officeDocument" Target="word/document.xml"/></Relationships>')
DOCUMENT = (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:document {W}><w:body>'
            '<w:p><w:r><w:t>Исполнитель Иванов Иван Иванович, тел. +7 916 123-45-67</w:t></w:r></w:p>'
            '<w:sectPr/></w:body></w:document>')


# Incompressible bytes early in the archive: the rewrite clones the archive's unchanged
# beginning only when that beginning is longer than what follows it.
FILLER = ("word/media/image1.png", bytes((i * 7919 + (i >> 3) * 104729) % 251 for i in range(4096)))


def write(name, entries, method):
    with zipfile.ZipFile(os.path.join(OUT, name), "w", method) as z:
        for entry, data in entries:
            z.writestr(zipfile.ZipInfo(entry, (2024, 1, 1, 0, 0, 0)), data, compress_type=method)


def main():
    os.makedirs(OUT, exist_ok=True)
    # Stored entries, main part last: rewriting it at anonymization freed borrowed memory.
    write("stored-main-part-last.docx",
          [("[Content_Types].xml", content_types()), ("_rels/.rels", RELS), FILLER, ("word/document.xml", DOCUMENT)],
          zipfile.ZIP_STORED)
    # A part declared as XML that is not XML, and [Content_Types].xml last: the repair on
    # opening rewrites the last entry.
    ole = b"\xd0\xcf\x11\xe0<<not xml"
    write("malformed-part-content-types-last.docx",
          [("_rels/.rels", RELS), FILLER, ("word/document.xml", DOCUMENT), ("word/embeddings/oleObject1.bin", ole),
           ("[Content_Types].xml",
            content_types(f'<Override PartName="/word/embeddings/oleObject1.bin" ContentType="{FOOTER}"/>'))],
          zipfile.ZIP_DEFLATED)


if __name__ == "__main__":
    main()
