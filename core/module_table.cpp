// The back-end table: which back end a device-name prefix opens.
//
// Adding a back end:
//   1. one folder with the back end's sources and its operation table (a static const tarvex_ops
//      that its open installs with tarvex_install_ops, see core/backend/tarvex_backend.h);
//   2. one line in the table below, with its entries declared weak above it;
//   3. an object library for the folder, linked into the programs as objects.
// The table refers to the entries of back ends outside this library only weakly, so the capture
// core links nothing of them and no library depends on another in a circle. A program that links
// a back end's objects gets its strong definitions; in a program without them the row's open is
// NULL and its names fail to open with ENODEV. A static archive would not do: the linker pulls no
// archive member to satisfy a weak reference.
//
// A test's own back end never defines a real back end's entry (the program would then link
// whichever definition the linker meets first): it takes a row through backend_table_test_api.h.
#include <atomic>
#include <cstring>
#include <iterator>

#include "backend_table_test_api.h"
#include "handle.h"
#include "tarvex.h"
#include "tarvex_mod.h"

extern "C" {

// Entries of the rows' back ends. Stack, sysdig and pcap are the core's own, part of this library
// and referred to directly; the others belong to the zero-copy library, the dump extraction
// library and the vendor back ends, each of which declares its entries in its own header, and are
// referred to weakly, so a program that does not link one gets ENODEV for its prefix.
int tarvex_mod_stack_open(tarvex* ring);
int tarvex_mod_sysdig_open(tarvex* ring);
int tarvex_mod_pcap_open(tarvex* ring);
__attribute__((weak)) int tarvex_fb_open(tarvex* ring);
__attribute__((weak)) tarvex_if_t* tarvex_fb_findalldevs(void);
__attribute__((weak)) int tarvex_nt_open(tarvex* ring);
__attribute__((weak)) tarvex_if_t* tarvex_nt_findalldevs(void);
__attribute__((weak)) int tarvex_mlx_open(tarvex* ring);
__attribute__((weak)) tarvex_if_t* tarvex_mlx_findalldevs(void);
__attribute__((weak)) int tarvex_kiro_open(tarvex* ring);
__attribute__((weak)) int tarvex_timeline_open(tarvex* ring);

const tarvex_module_entry tarvex_module_table[] = {
    {"default", tarvex_mod_open, tarvex_mod_findalldevs},
    {"stack", tarvex_mod_stack_open, nullptr},
    {"sysdig", tarvex_mod_sysdig_open, nullptr},
    {"pcap", tarvex_mod_pcap_open, nullptr},
    {"fbcard", tarvex_fb_open, tarvex_fb_findalldevs},
    {"nt", tarvex_nt_open, tarvex_nt_findalldevs},
    {"mlx", tarvex_mlx_open, tarvex_mlx_findalldevs},
    {"kiro", tarvex_kiro_open, nullptr},
    {"timeline", tarvex_timeline_open, nullptr},
    {nullptr, nullptr, nullptr},
};

}  // extern "C"

namespace tvx {
namespace {

constexpr size_t kRows = std::size(tarvex_module_table) - 1;

// Rows a test has put a back end of its own into, by the row's index; empty in every program that
// is not a test. An open may run on any thread while a test changes a row between its cases.
std::atomic<const tarvex_module_entry*> replaced_rows[kRows];

std::atomic<const tarvex_module_entry*>* replacement_slot(const char* name) {
  for (size_t i = 0; i < kRows; i++)
    if (std::strcmp(tarvex_module_table[i].name, name) == 0) return &replaced_rows[i];
  return nullptr;
}

}  // namespace

const tarvex_module_entry* serving_row(const tarvex_module_entry* row) {
  const tarvex_module_entry* replacement = replaced_rows[row - tarvex_module_table].load(std::memory_order_acquire);
  return replacement != nullptr ? replacement : row;
}

namespace testing {

bool replace_backend_row(const tarvex_module_entry* replacement) {
  std::atomic<const tarvex_module_entry*>* slot = replacement_slot(replacement->name);
  if (slot == nullptr) return false;
  slot->store(replacement, std::memory_order_release);
  return true;
}

void restore_backend_row(const char* name) {
  std::atomic<const tarvex_module_entry*>* slot = replacement_slot(name);
  if (slot != nullptr) slot->store(nullptr, std::memory_order_release);
}

}  // namespace testing
}  // namespace tvx
