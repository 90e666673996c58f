// The user-space module's registry of zero-copy clusters: host-wide cluster ids, the objects a
// cluster registers, and the locks other processes take on them (options 135 to 138).
#pragma once

#include <sys/socket.h>

#include <string>

#include "hooks.h"

namespace tvx::usermod {
// The registry of this file as the port installs it in its cluster-registry slot.
ClusterRegistry& file_cluster_registry();
}  // namespace tvx::usermod

namespace tvx::usermod::registry {

// Whether the option is one of the registry's.
bool serves(int opt);

// Serves a set option of the registry on the socket `fd`; entries live under `run_dir`. 0, or -1
// with errno.
int setsockopt(const std::string& run_dir, int fd, int opt, const void* val, socklen_t len);

// The socket is closed: everything it reserved, registered or locked is released.
void release(int fd);

}  // namespace tvx::usermod::registry
