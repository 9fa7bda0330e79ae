#!/usr/bin/env bash
# Keeps the C++ sources in the layout .clang-format describes.
#   scripts/check-format.sh              checks the files and folders named in
#                                        scripts/format-checked.txt
#   scripts/check-format.sh PATH...      checks these files and folders instead
#   scripts/check-format.sh --fix [PATH...]  formats them in place
# The check covers only what format-checked.txt names, so that a folder is
# switched on once it has been formatted as a whole; an empty list checks
# nothing. Every run uses the same clang-format (Debian 12's, 14): another
# version lays some lines out differently.
set -euo pipefail
cd "$(dirname "$0")/.."

FIX=0
if [ "${1:-}" = "--fix" ]; then
  FIX=1
  shift
fi
if [ $# -gt 0 ]; then
  paths=("$@")
else
  paths=()
  while read -r entry; do
    entry=${entry%%#*}
    entry=$(echo "$entry" | xargs)
    [ -n "$entry" ] && paths+=("$entry")
  done < scripts/format-checked.txt
fi
if [ ${#paths[@]} -eq 0 ]; then
  echo "check-format: scripts/format-checked.txt names no files yet"
  exit 0
fi

FORMAT=clang-format-14
command -v "$FORMAT" >/dev/null || FORMAT=clang-format

files=$(find "${paths[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) -not -path 'build/*' -not -path '*/build/*' | sort)
if [ -z "$files" ]; then
  echo "check-format: no C++ files in ${paths[*]}"
  exit 0
fi
if [ "$FIX" = 1 ]; then
  echo "$files" | xargs -P "$(nproc)" -n 16 "$FORMAT" -i --style=file
  echo "check-format: formatted $(echo "$files" | wc -l) files"
  exit 0
fi
report=$(echo "$files" | xargs -P "$(nproc)" -n 16 "$FORMAT" --dry-run -Werror --style=file 2>&1 || true)
if ! echo "$report" | grep -q 'error:'; then
  echo "check-format: $(echo "$files" | wc -l) files keep the layout"
  exit 0
fi
echo "$report" | grep 'error:' | cut -d: -f1 | sort -u | sed 's/$/: differs from .clang-format/'
echo "check-format: the files above differ from .clang-format (scripts/check-format.sh --fix PATH formats them)"
exit 1
