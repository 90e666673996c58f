// Test API of the verbs back end: not for applications.
#pragma once

namespace tvx::mlx::testing {

// Names the libraries the next binding attempt opens (NULL keeps a name) and forgets the binding
// made so far; the binding is then tried once more. Tests that make it fail run in a child process.
void set_library_names(const char* ibverbs, const char* mlx5);

}  // namespace tvx::mlx::testing
