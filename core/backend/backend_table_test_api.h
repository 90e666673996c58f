// Test API of the back-end table: not for applications.
#pragma once

#include "tarvex.h"

namespace tvx::testing {

// Names of the row replacement->name open through replacement->open, and the device list asks
// replacement->findalldevs, in place of the row's own back end (linked in or not), until the row
// is restored; the entry must outlive its use. A test's back end thus never defines the entry point
// of a real one. False when the table has no such row.
bool replace_backend_row(const tarvex_module_entry* replacement);
// Gives the row its own back end back.
void restore_backend_row(const char* name);

}  // namespace tvx::testing
