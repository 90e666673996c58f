#!/usr/bin/env bash
# CPU time the flow monitor takes while no packet comes, beside tcpdump -w /dev/null: each tool
# captures on one end of a quiet veth pair in a private network namespace (through the user-space
# kernel module when the kernel has no module of the framework, whose thread is counted with
# tallix's), and its threads' run time is read from /proc over the window. The tools take turns.
# Needs root, iproute2 and tcpdump.
#
#   bench/tallix_idle.sh [build directory] [seconds] [repeats]
# Defaults: build-rel, 10, 5. The build directory must hold apps/tallix.
set -euo pipefail
build=$(realpath "${1:-build-rel}")
seconds=${2:-10}
repeats=${3:-5}
tallix=$build/apps/tallix
missing=()
[ -x "$tallix" ] || missing+=("$tallix (build with apps)")
command -v tcpdump >/dev/null || missing+=("tcpdump (Debian package tcpdump)")
command -v ip >/dev/null || missing+=("ip (Debian package iproute2)")
if [ ${#missing[@]} -gt 0 ]; then
  printf 'missing: %s\n' "${missing[@]}" >&2
  exit 2
fi
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 2; }

. "$(dirname "$(realpath "$0")")/veth_namespace.sh"
make_veth_namespace 1 tvxidle

# Nanoseconds the process's threads have run (schedstat: kernel and user time, not sampled).
run_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d", s }'; }

declare -A shares
printf '%-8s %4s %12s\n' tool run '% of a core'
for run in $(seq 1 "$repeats"); do
  for tool in tallix tcpdump; do
    start_monitor "$([ "$tool" = tallix ] && echo "$tallix" || echo tcpdump)"
    sleep 2  # past the start-up
    pid=$monitor_pid  # setsid and ip netns exec run the tool in their own process...
    [ "$(cat /proc/"$pid"/comm)" = "$tool" ] || pid=$(pgrep -P "$monitor_pid" -x "$tool" | head -1)  # ...or fork it
    a=$(run_ns "$pid"); t0=$(date +%s.%N)
    sleep "$seconds"
    b=$(run_ns "$pid"); t1=$(date +%s.%N)
    stop_monitor
    pct=$(awk -v a="$a" -v b="$b" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.3f", 100 * (b - a) / 1e9 / (t1 - t0) }')
    shares[$tool]="${shares[$tool]:-} $pct"
    printf '%-8s %4s %12s\n' "$tool" "$run" "$pct"
  done
done

echo
echo "% of a core while idle over $repeats runs of ${seconds} s (min / median / max)"
for tool in tallix tcpdump; do
  printf '%-8s %s\n' "$tool" "$(tr ' ' '\n' <<<"${shares[$tool]}" | sed '/^$/d' | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.3f / %.3f / %.3f", v[1], (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[NR] }')"
done
