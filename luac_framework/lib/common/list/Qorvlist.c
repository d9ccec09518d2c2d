/*
 * Implements a singly linked list whose nodes are allocated apart from linking, so an insert
 * cannot run out of memory. Popping or removing hands the node back to the caller, and releasing a
 * header does not walk the list. Head, tail and size change together: an empty list has both ends
 * NULL and size 0, and the tail's next is NULL. With no back links, work that needs a predecessor
 * walks from the head.
 */
#include "luac_framework/lib/common/list/Qorvlist.h"

#include <stddef.h>

#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"

Qorvlist* Qorvlist_new(void) {
  return ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof(Qorvlist));
}

int Qorvlist_release(Qorvlist* list) {
  ZarvoMemory_DebugFree(__FILE__, __LINE__, list);
  return 0;
}

/* Adds the sizes in 64 bits so that a huge payload_len cannot wrap to a small block; a total above
   UINT32_MAX gives NULL before allocating. The payload begins at node + 1 and is freed with the
   node. With payload_len 0, or on failure, *payload is left untouched. */
Qorvlist_node* Qorvlist_node_new(void* data, uint32_t payload_len, void** payload) {
  const uint64_t total = (uint64_t)sizeof(Qorvlist_node) + payload_len;
  if (total > UINT32_MAX) return NULL;
  Qorvlist_node* node = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, (uint32_t)total);
  if (node == NULL) return NULL;
  node->next = NULL;
  node->data = data;
  if (payload_len != 0) {
    void* inline_payload = node + 1;
    if (payload != NULL) *payload = inline_payload;
    if (data == NULL) node->data = inline_payload;
  }
  return node;
}

int Qorvlist_node_release(Qorvlist_node* node) {
  ZarvoMemory_DebugFree(__FILE__, __LINE__, node);
  return 0;
}

void* Qorvlist_node_get(const Qorvlist_node* node) { return node == NULL ? NULL : node->data; }

int Qorvlist_init(Qorvlist* list) {
  if (list == NULL) return 0;
  list->head = NULL;
  list->tail = NULL;
  list->size = 0;
  return 0;
}

uint32_t Qorvlist_size(const Qorvlist* list) { return list == NULL ? 0 : list->size; }

int Qorvlist_empty(const Qorvlist* list) { return list == NULL || list->head == NULL; }

Qorvlist_node* Qorvlist_peek_front(const Qorvlist* list) {
  return list == NULL ? NULL : list->head;
}

Qorvlist_node* Qorvlist_peek_back(const Qorvlist* list) { return list == NULL ? NULL : list->tail; }

Qorvlist_node* Qorvlist_peek_next(const Qorvlist* list, const Qorvlist_node* node) {
  if (list == NULL || node == NULL) return NULL;
  return node->next;
}

/* Finds member; *prev is its predecessor (NULL for the head). 0 when it is not in the list. */
static int FindMember(const Qorvlist* list, const Qorvlist_node* member, Qorvlist_node** prev) {
  Qorvlist_node* before = NULL;
  for (Qorvlist_node* n = list->head; n != NULL; before = n, n = n->next) {
    if (n == member) {
      *prev = before;
      return 1;
    }
  }
  return 0;
}

Qorvlist_node* Qorvlist_peek_prev(const Qorvlist* list, const Qorvlist_node* node) {
  if (list == NULL || node == NULL) return NULL;
  Qorvlist_node* prev = NULL;
  return FindMember(list, node, &prev) ? prev : NULL;
}

int Qorvlist_push_front(Qorvlist* list, Qorvlist_node* node) {
  if (list == NULL || node == NULL) return 0;
  node->next = list->head;
  list->head = node;
  if (list->tail == NULL) list->tail = node;
  ++list->size;
  return 0;
}

int Qorvlist_push_back(Qorvlist* list, Qorvlist_node* node) {
  if (list == NULL || node == NULL) return 0;
  node->next = NULL;
  if (list->tail == NULL) {
    list->head = node;
  } else {
    list->tail->next = node;
  }
  list->tail = node;
  ++list->size;
  return 0;
}

/* Turns the position into an insert behind the predecessor, or a push at the front when member is
   the head. FindMember runs first, so a non-member leaves list and node unchanged. */
int Qorvlist_insert_before(Qorvlist* list, Qorvlist_node* node, Qorvlist_node* member) {
  if (list == NULL || node == NULL) return 0;
  Qorvlist_node* prev = NULL;
  if (member == NULL || !FindMember(list, member, &prev)) return -1;
  if (prev == NULL) return Qorvlist_push_front(list, node);
  return Qorvlist_insert_after(list, node, prev);
}

int Qorvlist_insert_after(Qorvlist* list, Qorvlist_node* node, Qorvlist_node* member) {
  if (list == NULL || node == NULL) return 0;
  if (member == NULL) return -1;
  /* node must take over member's successor before member points at node, or the rest of the list
     would be lost. */
  node->next = member->next;
  member->next = node;
  if (list->tail == member) list->tail = node;
  ++list->size;
  return 0;
}

int Qorvlist_remove(Qorvlist* list, Qorvlist_node* member) {
  if (list == NULL || member == NULL) return 0;
  Qorvlist_node* prev = NULL;
  if (!FindMember(list, member, &prev)) return -1;
  if (prev == NULL) {
    list->head = member->next;
  } else {
    prev->next = member->next;
  }
  /* Removing the tail makes its predecessor the tail; for the only node prev is NULL, so both ends
     become NULL. */
  if (list->tail == member) list->tail = prev;
  member->next = NULL;
  --list->size;
  return 0;
}

Qorvlist_node* Qorvlist_pop_front(Qorvlist* list) {
  if (list == NULL || list->head == NULL) return NULL;
  Qorvlist_node* node = list->head;
  list->head = node->next;
  if (list->head == NULL) list->tail = NULL;
  node->next = NULL;
  --list->size;
  return node;
}

Qorvlist_node* Qorvlist_pop_back(Qorvlist* list) {
  if (list == NULL || list->tail == NULL) return NULL;
  Qorvlist_node* node = list->tail;
  Qorvlist_node* prev = NULL;
  /* Stops with prev on the node before the tail: for 1, 2, 3 it ends on 2. With one node the loop
     does not run and prev stays NULL. The cost grows with the length of the list. */
  for (Qorvlist_node* n = list->head; n != node; n = n->next) prev = n;
  if (prev == NULL) {
    list->head = NULL;
  } else {
    prev->next = NULL;
  }
  list->tail = prev;
  --list->size;
  return node;
}

Qorvlist_node* Qorvlist_search(const Qorvlist* list, Qorvlist_match match, const void* key) {
  if (list == NULL || match == NULL) return NULL;
  for (Qorvlist_node* n = list->head; n != NULL; n = n->next) {
    if (match(key, n->data)) return n;
  }
  return NULL;
}

Qorvlist_node* Qorvlist_node_at(const Qorvlist* list, uint32_t index) {
  if (list == NULL || index >= list->size) return NULL;
  Qorvlist_node* n = list->head;
  while (index-- > 0 && n != NULL) n = n->next;
  return n;
}
