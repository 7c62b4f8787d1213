#!/usr/bin/env bash
# Runs one lint check over the project's files of its kind, as the
# repository lists them (git ls-files), so that a new file is checked
# without being named anywhere.
#
#   tests/lint.sh format|tidy BUILD_DIR [PATHSPEC]...|python|shell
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

# clang-tidy over the files, several at a time, each against the build's
# compile commands. Only what fails is shown: a clean file's count of
# warnings suppressed in system headers is noise.
tidy() {
  local build=$1 failed=0 file
  shift
  echo "clang-tidy: $# files"
  local out
  out=$(mktemp -d)
  for file in "$@"; do
    grep -q "\"file\": \".*/$file\"" "$build/compile_commands.json" ||
      { echo "lint: $file is not in $build's compile commands" >&2; return 1; }
  done
  [[ $# -gt 0 ]] || { echo "lint: no files to check"; return 1; }
  # The arguments reach the inner shell as $1 to $3, unexpanded here.
  # shellcheck disable=SC2016
  printf '%s\0' "$@" | xargs -0 -P "$(nproc)" -I{} sh -c \
    'clang-tidy --quiet -p "$1" "$2" >"$3/$(echo "$2" | tr / _)" 2>&1 || echo "$2" >>"$3/failed"' \
    sh "$build" {} "$out"
  if [[ -s $out/failed ]]; then
    while read -r file; do
      grep -v ' warnings\? generated\.$' "$out/$(echo "$file" | tr / _)"
    done <"$out/failed"
    failed=1
  fi
  rm -rf "$out"
  return "$failed"
}

files=()
case ${1:-} in
  format) mapfile -t files < <(git ls-files '*.cpp' '*.h') ; tool=(clang-format --dry-run -Werror) ;;
  tidy)
    [[ $# -ge 2 ]] || { echo "usage: tests/lint.sh tidy BUILD_DIR [PATHSPEC]..." >&2; exit 2; }
    mapfile -t files < <(git ls-files -- "${@:3}" | grep '\.cpp$')
    tidy "$2" "${files[@]}"
    exit
    ;;
  python) mapfile -t files < <(git ls-files '*.py') ; tool=(pyflakes3) ;;
  shell) mapfile -t files < <(shell_scripts) ; tool=(shellcheck --external-sources) ;;
  *) echo "usage: tests/lint.sh format|tidy BUILD_DIR [PATHSPEC]...|python|shell" >&2; exit 2 ;;
esac
[[ ${#files[@]} -gt 0 ]] || { echo "lint: no files to check"; exit 1; }
echo "${tool[0]}: ${#files[@]} files"
"${tool[@]}" "${files[@]}"
