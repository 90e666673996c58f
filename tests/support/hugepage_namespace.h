// A private mount namespace with hugepages for tests of the zero-copy library.
#ifndef TARVEX_TEST_HUGEPAGE_NAMESPACE_H
#define TARVEX_TEST_HUGEPAGE_NAMESPACE_H

#include <string>

namespace tvx::testing {

// Where the namespace mounts its hugetlbfs.
inline constexpr const char* kHugeMount = "/mnt/huge";
inline constexpr unsigned long kHugePageSize = 2ul << 20;

// Moves this process (and so the children it starts later) into a mount namespace of its own, in
// which a hugetlbfs of 2 MiB pages limited to `pages` pages is the only hugetlbfs mount (at
// kHugeMount), and the user-space kernel module's run directory is a fresh tmpfs, so that cluster
// ids and files of concurrent tests never meet. `pages` hugepages are added to the host's pool
// while the process runs and taken out again at its exit. Done once per process (later calls
// return the first answer). Returns "" when ready, otherwise why the test must be skipped.
const std::string& enter_hugepage_namespace(unsigned pages = 32);

}  // namespace tvx::testing

#endif
