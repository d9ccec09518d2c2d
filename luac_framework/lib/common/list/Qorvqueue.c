/*
 * Moves nodes between two lists so that a push after a pop need not allocate: popping parks the
 * emptied node in spare, and pushing takes from there before asking for memory, so the nodes held
 * match the largest number of items queued at once.
 */
#include "luac_framework/lib/common/list/Qorvqueue.h"

#include <stddef.h>

#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"

Qorvq* Qorvq_new(void) {
  Qorvq* q = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof(Qorvq));
  if (q != NULL) Qorvq_init(q);
  return q;
}

int Qorvq_release(Qorvq* q) {
  ZarvoMemory_DebugFree(__FILE__, __LINE__, q);
  return 0;
}

int Qorvq_init(Qorvq* q) {
  if (q == NULL) return -1;
  Qorvlist_init(&q->items);
  Qorvlist_init(&q->spare);
  return 0;
}

int Qorvq_push(Qorvq* q, void* item) {
  if (q == NULL) return -1;
  Qorvlist_node* node = Qorvlist_pop_front(&q->spare);
  if (node == NULL) node = Qorvlist_node_new(NULL, 0, NULL);
  if (node == NULL) return -2;
  node->data = item;
  Qorvlist_push_back(&q->items, node);
  return 0;
}

/* A NULL result means an empty queue or a stored NULL item; Qorvq_empty tells them apart
   beforehand. */
void* Qorvq_pop(Qorvq* q) {
  if (q == NULL) return NULL;
  Qorvlist_node* node = Qorvlist_pop_front(&q->items);
  if (node == NULL) return NULL;
  void* item = node->data;
  node->data = NULL;
  Qorvlist_push_front(&q->spare, node);
  return item;
}

uint32_t Qorvq_size(const Qorvq* q) { return q == NULL ? 0 : Qorvlist_size(&q->items); }

int Qorvq_empty(const Qorvq* q) { return q == NULL || Qorvlist_empty(&q->items); }

int Qorvq_uninit(Qorvq* q) {
  if (q == NULL) return -1;
  Qorvlist_node* node;
  while ((node = Qorvlist_pop_front(&q->spare)) != NULL) Qorvlist_node_release(node);
  return 0;
}
