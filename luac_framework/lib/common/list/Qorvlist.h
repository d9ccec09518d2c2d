/* Qorvlist: an unlocked singly linked list with head, tail and size. Nodes carry a pointer and
 * optionally an inline payload allocated with the node. A NULL header makes every call a no-op
 * that returns 0, NULL or "empty". Memory comes from the zarvo memory layer. */
#ifndef LUAC_FRAMEWORK_LIB_COMMON_LIST_QORVLIST_H_
#define LUAC_FRAMEWORK_LIB_COMMON_LIST_QORVLIST_H_

#include <stdint.h>

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Qorvlist_node {
  struct Qorvlist_node* next;
  void* data;
  /* an optional payload follows */
} Qorvlist_node;

typedef struct Qorvlist {
  Qorvlist_node* head;
  Qorvlist_node* tail;
  uint32_t size;
} Qorvlist;

/* match(key, data) != 0 selects a node. */
typedef int (*Qorvlist_match)(const void* key, const void* data);

/* An uninitialised header (three words, also used by callers for records of that size). */
ZARVO_API Qorvlist* Qorvlist_new(void);
ZARVO_API int Qorvlist_release(Qorvlist* list);
/* A node carrying data; with payload_len != 0 the payload follows the node, its address goes to
 * *payload (when given) and a NULL data is replaced by it. NULL when memory runs out. */
ZARVO_API Qorvlist_node* Qorvlist_node_new(void* data, uint32_t payload_len, void** payload);
ZARVO_API int Qorvlist_node_release(Qorvlist_node* node);
ZARVO_API void* Qorvlist_node_get(const Qorvlist_node* node);

ZARVO_API int Qorvlist_init(Qorvlist* list);
ZARVO_API uint32_t Qorvlist_size(const Qorvlist* list);
ZARVO_API int Qorvlist_empty(const Qorvlist* list);
ZARVO_API Qorvlist_node* Qorvlist_peek_front(const Qorvlist* list);
ZARVO_API Qorvlist_node* Qorvlist_peek_back(const Qorvlist* list);
ZARVO_API Qorvlist_node* Qorvlist_peek_next(const Qorvlist* list, const Qorvlist_node* node);
/* The member in front of node; NULL for the head, an empty list or a non-member. */
ZARVO_API Qorvlist_node* Qorvlist_peek_prev(const Qorvlist* list, const Qorvlist_node* node);
/* Links node in front of member; -1 (nothing linked) when member is not in the list. */
ZARVO_API int Qorvlist_insert_before(Qorvlist* list, Qorvlist_node* node, Qorvlist_node* member);
/* Links node behind member (which must be in the list). */
ZARVO_API int Qorvlist_insert_after(Qorvlist* list, Qorvlist_node* node, Qorvlist_node* member);
/* Unlinks member; -1 (nothing changed) when it is not in the list. */
ZARVO_API int Qorvlist_remove(Qorvlist* list, Qorvlist_node* member);
ZARVO_API int Qorvlist_push_front(Qorvlist* list, Qorvlist_node* node);
ZARVO_API Qorvlist_node* Qorvlist_pop_front(Qorvlist* list);
ZARVO_API int Qorvlist_push_back(Qorvlist* list, Qorvlist_node* node);
ZARVO_API Qorvlist_node* Qorvlist_pop_back(Qorvlist* list);
ZARVO_API Qorvlist_node* Qorvlist_search(const Qorvlist* list, Qorvlist_match match,
                                         const void* key);
/* The node at a 0-based index; NULL when index >= size. */
ZARVO_API Qorvlist_node* Qorvlist_node_at(const Qorvlist* list, uint32_t index);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LIB_COMMON_LIST_QORVLIST_H_ */
