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
