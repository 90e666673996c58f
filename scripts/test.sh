#!/usr/bin/env bash
# Sets up, builds and runs every test: once in a plain build, once under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the tests that start threads (CTest label "threads") once more
# under ThreadSanitizer. Tests that need root or a network namespace skip with a message elsewhere.
# The plain build has the production options (its installed files are checked for test hardware);
# the sanitizer builds are test builds, with the NIC register hook the simulated NICs drive.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_NIC_REGISTER_HOOK=OFF >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVEX_SANITIZE=ON -DTARVEX_BENCH=OFF -DTARVEX_NIC_REGISTER_HOOK=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j "$jobs"

# Only the threaded tests are built and run: ThreadSanitizer finds nothing in single-threaded ones.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVEX_TSAN=ON -DTARVEX_BENCH=OFF -DTARVEX_NIC_REGISTER_HOOK=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target tarvex_threaded_tests
TSAN_OPTIONS=second_deadlock_stack=1 ctest --test-dir build-tsan -L threads --output-on-failure -j "$jobs"

# The 64-bit Arm build of the verbs back end, its tests run under qemu-aarch64.
JOBS=$jobs ./scripts/build_arm.sh build-arm
