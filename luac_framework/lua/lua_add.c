/*
 * Keeps two tables of named module images, each a dictionary for lookup plus a list that holds the
 * entries for clearing. An init call must create a table before additions are accepted; lookups
 * and deletions on a missing table simply find nothing. Adding a name builds an entry and swaps it
 * in under the table's lock, dropping the older one. The public functions pick the table and the
 * ownership: the first borrows the caller's image, the second takes it over and frees it with the
 * entry. Readers get either the entry itself or a private copy of its bytes.
 */
#include "luac_framework/lua/lua_add.h"

#include <stdio.h>
#include <string.h>

#include "luac_framework/lib/common/list/Qorvdict.h"
#include "luac_framework/lib/common/list/Qorvlist.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"
#include "luac_framework/lib/portable/zarvo/zarvo_thread.h"

/* The name is copied but the image pointer is stored as given. fileName needs 6 bytes beyond the
   name, 5 for ".lmod" and 1 for the terminator: "abc" takes 9. */
lmoduleEntry* lmoduleEntry_New(const char* name, const void* image, uint32_t length, int owned) {
  if (name == NULL) return NULL;
  lmoduleEntry* e = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *e);
  if (e == NULL) return NULL;
  /* Zeroing matters for the failure path below: release hands on each pointer, and ram is still
     NULL there, so the caller's image is not freed. */
  memset(e, 0, sizeof *e);
  const size_t len = strlen(name);
  e->name = ZarvoMemory_Dup(name, (uint32_t)len + 1);
  e->fileName = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, (uint32_t)len + 6);
  if (e->name == NULL || e->fileName == NULL) {
    lmoduleEntry_Release(e);
    return NULL;
  }
  snprintf(e->fileName, len + 6, "%s.lmod", name);
  if (owned) {
    e->ram = (uint8_t*)image;
    e->ramLen = length;
  } else {
    e->rom = image;
    e->romLen = length;
  }
  return e;
}

/* rom is left alone because it belongs to whoever added it. */
void lmoduleEntry_Release(lmoduleEntry* entry) {
  if (entry == NULL) return;
  ZarvoMemory_DebugFree(__FILE__, __LINE__, entry->name);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, entry->ram);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, entry->fileName);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, entry);
}

typedef struct Table {
  int ready;
  int cut;         /* under lock: the host's images are read no more (lua_add_cuthost) */
  Qorvdict byName; /* name -> list node of the entry */
  Qorvlist entries;
  native_mutex_t* lock;
} Table;

static Table g_add;
static Table g_dyn;

static int TableInit(Table* t) {
  if (t->ready) return 0;
  t->lock = native_mutex_create("lmod_table", 0);
  if (t->lock == NULL) return ZARVO_ERROR_CREATE_HANDLE;
  if (Qorvdict_init(&t->byName, 128) != 0) {
    native_mutex_destroy(t->lock);
    t->lock = NULL;
    return ZARVO_ERROR_OUT_OF_MEMORY;
  }
  Qorvlist_init(&t->entries);
  /* Set last, so a failed start leaves the table unusable and a later call can try again. */
  t->ready = 1;
  return 0;
}

/* Removes the entry of name (under the lock). */
static void RemoveLocked(Table* t, const char* name) {
  Qorvlist_node* node = Qorvdict_remove(&t->byName, name);
  if (node == NULL) return;
  Qorvlist_remove(&t->entries, node);
  lmoduleEntry_Release(node->data);
  Qorvlist_node_release(node);
}

/* The entry is built before the lock is taken, which keeps its allocation out of the locked part.
   On an error the caller still owns image; on 0 an owned image belongs to the table. */
static int TableAdd(Table* t, const char* name, const void* image, uint32_t length, int owned) {
  if (name == NULL || image == NULL || length == 0) return ZARVO_ERROR_INVALID_PARA;
  if (!t->ready) return ZARVO_ERROR_CREATE_HANDLE;
  lmoduleEntry* e = lmoduleEntry_New(name, image, length, owned);
  Qorvlist_node* node = e == NULL ? NULL : Qorvlist_node_new(e, 0, NULL);
  if (node == NULL) {
    if (e != NULL) {
      e->ram = NULL; /* the caller keeps its image on failure */
      lmoduleEntry_Release(e);
    }
    return ZARVO_ERROR_OUT_OF_MEMORY;
  }
  native_mutex_take(t->lock, 0);
  /* Dropping the old entry first keeps one list node per name. */
  RemoveLocked(t, name);
  void* value = node;
  const int rc = Qorvdict_set(&t->byName, name, &value);
  /* The node joins the list once the dictionary has it, so after a failure it is in neither and
     can be released below. */
  if (rc == 0) Qorvlist_push_back(&t->entries, node);
  native_mutex_given(t->lock);
  if (rc != 0) {
    e->ram = NULL;
    lmoduleEntry_Release(e);
    Qorvlist_node_release(node);
    return ZARVO_ERROR_OUT_OF_MEMORY;
  }
  return 0;
}

