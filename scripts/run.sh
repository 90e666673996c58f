#!/usr/bin/env bash
# Sets up, builds and runs the flow monitor tallix on a device (default: the loopback device) for a
# few seconds, with a little UDP traffic on loopback so there are flows to see. At the end the
# monitor flushes its flow table: one line per flow, then the count of exported flows.
#   scripts/run.sh [device] [seconds] [tallix options...]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
# The production configuration: no test switch compiled in.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_NIC_REGISTER_HOOK=OFF >/dev/null
cmake --build build -j "$(nproc)" --target tallix lemra
# The DPI library stand-in built beside it, unless another one is named.
export LEMRA_LIB_PATH=${LEMRA_LIB_PATH:-$PWD/build/sim/lemra/liblemra.so.4.8.0}
device=${1:-lo}
seconds=${2:-5}
shift $(( $# > 2 ? 2 : $# ))
if [ "$device" = lo ]; then
  ( for i in $(seq 1 10); do sleep 0.3; echo "hello $i" > /dev/udp/127.0.0.1/9999 2>/dev/null || true; done
    # A DNS query for example.org, which tallix -7 names.
    printf '\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x07example\x03org\x00\x00\x01\x00\x01' \
      > /dev/udp/127.0.0.1/53 2>/dev/null || true ) &
fi
exec timeout --preserve-status -s INT "$seconds" ./build/apps/tallix -i "$device" "$@"
