#!/usr/bin/env bash
# Checks the built deliverables against the list in cmake/deliverables_list.cmake, as written to
# the build's manifest: each one exists with its kind (program, shared library, object file for
# static linking) and what it needs.
#   check_deliverables.sh <manifest> <symbols.sh>
# NM, READELF and CXX come from the environment (the build's own tools).
set -uo pipefail
manifest=$1 symbols=$2
READELF=${READELF:-readelf}
NM=${NM:-nm}

failures=0
fail() {
  echo "FAIL $name: $*" >&2
  failures=$((failures + 1))
}

declare -A archive
while IFS='|' read -r tag role path; do
  [ "$tag" = archive ] && archive[$role]=$path
done <"$manifest"
host_archives=("${archive[core]}" "${archive[fexa]}")
other_archives=()
for role in core fexa kiro extract; do
  [ -n "${archive[$role]:-}" ] && other_archives+=("${archive[$role]}")
done
library_archives=("${other_archives[@]}")
[ -n "${archive[vela]:-}" ] && library_archives+=("${archive[vela]}")

elf_type() { "$READELF" -h "$1" 2>/dev/null | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p'; }
has_interpreter() { "$READELF" -l "$1" 2>/dev/null | grep -q 'Requesting program interpreter'; }
needed() { "$READELF" -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The archives' and system libraries' symbols, read once for all the files.
export SYMBOLS_CACHE=$work/symbols
mkdir "$SYMBOLS_CACHE"
# The functions a file defines (a program's full symbol table, a shared library's dynamic one)
# and those it takes from needed libraries, read once per file.
read_symbols() {
  local table=()
  [ "$kind" = SHARED ] && table=(-D)
  "$NM" "${table[@]}" --defined-only "$file" 2>/dev/null | awk 'NF == 3 {print $3}' | sed 's/@.*//' >"$work/defined"
  "$NM" -D --undefined-only "$file" 2>/dev/null | awk '{print $2}' | sed 's/@.*//' >"$work/taken"
}
defines() { grep -Fqx "$1" "$work/defined"; }
takes() { grep -Fqx "$1" "$work/taken"; }

checked=0 pending=()
while IFS='|' read -r name kind state file checks; do
  [ "$name" = archive ] && continue
  case "$state" in
    pending) pending+=("$name"); continue ;;
    missing) fail "$kind deliverable is not built (no target)"; continue ;;
    wrong-kind:*) fail "built as ${state#wrong-kind:}, not as $kind"; continue ;;
  esac
  checked=$((checked + 1))
  if [ ! -f "$file" ]; then
    fail "$file does not exist"
    continue
  fi
  type=$(elf_type "$file")
  case "$kind" in
    PROGRAM)
      { [ "$type" = EXEC ] || [ "$type" = DYN ]; } && has_interpreter "$file" || fail "$file is not a program ($type)" ;;
    SHARED)
      [ "$type" = DYN ] && ! has_interpreter "$file" || fail "$file is not a shared library ($type)" ;;
    OBJECT)
      [ "$type" = REL ] || fail "$file is not a relocatable object ($type)" ;;
  esac
  # The symbol tables are read only for a file with checks that look at them.
  [ -n "$checks" ] && read_symbols
  for check in $checks; do
    case "$check" in
      carries=*)
        defines "${check#carries=}" || fail "does not carry ${check#carries=}" ;;
      links=*)
        spec=${check#links=} lib=${spec%%:*} symbol=${spec#*:}
        defines "$symbol" || { takes "$symbol" && needed "$file" | grep "^$lib\.so" >/dev/null; } ||
          fail "does not link $lib ($symbol neither inside nor taken from $lib)" ;;
      opens=*)
        lib=${check#opens=}
        ! needed "$file" | grep "^$lib\.so" >/dev/null || fail "needs $lib at load time instead of opening it at run time" ;;
      from_host)
        "$symbols" host-resolved "$file" "${host_archives[@]}" || fail "does not take the core and fexa from the loading program" ;;
      alone)
        "$symbols" needs-nothing-of "$file" "${other_archives[@]}" || fail "needs other libraries of the project" ;;
      host-prefix=*)
        "$symbols" host-prefix "$file" "${check#host-prefix=}" || fail "does not take only ${check#host-prefix=} functions from the loading program" ;;
      exports_none)
        "$symbols" exports-none-of "$file" "${library_archives[@]}" || fail "exports library functions" ;;
      *) fail "unknown check $check" ;;
    esac
  done
done <"$manifest"

if [ ${#pending[@]} -gt 0 ]; then
  echo "pending (not built in this tree yet): ${pending[*]}"
fi
if [ "$failures" -gt 0 ]; then
  echo "$failures deliverable check(s) failed" >&2
  exit 1
fi
echo "$checked deliverables checked"
