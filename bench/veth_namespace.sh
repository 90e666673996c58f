# Sourced by the benchmarks on a veth pair. make_veth_namespace [queues] makes a private network
# namespace "$ns" with the pair va <-> vb (each end with that many transmit and receive queues,
# default one), both up, IPv6 off, and a scratch directory "$work"; both go away when the script
# exits. in_ns runs a command inside the namespace.
in_ns() { ip netns exec "$ns" "$@"; }

make_veth_namespace() {
  local queues=${1:-1}
  local q="numtxqueues $queues numrxqueues $queues"
  ns=tvxbench$$
  work=$(mktemp -d)
  trap 'ip netns del "$ns" 2>/dev/null || true; rm -rf "$work"' EXIT
  ip netns add "$ns"
  in_ns ip link add va $q type veth peer name vb $q
  in_ns sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 || true
  in_ns ip link set va up
  in_ns ip link set vb up
  in_ns ip link set lo up
}
