#!/usr/bin/env bash
# Symbol checks on the libraries and programs this project delivers, for the build (after linking
# a back end's shared library) and for the deliverables check. Every check reads the dynamic and
# static symbol tables with the toolchain's nm and readelf (NM, READELF, CXX from the environment,
# so that a cross build checks its own files).
#
#   symbols.sh host-exports <out> <archive>...
#       a dynamic list (for --dynamic-list) of every global symbol the archives define
#   symbols.sh host-resolved <library> <archive>...
#       every symbol the shared library leaves undefined is defined by the named archives (which the
#       loading program exports) or by a library it names as needed; none of the archives' own
#       definitions is carried inside it
#   symbols.sh link-check <library> <archive>...
#       host-resolved, removing the library when it fails
#   symbols.sh needs-nothing-of <library> <archive>...
#       the library leaves nothing undefined that one of the archives defines, and names no library
#       of this project as needed
#   symbols.sh exports-none-of <program> <archive>...
#       the program's dynamic symbol table holds no definition of the archives' symbols
#   symbols.sh host-prefix <library> <prefix>
#       what the library leaves to the loading program (beyond its needed libraries) is not empty
#       and all of it starts with the prefix
set -euo pipefail
NM=${NM:-nm}
READELF=${READELF:-readelf}
CXX=${CXX:-c++}

# Names without their version ("memcpy@GLIBC_2.14" -> "memcpy"), sorted and unique.
names() { sed -e 's/@.*//' | LC_ALL=C sort -u; }

# Runs a function once per argument list when SYMBOLS_CACHE names a folder (the deliverables check
# asks the same questions of the same archives and system libraries for every file it checks).
cached() {
  if [ -z "${SYMBOLS_CACHE:-}" ]; then
    "$@"
    return
  fi
  local key
  key=$(printf '%s\n' "$@" | cksum | tr ' ' _)
  if [ ! -f "$SYMBOLS_CACHE/$key" ]; then
    "$@" >"$SYMBOLS_CACHE/$key.$$" && mv "$SYMBOLS_CACHE/$key.$$" "$SYMBOLS_CACHE/$key"
  fi
  cat "$SYMBOLS_CACHE/$key"
}

# Global definitions of archives or objects. Weak and inline definitions ("W", "V", "u") are left
# out when the first argument is "strong": those may lawfully sit in several files.
definitions() { cached definitions_of "$@"; }
definitions_of() {
  local kinds=$1
  shift
  local pattern='^[0-9a-f]* [TDBRVWGSiu] '
  [ "$kinds" = strong ] && pattern='^[0-9a-f]* [TDBRGS] '
  "$NM" -g --defined-only "$@" 2>/dev/null | grep -E "$pattern" | awk '{print $3}' | names
}

needed_libraries() { "$READELF" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

# Dynamic definitions of the libraries a file names as needed, found where the compiler links from.
needed_definitions() {
  local lib path
  for lib in $(needed_libraries "$1"); do
    path=$("$CXX" -print-file-name="$lib")
    if [ "$path" = "$lib" ] || [ ! -e "$path" ]; then
      echo "cannot find $lib, needed by $1" >&2
      return 1
    fi
    cached dynamic_definitions "$path"
  done | names
}
dynamic_definitions() { "$NM" -D --defined-only "$1" | awk 'NF == 3 {print $3}'; }

# Strong (not weak) undefined dynamic symbols of a shared library or program.
undefined() { "$NM" -D --undefined-only "$1" | awk '$1 == "U" {print $2}' | names; }

# Sanitizer and coverage runtimes come with the executable in the builds that use them.
runtime_hooks() { grep -Ev '^__(asan|ubsan|sanitizer|tsan|lsan|sancov|msan)_' || true; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

command=${1:-}
shift || true
case "$command" in
  host-exports)
    out=$1
    shift
    {
      echo "{"
      definitions all "$@" | sed 's/.*/  "&";/'
      echo "};"
    } >"$out.tmp"
    mv "$out.tmp" "$out"
    ;;
  host-resolved)
    library=$1
    shift
    definitions all "$@" >"$work/host"
    needed_definitions "$library" >"$work/needed"
    undefined "$library" >"$work/undefined"
    LC_ALL=C comm -23 "$work/undefined" "$work/host" | LC_ALL=C comm -23 - "$work/needed" | runtime_hooks >"$work/unresolved"
    definitions strong "$@" >"$work/host_strong"
    "$NM" -D --defined-only "$library" | awk '$2 ~ /^[TDBRGS]$/ {print $3}' | names >"$work/defined"
    LC_ALL=C comm -12 "$work/defined" "$work/host_strong" >"$work/copied"
    status=0
    if [ -s "$work/unresolved" ]; then
      echo "$library: symbols neither the loading program nor a needed library provides:" >&2
      sed 's/^/  /' "$work/unresolved" >&2
      status=1
    fi
    if [ -s "$work/copied" ]; then
      echo "$library: carries its own copy of what the loading program provides:" >&2
      sed 's/^/  /' "$work/copied" | head -20 >&2
      status=1
    fi
    exit $status
    ;;
  needs-nothing-of)
    library=$1
    shift
    definitions all "$@" >"$work/others"
    undefined "$library" >"$work/undefined"
    LC_ALL=C comm -12 "$work/undefined" "$work/others" >"$work/taken"
    status=0
    if [ -s "$work/taken" ]; then
      echo "$library: needs symbols of other libraries of the project:" >&2
      sed 's/^/  /' "$work/taken" | head -20 >&2
      status=1
    fi
    if needed_libraries "$library" | grep -E '^lib(tarvex|fexa)' >"$work/libs"; then
      echo "$library: names libraries of the project as needed: $(tr '\n' ' ' <"$work/libs")" >&2
      status=1
    fi
    exit $status
    ;;
  exports-none-of)
    program=$1
    shift
    definitions strong "$@" >"$work/library"
    "$NM" -D --defined-only "$program" | awk 'NF == 3 {print $3}' | names >"$work/exported"
    LC_ALL=C comm -12 "$work/exported" "$work/library" >"$work/leaked"
    if [ -s "$work/leaked" ]; then
      echo "$program: exports library functions:" >&2
      sed 's/^/  /' "$work/leaked" | head -20 >&2
      exit 1
    fi
    ;;
  link-check)
    # After the link: a library that fails is removed, so that the next build links it again.
    "$0" host-resolved "$@" || { rm -f "$1"; echo "$1 removed" >&2; exit 1; }
    ;;
  host-prefix)
    library=$1 prefix=$2
    needed_definitions "$library" >"$work/needed"
    undefined "$library" | LC_ALL=C comm -23 - "$work/needed" | runtime_hooks >"$work/from_host"
    if [ ! -s "$work/from_host" ]; then
      echo "$library: takes no $prefix function from the loading program" >&2
      exit 1
    fi
    if grep -v "^$prefix" "$work/from_host" >"$work/others"; then
      echo "$library: leaves more than the $prefix functions to the loading program:" >&2
      sed 's/^/  /' "$work/others" | head -20 >&2
      exit 1
    fi
    ;;
  *)
    echo "usage: $0 host-exports|host-resolved|link-check|needs-nothing-of|exports-none-of|host-prefix ..." >&2
    exit 2
    ;;
esac
