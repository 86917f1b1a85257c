#!/usr/bin/env python3
"""Checks every gold file of a corpus: each item's text equals docs/NAME.txt[start:end] (code points),
types are known, and no two personal-data items overlap.  Usage: check_gold.py [CORPUS_DIR]"""
import json
import pathlib
import sys

TYPES = {"person", "org", "address", "contact", "id"}


def check(corpus: pathlib.Path) -> list:
    errors = []
    docs = sorted((corpus / "docs").glob("*.txt"))
    if not docs:
        return [f"{corpus}/docs: no documents"]
    for doc in docs:
        text = doc.read_text(encoding="utf-8")
        gold_path = corpus / "gold" / (doc.stem + ".json")
        if not gold_path.exists():
            errors.append(f"{doc.stem}: no gold file")
            continue
        gold = json.loads(gold_path.read_text(encoding="utf-8"))
        for kind in ("pii", "keep"):
            for i, item in enumerate(gold.get(kind, [])):
                where = f"{doc.stem} {kind}[{i}]"
                s, e = item.get("start"), item.get("end")
                if not isinstance(s, int) or not isinstance(e, int) or not 0 <= s < e <= len(text):
                    errors.append(f"{where}: bad offsets {s}..{e}")
                elif text[s:e] != item.get("text"):
                    errors.append(f"{where}: text[{s}:{e}] = {text[s:e]!r}, gold says {item.get('text')!r}")
                if kind == "pii" and item.get("type") not in TYPES:
                    errors.append(f"{where}: unknown type {item.get('type')!r}")
        spans = sorted((it["start"], it["end"]) for it in gold.get("pii", []))
        for (s1, e1), (s2, e2) in zip(spans, spans[1:]):
            if s2 < e1:
                errors.append(f"{doc.stem}: personal-data items overlap at {s1}..{e1} and {s2}..{e2}")
    return errors


if __name__ == "__main__":
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent)
    problems = check(root)
    for p in problems:
        print(p, file=sys.stderr)
    sys.exit(1 if problems else 0)
