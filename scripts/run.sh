#!/usr/bin/env bash
# Sets up, builds and runs the flow monitor tallix on a device (default: the loopback device) for a
# few seconds, with a little UDP traffic on loopback so there are flows to see. At the end the
# monitor flushes its flow table: one line per flow, then the count of exported flows.
#   scripts/run.sh [device] [seconds] [tallix options...]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target tallix
device=${1:-lo}
seconds=${2:-5}
shift $(( $# > 2 ? 2 : $# ))
if [ "$device" = lo ]; then
  ( for i in $(seq 1 10); do sleep 0.3; echo "hello $i" > /dev/udp/127.0.0.1/9999 2>/dev/null || true; done ) &
fi
exec timeout --preserve-status -s INT "$seconds" ./build/apps/tallix -i "$device" "$@"
