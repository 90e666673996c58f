// Loads arbitrary bytes as a flow table rules file, into the table itself and into a rule set of
// the caller's, over a stand-in DPI library that knows a few protocol names. Any overflow of a
// line, name, action or section copy, or any rule written outside its array, shows up under
// AddressSanitizer; the debug messages run too, into /dev/null.
#include <stdlib.h>

#include <cstdint>

#include "fuzz_input_file.h"
#include "quiet_stdio.h"
#include "vela_test_support.h"

using vela_test::FakeDpi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInputFile file("vela_rules", data, size);
  if (file.fd < 0) return 0;
  tarvex_vela_debug();

  FakeDpi dpi;
  FakeDpi::protocols = 16; /* 16 x 16 rule arrays: pairs of known names fall in and out of range */
  FakeDpi::ids = {{"DNS", 5}, {"HTTP", 7}, {"TLS", 91}, {"Google", 12}, {"YouTube", 15}, {"Netflix", 133}};
  tarvex_vela_table *table = tarvex_vela_create_table(TARVEX_VELA_L7_DETECTION, 16, 0, 0, 0);
  if (table == nullptr) abort();

  tarvex_vela_rule_set rules{};
  {
    QuietStdio quiet(true); /* the debug messages, on standard output */
    if (tarvex_vela_load_configuration(table, file.path) != 0) abort();
    if (tarvex_vela_load_configuration_ext(table, file.path, &rules) != 0) abort();
  }
  if (rules.size != table->rules.size) abort();
  if (table->rules.shunt[0] != 0 || rules.filter[0] != 0) abort(); /* id 0 is never a known name */

  free(rules.filter);
  free(rules.shunt);
  tarvex_vela_destroy_table(table);
  return 0;
}
