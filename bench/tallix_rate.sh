#!/usr/bin/env bash
# The highest packet rate the flow monitor keeps up with without loss, beside tcpdump writing to
# /dev/null, on the same traffic: frames sent at fixed rates on one end of a veth pair in a private
# network namespace and captured on the other end (through the user-space kernel module when the
# kernel has no module of the framework). Needs root, iproute2 and tcpdump.
#
#   bench/tallix_rate.sh [build directory] [seconds per step] [rates...]
# SENDERS=n (default 4) splits each rate over n sending processes: one sender alone tops out near
# the cost of one transmit path.
# The build directory (default build/, which scripts/run.sh and scripts/test.sh make) must hold
# apps/tallix and bench/pktblast (-DTARVEX_BENCH=ON, the default).
set -euo pipefail
build=$(realpath "${1:-$(dirname "$0")/../build}")
secs=${2:-3}
senders=${SENDERS:-4}
shift $(( $# > 2 ? 2 : $# ))
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(25000 50000 100000 200000 400000 800000 1600000)
tallix=$build/apps/tallix
blast=$build/bench/pktblast
for f in "$tallix" "$blast"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 2; }; done
command -v tcpdump >/dev/null || { echo "tcpdump is not installed" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 2; }

. "$(dirname "$(realpath "$0")")/veth_namespace.sh"
make_veth_namespace

# One step: <tool> <rate>. Prints "<arrived> <captured>".
step() {
  local tool=$1 rate=$2 count=$(( $2 * secs )) before after captured
  start_monitor "$([ "$tool" = tallix ] && echo "$tallix" || echo tcpdump)"
  sleep 1.5
  before=$(rx_packets)
  local blasters=()
  rm -f "$work"/blast.*
  for i in $(seq 1 "$senders"); do
    ip netns exec "$ns" "$blast" vb $(( rate / senders )) $(( count / senders )) 64 256 >"$work/blast.$i" &
    blasters+=($!)
  done
  wait "${blasters[@]}"
  sleep 2.5  # the monitor reads what its buffer still holds
  after=$(rx_packets)
  stop_monitor
  echo "$(( after - before )) ${captured:-0} $(cat "$work"/blast.* | sed -n 's/.*(\([0-9]*\) pps).*/\1/p' | awk '{ s += $1 } END { print s }')"
}

printf '%-8s %10s %10s %12s %12s %10s %8s\n' tool rate sent-pps arrived captured lost loss%
for tool in tallix tcpdump; do
  best=0 clean=1
  for rate in "${rates[@]}"; do
    read -r arrived captured sent_pps < <(step "$tool" "$rate")
    lost=$(( arrived > captured ? arrived - captured : 0 ))
    printf '%-8s %10s %10s %12s %12s %10s %8s\n' "$tool" "$rate" "${sent_pps:-?}" "$arrived" "$captured" "$lost" \
      "$(awk -v l="$lost" -v a="$arrived" 'BEGIN { printf "%.3f", a ? 100 * l / a : 0 }')"
    if [ "$lost" = 0 ] && [ "$arrived" -gt 0 ]; then
      [ $clean = 1 ] && best=${sent_pps:-$rate}
    else
      clean=0
    fi
  done
  echo "$tool: highest rate without loss (every lower rate also without loss): $best pps"
done
