#!/usr/bin/env python3
"""Builds the corpus from its annotated sources.

src/NAME.txt holds the document with inline marks: [[p:…]] person, [[o:…]] organization,
[[a:…]] address, [[c:…]] contact, [[i:…]] identifier, {{…}} a string that must stay visible.
Writes docs/NAME.txt (marks removed) and gold/NAME.json with code-point offsets.
With --check, writes nothing and fails when docs/ or gold/ differ from what the sources give.
A corpus folder of the same layout may be named (default: the one beside this script).
"""
import json
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
TYPES = {"p": "person", "o": "org", "a": "address", "c": "contact", "i": "id"}
MARK = re.compile(r"\[\[([poaci]):(.+?)\]\]|\{\{(.+?)\}\}", re.S)


def build(source: str):
    text, pii, keep, pos = [], [], [], 0
    for m in MARK.finditer(source):
        text.append(source[pos:m.start()])
        start = sum(len(t) for t in text)
        value = m.group(2) if m.group(1) else m.group(3)
        if "[[" in value or "{{" in value:
            raise ValueError(f"nested mark near {value[:40]!r}")
        if value != value.strip():
            raise ValueError(f"mark with outer whitespace: {value!r}")
        text.append(value)
        item = {"text": value}
        if m.group(1):
            item["type"] = TYPES[m.group(1)]
        item.update(start=start, end=start + len(value))
        (pii if m.group(1) else keep).append(item)
        pos = m.end()
    text.append(source[pos:])
    doc = "".join(text)
    for stray in ("[[", "]]", "{{", "}}"):
        if stray in doc:
            raise ValueError(f"unbalanced mark {stray!r}")
    return doc, {"pii": pii, "keep": keep}


def main() -> int:
    check = "--check" in sys.argv[1:]
    folders = [a for a in sys.argv[1:] if not a.startswith("--")]
    here = pathlib.Path(folders[0]).resolve() if folders else HERE
    status = 0
    sources = sorted((here / "src").glob("*.txt"))
    for d in ("docs", "gold"):
        (here / d).mkdir(exist_ok=True)
    for src in sources:
        try:
            doc, gold = build(src.read_text(encoding="utf-8"))
        except ValueError as e:
            print(f"{src.name}: {e}", file=sys.stderr)
            status = 1
            continue
        gold_text = json.dumps(gold, ensure_ascii=False, indent=1) + "\n"
        targets = [(here / "docs" / src.name, doc), (here / "gold" / (src.stem + ".json"), gold_text)]
        for path, content in targets:
            if check:
                if not path.exists() or path.read_text(encoding="utf-8") != content:
                    print(f"{path.relative_to(here)} is out of date: run build_gold.py", file=sys.stderr)
                    status = 1
            else:
                path.write_text(content, encoding="utf-8")
    return status


if __name__ == "__main__":
    sys.exit(main())
