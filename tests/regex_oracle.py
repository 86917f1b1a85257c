"""Runs patterns through Python's re for the differential regex test.

Input (JSON file, argv[1]): {"patterns": [{"name", "pattern", "flags"}], "texts": [...], "whole": [...]}.
Output (JSON on stdout): per pattern {"all": [per text: [per match: [[start, end] per group]]],
"whole": [per whole-text: null or [[start, end] per group]]}. Offsets are code points.
Flag bits follow nimbrel::Regex: 1 ignorecase, 2 dotall, 4 multiline, 8 verbose.
"""
import json
import re
import sys


def spans(m, groups):
    return [list(m.span(g)) for g in range(groups + 1)]


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        data = json.load(f)
    out = []
    for p in data["patterns"]:
        flags = 0
        for bit, flag in ((1, re.IGNORECASE), (2, re.DOTALL), (4, re.MULTILINE), (8, re.VERBOSE)):
            if p["flags"] & bit:
                flags |= flag
        rx = re.compile(p["pattern"], flags)
        all_matches = [[spans(m, rx.groups) for m in rx.finditer(t)] for t in data["texts"]]
        whole = []
        for t in data["whole"]:
            m = rx.fullmatch(t)
            whole.append(spans(m, rx.groups) if m else None)
        out.append({"all": all_matches, "whole": whole})
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
