// The NTAPI library, opened once per process at its fixed path, and its NT_Init.
#include <cstdio>

#include "nt_internal.h"

extern "C" {

thirdparty_func nt_function_ptr[22] = {
    {"NT_ConfigClose", nullptr},  {"NT_ConfigOpen", nullptr},   {"NT_ExplainError", nullptr},
    {"NT_InfoClose", nullptr},    {"NT_InfoOpen", nullptr},     {"NT_InfoRead", nullptr},
    {"NT_Init", nullptr},         {"NT_NTPL", nullptr},         {"NT_NetRxClose", nullptr},
    {"NT_NetRxGet", nullptr},     {"NT_NetRxGetNextPacket", nullptr}, {"NT_NetRxOpen", nullptr},
    {"NT_NetRxRelease", nullptr}, {"NT_NetTxClose", nullptr},   {"NT_NetTxGet", nullptr},
    {"NT_NetTxOpen", nullptr},    {"NT_NetTxRelease", nullptr}, {"NT_StatClose", nullptr},
    {"NT_StatOpen", nullptr},     {"NT_StatRead", nullptr},     {"NT_NetRxRead", nullptr},
    {nullptr, nullptr},
};

int nt_initialized_ok = 0;
int __NT_Init_called = 0;

// The first open, device list or information call of a process loads the library; a process
// that must not race on it makes that first call before starting threads.
int _tarvex_nt_init(void) {
  if (nt_initialized_ok != 0) return nt_initialized_ok;
  tarvex_thirdparty_lib_init(tvx::nt::kLibraryPath, nt_function_ptr);
  nt_initialized_ok = 1;
  for (int i = 0; i < tvx::nt::kNumFunctions; i++)
    if (nt_function_ptr[i].ptr == nullptr) nt_initialized_ok = -2;
  return nt_initialized_ok;
}

}  // extern "C"

static_assert(tvx::nt::kNumFunctions == 21, "the back end resolves 21 library functions");

namespace tvx::nt {

const char* explain(int status, char* text, uint32_t length) {
  text[0] = '\0';
  fn<NT_ExplainError_t>(kExplainError)(status, text, length);
  text[length - 1] = '\0';
  return text;
}

// Marked only once NT_Init has succeeded, so that a failed first call does not let later opens
// run on an uninitialised library.
int init_once() {
  if (__NT_Init_called) return 0;
  const int status = fn<NT_Init_t>(kInit)(2);
  if (status != NT_SUCCESS) {
    char text[80];
    std::fprintf(stderr, "NT_Init() failed: %s\n", explain(status, text, sizeof text));
    return -1;
  }
  __NT_Init_called = 1;
  return 0;
}

}  // namespace tvx::nt
