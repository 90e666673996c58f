#!/usr/bin/env bash
# Packets per second that volleyr sends on a veth pair with several queues, beside trafgen
# (netsniff-ng; through its TX_RING, and with -t 0 through one sendto per frame) and beside a plain
# AF_PACKET send loop (bench/pktblast with rate 0), each with one sender per queue, on the same
# frames: Ethernet/IPv4/UDP of LEN bytes. Every run counts the frames that reach the peer in a
# window of fixed length after a second of warm-up; min, median and max over the runs. The pair
# lives in a private network namespace; volleyr goes through the user-space kernel module when the
# kernel has no module of the framework. Needs root, iproute2 and trafgen.
#
#   bench/volleyr_rate.sh [build directory] [seconds per run] [runs]
# QUEUES=n (default 4) queues on each end and senders; LEN=n (default 128) frame bytes; TOOLS="..."
# a subset of volleyr, trafgen, trafgen-sendto and sendto-loop (default all four).
# The build directory (default build/ beside bench/) must hold apps/volleyr and bench/pktblast
# (-DTARVEX_BENCH=ON, the default).
set -euo pipefail
build=$(realpath "${1:-$(dirname "$0")/../build}")
secs=${2:-3}
runs=${3:-5}
queues=${QUEUES:-4}
len=${LEN:-128}
volleyr=$build/apps/volleyr
blast=$build/bench/pktblast
for f in "$volleyr" "$blast"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 2; }; done
command -v trafgen >/dev/null || { echo "trafgen is not installed (Debian package netsniff-ng)" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 2; }
[ "$len" -ge 42 ] || { echo "LEN must hold the 42 header bytes" >&2; exit 2; }

. "$(dirname "$0")/veth_namespace.sh"
make_veth_namespace "$queues"

cores=$(seq -s: 0 $((queues - 1)))
# The frame volleyr forges by default, in trafgen's configuration language (trafgen fills in the
# checksums).
cat >"$work/frame.cfg" <<CFG
{
  eth(da=00:01:02:03:04:05, sa=06:07:08:09:0a:0b, type=0x0800),
  ipv4(id=2012, ttl=64, proto=17, sa=10.0.0.1, da=192.168.0.1),
  udp(sp=2012, dp=3000),
  fill(0x00, $((len - 42)))
}
CFG



# Starts the tool's senders in one session and process group: with the scheduler's automatic
# session groups every tool then gets the same share of a busy machine, however many processes it
# runs.
start() {
  case $1 in
    volleyr) setsid ip netns exec "$ns" "$volleyr" -i va -l "$len" -g "$cores" >"$work/out" 2>&1 & echo $! ;;
    trafgen) setsid ip netns exec "$ns" trafgen -o va -c "$work/frame.cfg" --cpus "$queues" -q >"$work/out" 2>&1 &
      echo $! ;;
    trafgen-sendto) setsid ip netns exec "$ns" trafgen -o va -c "$work/frame.cfg" --cpus "$queues" -q -t 0 \
      >"$work/out" 2>&1 & echo $! ;;
    sendto-loop)
      setsid ip netns exec "$ns" bash -c 'for i in $(seq 0 $(('"$queues"' - 1))); do
          taskset -c "$i" "'"$blast"'" va 0 1000000000000 '"$len"' 1 & done; wait' >/dev/null 2>&1 &
      echo $! ;;
  esac
}

# One run of the tool: frames per second at the peer.
run() {
  local pids before after
  pids=$(start "$1")
  sleep 1
  before=$(rx_packets vb)
  sleep "$secs"
  after=$(rx_packets vb)
  # TERM: a background job of a script ignores INT
  for p in $pids; do kill -TERM -- "-$p" 2>/dev/null || true; done
  for p in $pids; do wait "$p" 2>/dev/null || true; done
  echo $(( (after - before) / secs ))
}

printf '%-15s %5s %12s %12s %12s\n' tool runs min-pps median-pps max-pps
declare -A median
for tool in ${TOOLS:-volleyr trafgen trafgen-sendto sendto-loop}; do
  results=()
  for _ in $(seq 1 "$runs"); do results+=("$(run "$tool")"); done
  sorted=($(printf '%s\n' "${results[@]}" | sort -n))
  median[$tool]=${sorted[$(( ${#sorted[@]} / 2 ))]}
  printf '%-15s %5s %12s %12s %12s\n' "$tool" "$runs" "${sorted[0]}" "${median[$tool]}" "${sorted[-1]}"
done
[ -n "${median[volleyr]:-}" ] && [ -n "${median[trafgen]:-}" ] && [ -n "${median[trafgen-sendto]:-}" ] && [ -n "${median[sendto-loop]:-}" ] || exit 0
awk -v v="${median[volleyr]}" -v t="${median[trafgen]}" -v s="${median[trafgen-sendto]}" -v l="${median[sendto-loop]}" \
  'BEGIN { printf "volleyr median / trafgen: %.2fx, / trafgen -t 0: %.2fx, / sendto loop: %.2fx\n", v / t, v / s, v / l }'
