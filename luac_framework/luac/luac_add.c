#include "luac_framework/luac/luac_add.h"

#include <lua.h>
#include <string.h>

#include "luac_framework/lib/common/list/Qorvdict.h"
#include "luac_framework/lib/common/list/Qorvlist.h"
#include "luac_framework/lib/portable/zarvo/zarvo_thread.h"

/* The registry; exists between init and uninit. */
static native_mutex_t* g_lock = NULL;
static Qorvdict g_byName; /* name -> luac_add_openfn (as data pointer); guarded by g_lock */
static Qorvlist g_order;  /* nodes carry a luac_add_openfn payload; guarded by g_lock */
static int g_cut;         /* under g_lock: the host's functions are called no more */

int luac_add_init(void) {
  if (g_lock != NULL) luac_add_uninit();
  g_lock = native_mutex_create("luac_add", 0);
  if (g_lock == NULL) return ZARVO_ERROR_CREATE_HANDLE;
  Qorvdict_init(&g_byName, 128);
  Qorvlist_init(&g_order);
  return 0;
}

int luac_add_addlib(const char* name, luac_add_openfn fn) {
  if (name == NULL || fn == NULL || g_lock == NULL) return ZARVO_ERROR_INVALID_PARAM;
  void* payload = NULL;
  Qorvlist_node* node = Qorvlist_node_new(NULL, sizeof fn, &payload);
  if (node == NULL) return ZARVO_ERROR_OUT_OF_MEMORY;
  memcpy(payload, &fn, sizeof fn);
  native_mutex_take(g_lock, 0x7fffffff);
  void* value = payload; /* the node's payload holds the function */
  const int rc = Qorvdict_set(&g_byName, name, &value);
  if (rc == 0) Qorvlist_push_back(&g_order, node);
  native_mutex_given(g_lock);
  if (rc != 0) {
    Qorvlist_node_release(node);
    return ZARVO_ERROR_OUT_OF_MEMORY;
  }
  return 0;
}

luac_add_openfn luac_add_loadlib(const char* name) {
  if (name == NULL || g_lock == NULL) return NULL;
  luac_add_openfn fn = NULL;
  native_mutex_take(g_lock, 0x7fffffff);
  const void* payload = g_cut ? NULL : Qorvdict_get(&g_byName, name);
  if (payload != NULL) memcpy(&fn, payload, sizeof fn);
  native_mutex_given(g_lock);
  return fn;
}

void luac_add_preloadlibs(lua_State* L) {
  if (L == NULL || g_lock == NULL) return;
  /* One at a time, found by position, so that no lock is held while a function runs (it may
   * raise a script error). Functions are only ever appended. */
  for (uint32_t i = 0;; ++i) {
    luac_add_openfn fn = NULL;
    native_mutex_take(g_lock, 0x7fffffff);
    Qorvlist_node* node = g_cut ? NULL : Qorvlist_node_at(&g_order, i);
    if (node != NULL) memcpy(&fn, Qorvlist_node_get(node), sizeof fn);
    native_mutex_given(g_lock);
    if (fn == NULL) return;
    const int top = lua_gettop(L);
    fn(L);
    lua_settop(L, top);
  }
}

void luac_add_cuthost(void) {
  if (g_lock == NULL) return;
  native_mutex_take(g_lock, 0x7fffffff);
  g_cut = 1;
  native_mutex_given(g_lock);
}

void luac_add_uninit(void) {
  if (g_lock == NULL) return;
  native_mutex_take(g_lock, 0x7fffffff);
  Qorvdict_uninit(&g_byName);
  Qorvlist_node* node;
  while ((node = Qorvlist_pop_front(&g_order)) != NULL) Qorvlist_node_release(node);
  native_mutex_given(g_lock);
  g_cut = 0;
  native_mutex_destroy(g_lock);
  g_lock = NULL;
}
