#!/usr/bin/env bash
# Adds Nimbrel to the desktop's application menu for the current user: the desktop entry (with
# the path of this tree's build/nimbrel-desktop) and its icon under ~/.local/share.
set -euo pipefail
cd "$(dirname "$0")/.."
binary="$PWD/build/nimbrel-desktop"
if [ ! -x "$binary" ]; then
  echo "install-desktop-entry: $binary is missing; build first (bash scripts/build.sh)" >&2
  exit 1
fi
share="${XDG_DATA_HOME:-$HOME/.local/share}"
mkdir -p "$share/applications" "$share/icons/hicolor/scalable/apps"
install -m 644 packaging/linux/nimbrel.svg "$share/icons/hicolor/scalable/apps/nimbrel.svg"
# The Exec key quotes the path, so a tree under a folder with spaces still starts; inside the
# quotes '"', '`', '$' and '\' take a backslash, itself written twice in a desktop entry.
escaped=""
for ((i = 0; i < ${#binary}; i++)); do
  c=${binary:i:1}
  case $c in
    '"' | '`' | '$' | '\') escaped+='\\'"$c" ;;
    *) escaped+=$c ;;
  esac
done
while IFS= read -r line; do
  case $line in
    Exec=*) printf 'Exec="%s"\n' "$escaped" ;;
    *) printf '%s\n' "$line" ;;
  esac
done <packaging/linux/nimbrel.desktop >"$share/applications/nimbrel.desktop"
chmod 644 "$share/applications/nimbrel.desktop"
command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database "$share/applications" || true
echo "install-desktop-entry: Nimbrel added to the application menu ($share/applications/nimbrel.desktop)"
