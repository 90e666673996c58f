# Sourced by the benchmarks on a veth pair. make_veth_namespace [queues] [prefix] makes a private
# network namespace "$ns" (the prefix, default tvxbench, and the script's pid) with the pair
# va <-> vb (each end with that many transmit and receive queues, default one), both up, IPv6 off,
# and a scratch directory "$work"; both go away when the script exits. in_ns runs a command inside
# the namespace; rx_packets [interface] gives the frames an interface (default va) has taken in.
in_ns() { ip netns exec "$ns" "$@"; }

make_veth_namespace() {
  local queues=${1:-1}
  local q="numtxqueues $queues numrxqueues $queues"
  ns=${2:-tvxbench}$$
  work=$(mktemp -d)
  trap 'ip netns del "$ns" 2>/dev/null || true; rm -rf "$work"' EXIT
  ip netns add "$ns"
  in_ns ip link add va $q type veth peer name vb $q
  in_ns sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 || true
  in_ns ip link set va up
  in_ns ip link set vb up
  in_ns ip link set lo up
}

rx_packets() { in_ns awk -F'[: ]+' -v dev="${1:-va}" '$2 == dev { print $4 }' /proc/net/dev; }

# start_monitor <tallix binary|tcpdump>: runs the tool on va in the background, in a session of its
# own as when started from its own terminal (with the scheduler's per-session groups it would
# otherwise share one group's CPU time with the senders of this script).
# stop_monitor: stops it and sets `captured` to the frames it reports captured, from its final
# counts: tcpdump's closing "packets captured", and the packets of every flow tallix prints as it
# ends (its once-a-second statistics would leave out what it read in its last second).
#
# Both get the same capture buffer. tallix's, through the user-space kernel module, is a 16 MiB
# packet ring whose frames are moved into an 8 MiB shared ring, so tcpdump gets 24 MiB with -B
# (in KiB; MONITOR_BUFFER_KIB overrides it, for a kernel module with rings of other sizes).
monitor_buffer_kib=${MONITOR_BUFFER_KIB:-24576}
start_monitor() {
  monitor=$1
  case $monitor in
    tcpdump) setsid ip netns exec "$ns" tcpdump -i va -B "$monitor_buffer_kib" -w /dev/null >"$work/out" 2>"$work/err" & ;;
    *) setsid ip netns exec "$ns" "$monitor" -i va -q >"$work/out" 2>"$work/err" & ;;
  esac
  monitor_pid=$!
}
stop_monitor() {
  kill -TERM "$monitor_pid"  # both stop cleanly on it; a background job of a script ignores SIGINT
  wait "$monitor_pid" || true
  case $monitor in
    tcpdump) captured=$(awk '/packets captured/ { n = $1 } END { print n + 0 }' "$work/err") ;;
    *) captured=$(awk '/^\[Flow\]/ { while (match($0, /Packets: [0-9]+/)) {
                                            n += substr($0, RSTART + 9, RLENGTH - 9); $0 = substr($0, RSTART + RLENGTH) } }
                         END { print n + 0 }' "$work/out") ;;
  esac
}
