#!/usr/bin/env bash
# The 64-bit Arm build of the verbs back end: a separate build tree (build-arm) with only what that
# back end needs (the capture core, the filter-language library, the back end and their tests),
# cross-compiled with Debian's aarch64 toolchain. It checks that the back end's shared library is an
# aarch64 shared object and runs the tests under qemu-aarch64, or says why they cannot run here.
# Until the verbs back end is in the tree, the stand-in back end of tests/deliverables, built the
# same way, takes its place.
#   build_arm.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-arm}
jobs=${JOBS:-$(nproc)}

for tool in aarch64-linux-gnu-g++ aarch64-linux-gnu-readelf; do
  command -v "$tool" >/dev/null || { echo "build_arm: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_ARM_VERBS=ON -DTARVEX_BENCH=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >/dev/null
cmake --build "$build" -j "$jobs"

module=$(find "$build" -name tarvex_mod_mlx.so -print -quit)
[ -n "$module" ] || module=$build/tests/deliverables/tarvex_probe_backend.so
header=$(aarch64-linux-gnu-readelf -h "$module")
grep -q 'Type: *DYN' <<<"$header" && grep -q 'Machine: *AArch64' <<<"$header" ||
  { echo "build_arm: $module is not an aarch64 shared object" >&2; echo "$header" >&2; exit 1; }
echo "build_arm: $module is an aarch64 shared object"

if ! command -v qemu-aarch64 >/dev/null; then
  echo "build_arm: tests not run: qemu-aarch64 is missing (qemu-user)"
  exit 0
fi
# Run as the toolchain file has CTest run them (cmake/aarch64-linux-gnu.cmake).
if ! timeout 60 qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib:/usr/lib/aarch64-linux-gnu \
    "$build/tests/parse/parse_test" --gtest_list_tests >/dev/null 2>&1; then
  echo "build_arm: tests not run: this machine cannot run aarch64 programs under qemu-aarch64"
  exit 0
fi
ctest --test-dir "$build" --output-on-failure -j "$jobs"
