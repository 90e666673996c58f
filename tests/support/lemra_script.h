// Test API of the scripted build of the lemra stand-in (liblemra_scripted): a test installs a
// table of functions, and each one that is set answers in place of the library function of the
// same name. Without a table, or for members left unset, the library behaves as the stand-in.
#ifndef TARVEX_TEST_LEMRA_SCRIPT_H
#define TARVEX_TEST_LEMRA_SCRIPT_H

#include "lemra_api.h"

struct lemra_script {
#define LEMRA_SCRIPT_MEMBER(fn) decltype(&::fn) fn = nullptr;
  LEMRA_FUNCTIONS(LEMRA_SCRIPT_MEMBER)
#undef LEMRA_SCRIPT_MEMBER
};

// NULL restores the stand-in's own behaviour. The table must outlive its installation.
extern "C" void lemra_script_install(const lemra_script *script);

#endif
