#!/usr/bin/env python3
"""Every include points down the layers: desktop -> app -> core/docs/storage -> settings ->
runtime/text. A lower module that must tell a higher one something takes a callback instead.
Prints each include that points up and fails when there is one."""
import pathlib
import re
import sys

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
BELOW = {
    "text": {"text"},
    "runtime": {"runtime", "text"},
    "settings": {"settings", "runtime", "text"},
    "storage": {"storage", "settings", "runtime", "text"},
    "docs": {"docs", "settings", "runtime", "text"},
    "core": {"core", "settings", "runtime", "text"},
    "app": {"app", "core", "docs", "storage", "settings", "runtime", "text"},
    "desktop": {"desktop", "app", "core", "docs", "storage", "settings", "runtime", "text"},
    "cli": {"cli", "app", "core", "docs", "storage", "settings", "runtime", "text"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)

bad = []
for path in sorted(SRC.rglob("*")):
    if path.suffix not in {".h", ".cpp", ".inc"}:
        continue
    layer = path.relative_to(SRC).parts[0]
    if layer not in BELOW:
        continue
    for m in INCLUDE.finditer(path.read_text(encoding="utf-8")):
        if m.group(1) in BELOW and m.group(1) not in BELOW[layer]:
            line = path.read_text(encoding="utf-8").count("\n", 0, m.start()) + 1
            bad.append(f"{path.relative_to(SRC.parent)}:{line}: {layer} includes {m.group(1)}/")
for b in bad:
    print(b)
sys.exit(1 if bad else 0)
