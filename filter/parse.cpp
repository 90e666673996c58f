// fexa_parse and the per-parse state it shares with the scanner, the grammar and the node
// constructors. All of it lives under one process-wide lock, so parses run one after another.
#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fexa_internal.h"
#include "grammar.hpp"

namespace {

// A reader-writer lock, always taken for writing: the generated scanner and parser share the
// session below.
pthread_rwlock_t g_parse_lock = PTHREAD_RWLOCK_INITIALIZER;

fexa_node_t *g_root = nullptr;
unsigned g_errors = 0;
fexa_l7_name_resolver g_resolver = nullptr;
void (*g_error_observer)(const char *) = nullptr;

}  // namespace

extern "C" void fexa_syntax_error(const char *format, ...) {
  g_errors++;
  // The message is only formatted for an observer: a parse error is reported by the NULL result
  // of fexa_parse alone, never printed.
  if (g_error_observer == nullptr) return;
  char message[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  size_t length = std::strlen(message);
  while (length > 0 && message[length - 1] == '\n') message[--length] = '\0';
  g_error_observer(message);
}

extern "C" void fexa_set_tree_root(fexa_node_t *node) { g_root = node; }

namespace fexa {

fexa_l7_name_resolver l7_resolver() { return g_resolver; }

void error_observer_install(void (*observer)(const char *)) { g_error_observer = observer; }

int yyparse() { return fexa_yyparse(); }

}  // namespace fexa

extern "C" fexa_tree_t *fexa_parse(const char *filter, fexa_l7_name_resolver l7_resolver) {
  if (filter == nullptr) return nullptr;
  fexa_tree_t *tree = fexa::new_tree();
  if (tree == nullptr) return nullptr;

  pthread_rwlock_wrlock(&g_parse_lock);
  g_resolver = l7_resolver;
  g_root = nullptr;
  // The counter starts before the scanner does, so that a scanner that cannot start fails the
  // parse too.
  g_errors = 0;
  void *buffer = nullptr;
  if (fexa_lex_init(&buffer, filter) == 0) fexa::yyparse();
  fexa_lex_cleanup(buffer);

  fexa_node_t *root = g_root;
  if (g_errors != 0) {
    fexa::node_purge(root);
    root = nullptr;
  } else if (root == nullptr) {
    root = fexa_create_empty_node();  // the empty filter matches everything
  }
  tree->root = root;
  g_root = nullptr;
  g_resolver = nullptr;
  pthread_rwlock_unlock(&g_parse_lock);

  if (tree->root == nullptr) {
    fexa::memory().release(tree);
    return nullptr;
  }
  fexa::prepare_matching(tree);
  return tree;
}
