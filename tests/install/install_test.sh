#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a user's first program against it both ways
# the README gives: with pkg-config (in C and in C++) and with find_package(tarvex) (a CMake
# project with a C and a C++ program, and the same project in C alone, whose programs link with the
# C linker); each program runs. The headers build as <tarvex/X.h> and as <X.h>. Also checks that
# every deliverable the build made is installed (its list in the build, from
# cmake/deliverables_list.cmake), that a program links the shared zero-copy library and an installed
# object file, and that the back ends' own headers stay out of the prefix.
#   install_test.sh <build dir> <scratch sources> <C compiler> <C++ compiler> <generator> [flags]
# The flags are the build's sanitizer flags, which programs linking its libraries need too.
set -euo pipefail
build=$1 scratch=$2 cc=$3 cxx=$4 generator=$5 flags=${6:-}
cmake=${CMAKE_COMMAND:-cmake}
work=$(mktemp -d /tmp/tarvex-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }
quiet() { "$@" >"$work/log" 2>&1 || { cat "$work/log" >&2; fail "$*"; }; }
# must <why> <command...>: as quiet, but shows the end of the output and fails with <why>.
must() {
  local why=$1
  shift
  "$@" >"$work/log" 2>&1 || { tail -n 20 "$work/log" >&2; fail "$why"; }
}

quiet "$cmake" --install "$build" --prefix "$prefix"
[ -x "$prefix/bin/tallix" ] || fail "tallix is not installed"
for header in tarvex.h tarvex_vela.h fexa.h zpak.h tarvex_kiro.h; do
  [ -f "$prefix/include/tarvex/$header" ] || fail "$header is not installed"
done
for header in kport.h tarvex_backend.h tarvex_mod.h tarvex_ring.h scripted_port.h; do
  [ -z "$(find "$prefix" -name "$header")" ] || fail "internal header $header is installed"
done
pc=$(find "$prefix" -name tarvex.pc)
[ -n "$pc" ] || fail "tarvex.pc is not installed"
libdir=$(dirname "$(dirname "$pc")")

# Every deliverable the build made is in the prefix: programs in bin, shared libraries beside the
# static ones, the object files for static linking in tarvex/objects of the library folder.
manifest=$build/deliverables/manifest.txt
[ -f "$manifest" ] || fail "the build has no list of deliverables ($manifest)"
while IFS='|' read -r name kind state file _; do
  [ "$name" != archive ] && [ "$state" = built ] || continue
  case $kind in
    PROGRAM) [ -x "$prefix/bin/$name" ] || fail "program $name is not installed" ;;
    SHARED) [ -f "$libdir/$(basename "$file")" ] || fail "shared library $name is not installed" ;;
    OBJECT) [ -f "$libdir/tarvex/objects/$name.o" ] || fail "object file $name is not installed" ;;
  esac
done <"$manifest"
grep -q '^libtarvex_kiro|SHARED|built|' "$manifest" || fail "the shared zero-copy library is not built"

expect_output() {
  local program=$1 out
  out=$(LD_LIBRARY_PATH=$libdir "$program") || fail "$program exited with $?"
  for line in "tarvex " "vela " "fexa parsed" "kiro " "zpak "; do
    grep -q "^$line" <<<"$out" || fail "$program printed no '$line' line: $out"
  done
}

# pkg-config: each file alone builds a C program of its library, which takes the header both by its
# folder and by its name, and links it; all of them the whole program.
export PKG_CONFIG_PATH=$libdir/pkgconfig
one_library() {
  local package=$1 header=$2 call=$3
  read -r -a pc_cflags <<<"$(pkg-config --cflags "$package")" || fail "pkg-config --cflags $package"
  read -r -a pc_libs <<<"$(pkg-config --libs "$package")" || fail "pkg-config --libs $package"
  printf '#include <stdio.h>\n#include <tarvex/%s>\n#include <%s>\nint main(void) { %s; return 0; }\n' \
    "$header" "$header" "$call" >"$work/$package.c"
  # shellcheck disable=SC2086
  must "with the flags of $package.pc, <tarvex/$header> or <$header> is not found" \
    "$cc" $flags -c -o "$work/$package.o" "$work/$package.c" "${pc_cflags[@]}"
  # shellcheck disable=SC2086
  quiet "$cc" $flags -o "$work/$package" "$work/$package.o" "${pc_libs[@]}"
  LD_LIBRARY_PATH=$libdir "$work/$package" || fail "the program of $package exited with $?"
}
one_library tarvex tarvex.h 'uint32_t v; tarvex_version_noring(&v)'
one_library tarvex_vela tarvex_vela.h 'char text[64]; tarvex_vela_version(text)'
one_library fexa fexa.h 'fexa_free(fexa_parse("udp", NULL))'
one_library tarvex_extract zpak.h 'is_plain_pcap("/nonexistent")'
one_library tarvex_kiro tarvex_kiro.h 'puts(tarvex_kiro_version())'
# The shared zero-copy library, its core and fexa taken from the program, which links them.
one_library tarvex_kiro_shared tarvex_kiro.h 'puts(tarvex_kiro_version())'
# An object file for static linking, linked into a program as it is.
printf '#include <stdint.h>\n#include <stdio.h>\n#include "tarvex_kiro.h"\nint main(void) { uint8_t f[64] = {0}; uint32_t q;\n  printf("%%u\\n", symmetric_rss_hash(f, sizeof f, 4, &q)); return 0; }\n' >"$work/object.c"
# shellcheck disable=SC2086
quiet "$cc" $flags -I"$prefix/include/tarvex" -o "$work/object" "$work/object.c" "$libdir/tarvex/objects/tarvex_kiro_dev_rss_obj.o" -lstdc++
"$work/object" >/dev/null || fail "the program linked with an installed object file exited with $?"
packages="tarvex tarvex_vela fexa tarvex_extract tarvex_kiro"
read -r -a pc_flags <<<"$(pkg-config --cflags --libs $packages)" || fail "pkg-config $packages"
# shellcheck disable=SC2086
quiet "$cc" $flags -o "$work/c_program" "$scratch/first_program.c" "${pc_flags[@]}"
expect_output "$work/c_program"
# shellcheck disable=SC2086
quiet "$cxx" $flags -std=c++17 -o "$work/cxx_program" "$scratch/first_program.cpp" "${pc_flags[@]}"
expect_output "$work/cxx_program"

# find_package(tarvex): the project in C and C++, then in C alone. Besides the first program, it
# builds one program per static library that links that library's target alone.
quiet "$cmake" -S "$scratch" -B "$work/project" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags"
must "a CMake project in C and C++ does not build against the tarvex package" "$cmake" --build "$work/project"
expect_output "$work/project/first_program_c"
expect_output "$work/project/first_program_cxx"
quiet "$cmake" -S "$scratch" -B "$work/c_project" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
  -DFIRST_PROGRAM_LANGUAGES=C -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags"
must "a CMake project in C alone does not build against the tarvex package (with the C linker)" \
  "$cmake" --build "$work/c_project"
expect_output "$work/c_project/first_program_c"
for library in tarvex tarvex_vela_static fexa tarvex_extract tarvex_kiro; do
  for project in project c_project; do
    "$work/$project/one_$library" >/dev/null || fail "$project/one_$library exited with $?"
  done
done
echo "installed libraries build and run from $prefix"
