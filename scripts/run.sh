#!/usr/bin/env bash
# Sets up, builds and runs the capture example on a device (default: the loopback device) for a
# few seconds, with a little UDP traffic on loopback so there is something to see.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target tarvex_capture
device=${1:-lo}
if [ "$device" = lo ]; then
  ( for i in $(seq 1 10); do sleep 0.2; echo "hello $i" > /dev/udp/127.0.0.1/9999 2>/dev/null || true; done ) &
fi
exec ./build/examples/tarvex_capture -i "$device" -s 3
