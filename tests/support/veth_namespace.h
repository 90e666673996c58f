// A private network namespace with a veth pair for tests that capture real traffic.
#ifndef TARVEX_TEST_VETH_NAMESPACE_H
#define TARVEX_TEST_VETH_NAMESPACE_H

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

// A packet socket bound to `ifname` (by default vb, so that every frame sent on it arrives on va);
// -1 (errno set) when it cannot be had. Call after enter_veth_namespace().
int open_peer_socket(const char* ifname = "vb");

}  // namespace tvx::testing

#endif
