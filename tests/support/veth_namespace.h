// A private network namespace with a veth pair for tests that capture real traffic.
#ifndef TARVEX_TEST_VETH_NAMESPACE_H
#define TARVEX_TEST_VETH_NAMESPACE_H

#include <cstdint>
#include <string>

namespace tvx::testing {

// Moves this process (and so the children it starts later) into a network namespace of its own
// with a veth pair va <-> vb, both up, and IPv6 off so that no frame but the test's own crosses
// it. Done once per process. Returns "" when ready, otherwise why the test must be skipped (not
// root, no namespaces, no iproute2).
const std::string& enter_veth_namespace();

// Adds a veth pair a <-> b, both up, each end with `queues` transmit and receive queues, to the
// namespace that enter_veth_namespace() made. The first call also gives this process a private
// mount namespace with a sysfs of its own network namespace mounted on /sys, so that
// /sys/class/net shows the pair and its queues. Returns "" when ready, otherwise why the test must
// be skipped.
std::string add_veth_pair(const std::string& a, const std::string& b, unsigned queues);

// `ip <args>`, quietly; true when it succeeded.
bool ip_command(const std::string& args);

// One more veth pair a <-> b, both up, for a test that takes its interfaces down or deletes them
// (a pair of the same names left by an earlier run is replaced). Call after enter_veth_namespace().
bool add_veth_pair(const char* a, const char* b);

// Frames the interface took in, from this namespace's /proc/net/dev: under load the stack may drop
// a frame between the peer's send and the interface, before any capture could see it.
uint64_t interface_rx_packets(const char* ifname);

// A packet socket bound to `ifname` (by default vb, so that every frame sent on it arrives on va);
// -1 (errno set) when it cannot be had. Call after enter_veth_namespace().
int open_peer_socket(const char* ifname = "vb");

}  // namespace tvx::testing

#endif
