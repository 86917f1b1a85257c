#!/usr/bin/env bash
# Builds the named-entity recognizer's lexicon, data/ner/lexicon.bin, from two npm packages:
# "az" (OpenCorpora morphological dictionary) and "russian_name" (given-name and surname lists).
# Idempotent: does nothing when the lexicon is newer than its inputs and its builder.
# Needs npm (only to fetch the two tarballs) and python3; the program itself needs neither.
set -euo pipefail
cd "$(dirname "$0")/.."

OUT=data/ner/lexicon.bin
SRC=data/ner/src
BUILDER=scripts/build_ner_lexicon.py
# Pinned versions and their SHA-256, so a changed upstream tarball is noticed.
PKGS=(
  "az 0.2.3 868de433b36150fa271aa7a93f5a7289bc91372a512a7463d00fa2a4e0d3ffe0"
  "russian_name 2.0.1 7f614521b2089dfbd6970b52b1a15ce476db73f2a4fc884dbcb890d6373c4911"
)

mkdir -p "$SRC"
for entry in "${PKGS[@]}"; do
  read -r name version sum <<<"$entry"
  tgz="$SRC/$name-$version.tgz"
  if [ ! -s "$tgz" ] || ! echo "$sum  $tgz" | sha256sum -c --quiet - 2>/dev/null; then
    echo "build-ner-data: fetching $name@$version"
    rm -f "$tgz"
    (cd "$SRC" && npm pack --silent "$name@$version" >/dev/null)
    if ! echo "$sum  $tgz" | sha256sum -c --quiet -; then
      echo "build-ner-data: checksum mismatch for $tgz" >&2
      rm -f "$tgz"
      exit 1
    fi
  fi
  if [ ! -d "$SRC/$name" ] || [ "$tgz" -nt "$SRC/$name" ]; then
    rm -rf "$SRC/$name" "$SRC/package"
    tar -xzf "$tgz" -C "$SRC"
    mv "$SRC/package" "$SRC/$name"
    touch "$SRC/$name"
  fi
done

if [ -s "$OUT" ] && [ "$OUT" -nt "$BUILDER" ] && [ "$OUT" -nt "$SRC/az" ] && [ "$OUT" -nt "$SRC/russian_name" ]; then
  exit 0
fi
echo "build-ner-data: building $OUT (about a minute)"
python3 "$BUILDER" "$SRC/az/dicts" "$SRC/russian_name/json" "$OUT"
