#!/usr/bin/env bash
# The manual pages and the documents as installed, without root: each page
# made by the build has an EXIT STATUS section and none of CLI11's type text;
# each package installed on its own (cmake --install --component, the files
# its .deb holds) holds every document its page names; and every relative
# link of an installed Markdown document leads to an installed file.
#   man_pages_test.sh BUILD_DIR
set -euo pipefail

build=$1
fail() {
  echo "man_pages_test: FAILED: $*" >&2
  exit 1
}
work=$(mktemp -d "${TMPDIR:-/tmp}/zandonfs-man.XXXXXX")
trap 'rm -rf "$work"' EXIT

pages=("$build"/packaging/man/*.gz)
[ -e "${pages[0]}" ] || fail "no manual page in $build/packaging/man"
for page in "${pages[@]}"; do
  name=$(basename "$page" .gz)
  zcat "$page" >"$work/$name"
  grep -qx '\.SH "EXIT STATUS"' "$work/$name" || fail "$name has no EXIT STATUS section"
  # At least the success and the failure status, each as an item of the section.
  sed -n '/^\.SH "EXIT STATUS"/,/^\.SH /p' "$work/$name" >"$work/$name.exit"
  for status in 0 1; do
    grep -qE "^(\\.B )?$status\$" "$work/$name.exit" || fail "$name: EXIT STATUS lists no status $status"
  done
  if grep -nE 'kb\(=1024b\)|(^| )(UINT|FLOAT)([ :=]|$)|[A-Z]:\{| in \[[0-9.]+ \\?- ' "$work/$name"; then
    fail "$name shows CLI11's type text"
  fi
  MANWIDTH=80 man -l "$work/$name" >"$work/$name.txt" 2>"$work/$name.err" || fail "man -l $name: $(cat "$work/$name.err")"
  grep -q '^EXIT STATUS' "$work/$name.txt" || fail "$name renders without EXIT STATUS"

  # The package of the page, installed alone.
  case "$name" in
  zandonfs-host*) component=host ;;
  zandonfs-appliance*) component=appliance ;;
  *) fail "no package known for the page $name" ;;
  esac
  root=$work/root-$component
  DESTDIR=$root cmake --install "$build" --component "$component" >"$work/install-$component.log" ||
    { cat "$work/install-$component.log"; fail "cmake --install --component $component"; }
  [ -f "$root/usr/share/man/man${name##*.}/$name.gz" ] || fail "the $component package does not hold $name"
  while read -r doc; do
    [ -f "$root$doc" ] || fail "$name names $doc, which the $component package does not hold"
  done < <(grep -oE '/usr/share/doc/[^ ]+\.md' "$work/$name" | sort -u)
done

# Every package's documents: relative links resolve among the installed files.
for component in plugin host appliance; do
  root=$work/root-$component
  [ -d "$root" ] || DESTDIR=$root cmake --install "$build" --component "$component" >/dev/null 2>&1 || true
  [ -d "$root/usr/share/doc" ] || continue
  while read -r doc; do
    dir=$(dirname "$doc")
    while read -r target; do
      path=${target%%#*}
      [ -z "$path" ] && continue # a link within the page
      [ -e "$dir/$path" ] || fail "${doc#"$root"} links to $target, which is not installed beside it"
    done < <(grep -oE '\]\([^)]+\)' "$doc" | sed -E 's/^\]\(//; s/\)$//' | grep -vE '^[a-z]+:' || true)
  done < <(find "$root/usr/share/doc" -name '*.md')
done
echo "man_pages_test: ${#pages[@]} pages and the documents of each package checked"
