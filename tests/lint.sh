#!/usr/bin/env bash
# Runs one lint check over the project's files of its kind, as the
# repository lists them (git ls-files), so that a new file is checked
# without being named anywhere.
#
#   tests/lint.sh format|tidy BUILD_DIR|python|shell
#
# Exits 77, which ctest reports as skipped, outside a git checkout.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "lint: $repo is not a git checkout, so there is no file list to check"
  exit 77
fi

# Files the repository tracks whose first line names one of the shells.
shell_scripts() {
  local file
  while IFS= read -r -d '' file; do
    [[ -L $file || ! -f $file ]] && continue
    case $file in
      *.sh) echo "$file"; continue ;;
    esac
    if head -n 1 "$file" | grep -qE '^#!.*\b(ba|a)?sh\b|^# shellcheck shell='; then
      echo "$file"
    fi
  done < <(git ls-files -z)
}

files=()
case ${1:-} in
  format) mapfile -t files < <(git ls-files '*.cpp' '*.h') ; tool=(clang-format --dry-run -Werror) ;;
  tidy)
    [[ $# -eq 2 ]] || { echo "usage: tests/lint.sh tidy BUILD_DIR" >&2; exit 2; }
    mapfile -t files < <(git ls-files 'src/*.cpp')
    tool=(clang-tidy --quiet -p "$2")
    ;;
  python) mapfile -t files < <(git ls-files '*.py') ; tool=(pyflakes3) ;;
  shell) mapfile -t files < <(shell_scripts) ; tool=(shellcheck --external-sources) ;;
  *) echo "usage: tests/lint.sh format|tidy BUILD_DIR|python|shell" >&2; exit 2 ;;
esac
[[ ${#files[@]} -gt 0 ]] || { echo "lint: no files to check"; exit 1; }
echo "${tool[0]}: ${#files[@]} files"
"${tool[@]}" "${files[@]}"
