/* Qorvdict: an unlocked string-keyed hash table of caller pointers. It owns copies of its keys,
 * never the values. The bucket count is a power of two; it doubles when a set finds the table
 * full and halves when a removal leaves it less than half full. */
#ifndef LUAC_FRAMEWORK_LIB_COMMON_LIST_QORVDICT_H_
#define LUAC_FRAMEWORK_LIB_COMMON_LIST_QORVDICT_H_

#include "luac_framework/lib/common/list/Qorvlist.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Qorvdict {
  Qorvlist* buckets;
  uint32_t count;
  uint32_t bucketCount;
} Qorvdict;

/* The record behind each entry's list node (the node's data points at it). */
typedef struct Qorvdict_entry {
  char* key;
  void* value;
  uint32_t hash;
} Qorvdict_entry;

ZARVO_API Qorvdict* Qorvdict_new(void);
ZARVO_API int Qorvdict_release(Qorvdict* dict);
/* Empties the header and makes bucket_count empty buckets (rounded up to a power of two);
 * -1 for NULL, -2 when the buckets cannot be allocated. */
ZARVO_API int Qorvdict_init(Qorvdict* dict, uint32_t bucket_count);
ZARVO_API void* Qorvdict_get(const Qorvdict* dict, const char* key);
/* Stores *value under key and clears *value; an existing key hands its old value back through
 * *value. 0; -1 for NULL arguments; -2 out of memory (nothing stored, *value kept). */
ZARVO_API int Qorvdict_set(Qorvdict* dict, const char* key, void** value);
/* The removed entry's value, or NULL. */
ZARVO_API void* Qorvdict_remove(Qorvdict* dict, const char* key);
/* Frees every entry, key copy and the buckets; values stay the caller's. */
ZARVO_API int Qorvdict_uninit(Qorvdict* dict);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LIB_COMMON_LIST_QORVDICT_H_ */
