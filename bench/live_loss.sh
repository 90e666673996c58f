#!/usr/bin/env bash
# Loss of the flow monitor beside tcpdump -w /dev/null on the same live traffic: 64-byte frames sent
# by trafgen (netsniff-ng) as fast as it can on one end of a veth pair in a private network
# namespace, captured on the other end (through the user-space kernel module when the kernel has no
# module of the framework). Each step sends the same number of frames from 2, 4, 6 and 8 sending
# processes; the two tools take turns, step by step, so that both see the same machine state.
# Each tool runs in a session of its own, both with the same capture buffer, and each reports its
# captured frames from its final counts (see bench/veth_namespace.sh).
# Needs root, iproute2, trafgen and tcpdump.
#
#   bench/live_loss.sh [build directory] [frames per step] [repeats] [senders...]
# Defaults: build-rel, 6000000, 3, 2 4 6 8. The build directory must hold apps/tallix.
# Lost = frames the capture side's interface took in minus frames the tool reports captured.
set -euo pipefail
build=$(realpath "${1:-build-rel}")
frames=${2:-6000000}
repeats=${3:-3}
shift $(( $# > 3 ? 3 : $# ))
steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(2 4 6 8)
tallix=$build/apps/tallix
missing=()
[ -x "$tallix" ] || missing+=("$tallix (build with apps)")
command -v trafgen >/dev/null || missing+=("trafgen (Debian package netsniff-ng)")
command -v tcpdump >/dev/null || missing+=("tcpdump (Debian package tcpdump)")
command -v ip >/dev/null || missing+=("ip (Debian package iproute2)")
if [ ${#missing[@]} -gt 0 ]; then
  printf 'missing: %s\n' "${missing[@]}" >&2
  exit 2
fi
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 2; }

. "$(dirname "$(realpath "$0")")/veth_namespace.sh"
make_veth_namespace 1 tvxloss

# 64 bytes: Ethernet, IPv4, UDP, 22 bytes of payload; 1024 source ports, so 1024 flows.
cat >"$work/frame.cfg" <<'EOF'
{
  eth(da=02:00:00:00:00:bb, sa=02:00:00:00:00:aa, type=0x0800),
  ipv4(saddr=10.0.0.1, daddr=10.0.0.2, proto=17, ttl=64),
  udp(sp=dinc(1024, 2047), dp=5000),
  fill(0x00, 22)
}
EOF

# One step: <tool> <senders>. Prints "<arrived> <captured> <seconds sending>".
step() {
  local tool=$1 senders=$2 before after captured t0 t1
  start_monitor "$([ "$tool" = tallix ] && echo "$tallix" || echo tcpdump)"
  sleep 1.5
  before=$(rx_packets)
  t0=$(date +%s.%N)
  in_ns trafgen -o vb -i "$work/frame.cfg" -n "$frames" -P "$senders" --no-sock-mem -Q -C >"$work/gen" 2>&1 || true
  t1=$(date +%s.%N)
  sleep 2.5  # the monitor reads what its buffer still holds
  after=$(rx_packets)
  stop_monitor
  echo "$(( after - before )) ${captured:-0} $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')"
}

declare -A losses
printf '%-8s %7s %6s %12s %12s %10s %8s %10s\n' tool senders run arrived captured lost loss% arrive-pps
for run in $(seq 1 "$repeats"); do
  for senders in "${steps[@]}"; do
    for tool in tallix tcpdump; do
      read -r arrived captured secs < <(step "$tool" "$senders")
      lost=$(( arrived > captured ? arrived - captured : 0 ))
      pct=$(awk -v l="$lost" -v a="$arrived" 'BEGIN { printf "%.3f", a ? 100 * l / a : 0 }')
      losses[$tool.$senders]="${losses[$tool.$senders]:-} $pct"
      printf '%-8s %7s %6s %12s %12s %10s %8s %10s\n' "$tool" "$senders" "$run" "$arrived" "$captured" "$lost" "$pct" \
        "$(awk -v a="$arrived" -v s="$secs" 'BEGIN { printf "%.0f", (s > 0 ? a / s : 0) }')"
    done
  done
done

echo
echo "loss % per step over $repeats runs (min / median / max)"
for senders in "${steps[@]}"; do
  for tool in tallix tcpdump; do
    printf '%-8s %2s senders: %s\n' "$tool" "$senders" "$(tr ' ' '\n' <<<"${losses[$tool.$senders]}" | sed '/^$/d' | sort -g |
      awk '{ v[NR] = $1 } END { printf "%.3f / %.3f / %.3f", v[1], (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[NR] }')"
  done
done
