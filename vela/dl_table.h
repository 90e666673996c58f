/*
 * Tables of functions resolved by name from a library opened at run time (the DPI library,
 * libzmq): one row per symbol, in the order they are resolved, ended by a row without name.
 */
#ifndef TARVEX_VELA_DL_TABLE_H
#define TARVEX_VELA_DL_TABLE_H

#include <dlfcn.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  const char *name;
  void *function;
} tarvex_vela_dl_function;

/* Fills the rows in order from the opened library; the name of the first symbol it lacks, or NULL
 * when every row was resolved. */
static inline const char *tarvex_vela_dl_resolve(void *library, tarvex_vela_dl_function *table) {
  for (tarvex_vela_dl_function *row = table; row->name != NULL; row++) {
    row->function = dlsym(library, row->name);
    if (row->function == NULL) return row->name;
  }
  return NULL;
}

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_VELA_DL_TABLE_H */