static int TableDel(Table* t, const char* name) {
  if (name == NULL) return ZARVO_ERROR_INVALID_PARA;
  if (!t->ready) return 0;
  native_mutex_take(t->lock, 0);
  RemoveLocked(t, name);
  native_mutex_given(t->lock);
  return 0;
}

static void TableClear(Table* t) {
  if (!t->ready) return;
  native_mutex_take(t->lock, 0);
  Qorvlist_node* node;
  while ((node = Qorvlist_pop_front(&t->entries)) != NULL) {
    lmoduleEntry* e = node->data;
    /* The key is read from the entry, so this must come before its release. */
    Qorvdict_remove(&t->byName, e->name);
    lmoduleEntry_Release(e);
    Qorvlist_node_release(node);
  }
  native_mutex_given(t->lock);
}

static void TableUninit(Table* t) {
  if (!t->ready) return;
  TableClear(t);
  Qorvdict_uninit(&t->byName);
  native_mutex_destroy(t->lock);
  /* Also resets cut, so a table made again answers lookups. */
  memset(t, 0, sizeof *t);
}

static lmoduleEntry* TableLoad(Table* t, const char* name) {
  if (name == NULL || !t->ready) return NULL;
  native_mutex_take(t->lock, 0);
  Qorvlist_node* node = t->cut ? NULL : Qorvdict_get(&t->byName, name);
  native_mutex_given(t->lock);
  return node == NULL ? NULL : node->data;
}

static uint8_t* TableCopy(Table* t, const char* name, uint32_t* length) {
  if (name == NULL || !t->ready) return NULL;
  uint8_t* copy = NULL;
  native_mutex_take(t->lock, 0);
  Qorvlist_node* node = t->cut ? NULL : Qorvdict_get(&t->byName, name);
  if (node != NULL) {
    const lmoduleEntry* e = node->data;
    const uint8_t* image = e->ram != NULL ? e->ram : e->rom;
    const uint32_t len = e->ram != NULL ? e->ramLen : e->romLen;
    copy = ZarvoMemory_Dup(image, len);
    /* length is written only when the copy succeeds. */
    if (copy != NULL && length != NULL) *length = len;
  }
  native_mutex_given(t->lock);
  return copy;
}

int lua_add_init(void) { return TableInit(&g_add); }
int lua_add_addlmod(const char* name, const void* image, uint32_t length) {
  return TableAdd(&g_add, name, image, length, 0);
}
int lua_add_dellmod(const char* name) { return TableDel(&g_add, name); }
void lua_add_clear(void) { TableClear(&g_add); }
void lua_add_uninit(void) { TableUninit(&g_add); }
lmoduleEntry* lua_add_loadlmod(const char* name) { return TableLoad(&g_add, name); }
void lua_add_cuthost(void) {
  if (!g_add.ready) return;
  /* Taking the lock waits for a copy in progress, so once this returns no copy reads the host's
     images. */
  native_mutex_take(g_add.lock, 0);
  g_add.cut = 1;
  native_mutex_given(g_add.lock);
}
uint8_t* lua_add_copylmod(const char* name, uint32_t* length) {
  return TableCopy(&g_add, name, length);
}

int lua_dynadd_addlmod(const char* name, void* image, uint32_t length) {
  return TableAdd(&g_dyn, name, image, length, 1);
}
int lua_dynadd_dellmod(const char* name) { return TableDel(&g_dyn, name); }
void lua_dynadd_clear(void) { TableClear(&g_dyn); }
void lua_dynadd_uninit(void) { TableUninit(&g_dyn); }
lmoduleEntry* lua_dynadd_loadlmod(const char* name) { return TableLoad(&g_dyn, name); }
uint8_t* lua_dynadd_copylmod(const char* name, uint32_t* length) {
  return TableCopy(&g_dyn, name, length);
}

int lua_dynadd_opentable(void) { return TableInit(&g_dyn); }
