/*
 * A hash table from text keys to pointers: an array of bucket lists whose nodes carry the entries.
 * The number of buckets is a power of two, so the low bits of a hash pick the bucket. Qorvdict_set
 * doubles the array once there are as many entries as buckets, and Qorvdict_remove halves it when
 * the entries fall below half the buckets. The table owns its key copies and nodes, but not the
 * values. The order of calls is new, init, use, uninit, release.
 */
#include "luac_framework/lib/common/list/Qorvdict.h"

#include <stddef.h>
#include <string.h>

#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"

/* Bounds the doubling: 2^29 still lies below it and may go to 2^30, where it stops, so the shift
   can't overflow. */
enum { kMaxBuckets = 0x3fffffff };

/* Bytes of an array of n bucket headers; 0 when that passes 32 bits. */
static uint32_t ArrayBytes(uint32_t n) {
  const uint64_t bytes = (uint64_t)n * sizeof(Qorvlist);
  return bytes > UINT32_MAX ? 0 : (uint32_t)bytes;
}

/* Keys of up to 31 bytes use every byte from the last to the first; longer keys a sample. */
static uint32_t Hash(const char* key) {
  const uint32_t len = (uint32_t)strlen(key);
  uint32_t h = len ^ 0x83885780u;
  /* A key of 100 bytes gives step 4, so 25 bytes are read, from index 99 down to 3. The loop runs
     only while l is at least step, so the subtraction can't wrap; an empty key skips it. */
  const uint32_t step = (len >> 5) + 1;
  for (uint32_t l = len; l >= step; l -= step) {
    h ^= (h << 5) + (h >> 2) + (unsigned char)key[l - 1];
  }
  return h;
}

static Qorvdict_entry* EntryOf(Qorvlist_node* node) { return (Qorvdict_entry*)node->data; }

static Qorvlist_node* Find(const Qorvdict* dict, const char* key, uint32_t hash) {
  /* The mask needs at least one bucket, which the callers make sure of. With 8 buckets hash 43
     falls in bucket 3, with 16 in bucket 11. */
  const Qorvlist* bucket = &dict->buckets[hash & (dict->bucketCount - 1)];
  for (Qorvlist_node* n = bucket->head; n != NULL; n = n->next) {
    const Qorvdict_entry* e = EntryOf(n);
    if (e->hash == hash && strcmp(e->key, key) == 0) return n;
  }
  return NULL;
}

/* Redistributes the entries over n buckets (a power of two); -2 when enlarging fails. */
static int Rehash(Qorvdict* dict, uint32_t n) {
  const uint32_t old = dict->bucketCount;
  /* Doubling 0 buckets gives 0, so a set into a table initialised without buckets ends here. */
  if (n == 0) return -2;
  if (n > old) {
    if (ArrayBytes(n) == 0) return -2;
    Qorvlist* grown = ZarvoMemory_DebugRealloc(__FILE__, __LINE__, dict->buckets, ArrayBytes(n));
    if (grown == NULL) return -2;
    dict->buckets = grown;
    for (uint32_t i = old; i < n; ++i) Qorvlist_init(&dict->buckets[i]);
  }
  /* All entries are taken out before any goes back, so none is placed twice. Nodes are only
     relinked, so this step needs no memory. */
  Qorvlist moving;
  Qorvlist_init(&moving);
  for (uint32_t i = 0; i < old; ++i) {
    Qorvlist_node* node;
    while ((node = Qorvlist_pop_front(&dict->buckets[i])) != NULL)
      Qorvlist_push_back(&moving, node);
  }
  Qorvlist_node* node;
  while ((node = Qorvlist_pop_front(&moving)) != NULL) {
    Qorvlist_push_back(&dict->buckets[EntryOf(node)->hash & (n - 1)], node);
  }
  /* The array may shrink only now that the buckets from n on are empty. */
  if (n < old) {
    Qorvlist* shrunk = ZarvoMemory_DebugRealloc(__FILE__, __LINE__, dict->buckets, ArrayBytes(n));
    if (shrunk != NULL) dict->buckets = shrunk; /* else the larger array stays in use */
  }
  dict->bucketCount = n;
  return 0;
}

Qorvdict* Qorvdict_new(void) {
  Qorvdict* dict = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof(Qorvdict));
  if (dict != NULL) memset(dict, 0, sizeof *dict);
  return dict;
}

int Qorvdict_release(Qorvdict* dict) {
  ZarvoMemory_DebugFree(__FILE__, __LINE__, dict);
  return 0;
}

