// A private mount namespace in which a test may place files at fixed system paths (a vendor
// library under /opt, a file under /etc or /var) without touching the host.
#ifndef TARVEX_TEST_FIXED_PATH_NAMESPACE_H
#define TARVEX_TEST_FIXED_PATH_NAMESPACE_H

#include <string>

namespace tvx::testing {

// Moves this process (and the children it starts later) into a mount namespace of its own whose
// mounts no longer propagate to the host. Done once per process (later calls return the first
// answer). Returns "" when ready, otherwise why the test must be skipped.
const std::string& enter_private_mounts();

// Inside that namespace: gives `top` (an absolute directory such as "/opt") an empty tmpfs of its
// own, so everything beneath it is the test's; the directory is created when missing. Mounting
// again replaces the earlier tmpfs. Returns "" or the reason it failed.
std::string fresh_directory(const std::string& top);

// Copies `source` to `target` (its directories created, mode 0755 for a library), replacing
// what was there; "" or the reason it failed. `target` must lie under a fresh_directory().
std::string place_file(const std::string& source, const std::string& target);

// Writes `text` to `target` the same way (mode 0644).
std::string place_text(const std::string& text, const std::string& target);

}  // namespace tvx::testing

#endif
