/*
 * Flow lists: intrusive doubly linked lists of flow records. The node lives in the record, so no
 * list operation allocates and a flow sits in at most one list at a time.
 */
#include <stdio.h>

#include "vela_internal.h"

extern "C" {

// Links the node in as the new tail in constant time; on an empty list (no tail) it also becomes
// the head. The node must not already sit in a list, since count is raised unconditionally.
void tarvex_vela_list_append(tarvex_vela_list *list, tarvex_vela_list_node *node) {
  node->next = nullptr;
  node->prev = list->tail;
  if (list->tail != nullptr)
    list->tail->next = node;
  else
    list->head = node;
  list->tail = node;
  list->count++;
}

void tarvex_vela_list_prepend(tarvex_vela_list *list, tarvex_vela_list_node *node) {
  node->prev = nullptr;
  node->next = list->head;
  if (list->head != nullptr)
    list->head->prev = node;
  else
    list->tail = node;
  list->head = node;
  list->count++;
}

// The node must belong to this list: a null prev or next is read as the node being the head or
// tail and moves the list's ends. Clearing both links afterwards detaches the node.
void tarvex_vela_list_remove(tarvex_vela_list *list, tarvex_vela_list_node *node) {
  if (node->prev != nullptr)
    node->prev->next = node->next;
  else
    list->head = node->next;
  if (node->next != nullptr)
    node->next->prev = node->prev;
  else
    list->tail = node->prev;
  node->prev = node->next = nullptr;
  list->count--;
}

void tarvex_vela_list_move_to_head(tarvex_vela_list *list, tarvex_vela_list_node *node) {
  // A node already at the head is left alone; otherwise it is unlinked and linked again at the
  // front, which keeps count unchanged.
  if (list->head == node) return;
  tarvex_vela_list_remove(list, node);
  tarvex_vela_list_prepend(list, node);
}

void tarvex_vela_list_move_to_tail(tarvex_vela_list *list, tarvex_vela_list_node *node) {
  if (list->tail == node) return;
  tarvex_vela_list_remove(list, node);
  tarvex_vela_list_append(list, node);
}

// Returns the flow that owns the head node, or null on an empty list, so callers can loop until
// null.
tarvex_vela_flow *tarvex_vela_list_pop_head(tarvex_vela_list *list) {
  tarvex_vela_list_node *node = list->head;
  if (node == nullptr) return nullptr;
  list->head = node->next;
  if (list->head != nullptr)
    list->head->prev = nullptr;
  else
    list->tail = nullptr;
  list->count--;
  /* A popped flow goes to its receiver: leave it no path back into this list. */
  node->next = nullptr;
  return node->flow;
}

tarvex_vela_flow *tarvex_vela_list_get_next(tarvex_vela_list *list) { return tarvex_vela_list_pop_head(list); }

// Splices all of source onto the end of destination in constant time, without walking it; source
// is left empty so its nodes belong to destination alone.
void tarvex_vela_list_merge(tarvex_vela_list *destination, tarvex_vela_list *source) {
  if (source->head == nullptr) return;
  if (destination->tail != nullptr) {
    destination->tail->next = source->head;
    source->head->prev = destination->tail;
  } else {
    destination->head = source->head;
  }
  destination->tail = source->tail;
  destination->count += source->count;
  source->head = source->tail = nullptr;
  source->count = 0;
}

void tarvex_vela_list_cleanup(tarvex_vela_list *list) {
  tarvex_vela_flow *flow;
  while ((flow = tarvex_vela_list_pop_head(list)) != nullptr) tarvex_vela_flow_free(flow);
  list->head = list->tail = nullptr;
  list->count = 0;
}

void tarvex_vela_list_dump_flows(tarvex_vela_list *list, void *lemra_handle) {
  char line[512];
  uint32_t printed = 0;
  for (tarvex_vela_list_node *node = list->head; node != nullptr; node = node->next) {
    printf("%s\n", tarvex_vela_flow_print(node->flow, line, sizeof(line), lemra_handle));
    printed++;
  }
  // Compares the nodes reached by walking the links with the stored count; e.g. 3 linked nodes and
  // count 3 prints 3/3.
  if (list->count != 0) printf("%u/%u flows dumped", printed, list->count);
}

} /* extern "C" */
