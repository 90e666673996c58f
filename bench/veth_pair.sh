# Sourced by the live bench scripts with a name prefix: a veth pair va/vb, up, in a private network
# namespace of that prefix and the script's pid, and a work directory; both go when the script
# exits. Defines ns, work, in_ns (runs a command in the namespace) and rx_packets (frames that
# interface va has taken in).
ns=$1$$
work=$(mktemp -d)
cleanup() { ip netns del "$ns" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
ip netns add "$ns"
in_ns() { ip netns exec "$ns" "$@"; }
in_ns ip link add va type veth peer name vb
in_ns sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 || true
in_ns ip link set va up
in_ns ip link set vb up
in_ns ip link set lo up

rx_packets() { in_ns awk -F'[: ]+' '$2 == "va" { print $4 }' /proc/net/dev; }

# start_monitor <tallix binary|tcpdump>: runs the tool on va in the background, in a session of its
# own as when started from its own terminal (with the scheduler's per-session groups it would
# otherwise share one group's CPU time with the senders of this script).
# stop_monitor: stops it and sets `captured` to the frames it reports captured.
start_monitor() {
  monitor=$1
  case $monitor in
    tcpdump) setsid ip netns exec "$ns" tcpdump -i va -w /dev/null >"$work/out" 2>"$work/err" & ;;
    *) setsid ip netns exec "$ns" "$monitor" -i va -t -q >"$work/out" 2>"$work/err" & ;;
  esac
  monitor_pid=$!
}
stop_monitor() {
  kill -TERM "$monitor_pid"  # both stop cleanly on it; a background job of a script ignores SIGINT
  wait "$monitor_pid" || true
  case $monitor in
    tcpdump) captured=$(awk '/packets captured/ { n = $1 } END { print n + 0 }' "$work/err") ;;
    *) captured=$(awk '/^Packets:/ { n = $2 } END { print n + 0 }' "$work/err") ;;
  esac
}