int Qorvdict_init(Qorvdict* dict, uint32_t bucket_count) {
  if (dict == NULL) return -1;
  /* The old fields are overwritten, not freed, so dict must come fresh from Qorvdict_new or
     Qorvdict_uninit. A failure further down leaves it empty. */
  dict->buckets = NULL;
  dict->count = 0;
  dict->bucketCount = 0;
  if (bucket_count == 0) return 0;
  /* Rounds up to a power of two: 5 becomes 8. */
  uint32_t n = 1;
  while (n < bucket_count && n < kMaxBuckets) n <<= 1;
  if (ArrayBytes(n) == 0) return -2;
  Qorvlist* buckets = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, ArrayBytes(n));
  if (buckets == NULL) return -2;
  for (uint32_t i = 0; i < n; ++i) Qorvlist_init(&buckets[i]);
  dict->buckets = buckets;
  dict->bucketCount = n;
  return 0;
}

void* Qorvdict_get(const Qorvdict* dict, const char* key) {
  if (dict == NULL || key == NULL || dict->bucketCount == 0) return NULL;
  Qorvlist_node* node = Find(dict, key, Hash(key));
  return node == NULL ? NULL : EntryOf(node)->value;
}

/* value works both ways: after a replacement *value holds the old pointer, after an insertion
   NULL, and after a failure still the caller's own. */
int Qorvdict_set(Qorvdict* dict, const char* key, void** value) {
  if (dict == NULL || key == NULL || value == NULL) return -1;
  /* Runs before the lookup, so replacing a value in a full table can enlarge it too, and the
     bucket is picked with the new count. */
  if (dict->count >= dict->bucketCount && dict->bucketCount < kMaxBuckets) {
    const int rc = Rehash(dict, dict->bucketCount * 2);
    if (rc != 0) return rc;
  }
  const uint32_t hash = Hash(key);
  Qorvlist_node* node = Find(dict, key, hash);
  if (node != NULL) {
    void* old = EntryOf(node)->value;
    EntryOf(node)->value = *value;
    *value = old;
    return 0;
  }
  /* The empty key is a key like any other, so it is copied here rather than with ZarvoStrdup
   * (which gives NULL for it). */
  const size_t len = strlen(key);
  if (len >= UINT32_MAX) return -2;
  char* copy = ZarvoMemory_Dup(key, (uint32_t)len + 1);
  if (copy == NULL) return -2;
  void* payload = NULL;
  node = Qorvlist_node_new(NULL, sizeof(Qorvdict_entry), &payload);
  if (node == NULL) {
    ZarvoMemory_DebugFree(__FILE__, __LINE__, copy);
    return -2;
  }
  Qorvdict_entry* entry = payload;
  entry->key = copy;
  entry->value = *value;
  entry->hash = hash;
  *value = NULL;
  Qorvlist_push_back(&dict->buckets[hash & (dict->bucketCount - 1)], node);
  ++dict->count;
  return 0;
}

void* Qorvdict_remove(Qorvdict* dict, const char* key) {
  if (dict == NULL || key == NULL || dict->bucketCount == 0) return NULL;
  const uint32_t hash = Hash(key);
  Qorvlist_node* node = Find(dict, key, hash);
  if (node == NULL) return NULL;
  Qorvlist_remove(&dict->buckets[hash & (dict->bucketCount - 1)], node);
  Qorvdict_entry* entry = EntryOf(node);
  void* value = entry->value;
  ZarvoMemory_DebugFree(__FILE__, __LINE__, entry->key);
  Qorvlist_node_release(node);
  --dict->count;
  const uint32_t half = dict->bucketCount / 2;
  /* With 8 buckets, going from 4 entries to 3 halves the array to 4. */
  if (dict->count < half) Rehash(dict, half);
  return value;
}

/* The values are not handed back, so the caller has to fetch beforehand those it must free. */
int Qorvdict_uninit(Qorvdict* dict) {
  if (dict == NULL) return 0;
  for (uint32_t i = 0; i < dict->bucketCount; ++i) {
    Qorvlist_node* node;
    while ((node = Qorvlist_pop_front(&dict->buckets[i])) != NULL) {
      ZarvoMemory_DebugFree(__FILE__, __LINE__, EntryOf(node)->key);
      Qorvlist_node_release(node);
    }
  }
  ZarvoMemory_DebugFree(__FILE__, __LINE__, dict->buckets);
  dict->buckets = NULL;
  dict->count = 0;
  dict->bucketCount = 0;
  return 0;
}
