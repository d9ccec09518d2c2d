#include "luac_framework/luac/luac_add.h"

#include <lauxlib.h>
#include <lua.h>
#include <string.h>

#include "luac_framework/lengine/leng.h"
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

/* ---- the host's functions in a state, cut off on a thread the engines' stop gave up on ---- */

/* Upvalues of a guarded function: the host's function and the engine thread of the state it was
 * registered in (NULL outside an engine). */
static int Guarded(lua_State* L);

/* After the host's function: the thread leaves the host; an error goes on up. */
static int GuardedEnd(lua_State* L, int status) {
  luaEngine_HostLeave(lua_touserdata(L, lua_upvalueindex(2)));
  if (status != LUA_OK && status != LUA_YIELD) return lua_error(L);
  return lua_gettop(L);
}

/* Resumed after the host's function yielded. */
static int GuardedResumed(lua_State* L) {
  int ctx = 0;
  return GuardedEnd(L, lua_getctx(L, &ctx));
}

static int Guarded(lua_State* L) {
  if (!luaEngine_HostEnter(lua_touserdata(L, lua_upvalueindex(2)))) return 0;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  return GuardedEnd(L, lua_pcallk(L, lua_gettop(L) - 1, LUA_MULTRET, 0, 0, GuardedResumed));
}

static luaEngineThread* ThreadOf(lua_State* L) {
  luaEngine* e = luaEngine_GetEnv(L);
  return e != NULL ? e->thread : NULL;
}

/* Replaces the value on top by its guarded form: a C function by a guarded closure; a table (not
 * seen before, at most depth levels down) has its fields and its metatable's guarded in place. */
static void Guard(lua_State* L, int seen, int depth) {
  if (lua_iscfunction(L, -1)) {
    if (lua_tocfunction(L, -1) == Guarded) return;
    lua_pushlightuserdata(L, ThreadOf(L));
    lua_pushcclosure(L, Guarded, 2);
    return;
  }
  if (!lua_istable(L, -1) || depth <= 0 || !lua_checkstack(L, 6)) return;
  lua_pushvalue(L, -1);
  lua_rawget(L, seen);
  const int was_seen = !lua_isnil(L, -1);
  lua_pop(L, 1);
  if (was_seen) return;
  lua_pushvalue(L, -1);
  lua_pushboolean(L, 1);
  lua_rawset(L, seen);
  const int table = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    const void* before = lua_topointer(L, -1);
    Guard(L, seen, depth - 1);
    if (lua_topointer(L, -1) != before) {
      lua_pushvalue(L, -2);
      lua_insert(L, -2);
      lua_rawset(L, table); /* an existing field: the traversal goes on */
    } else {
      lua_pop(L, 1);
    }
  }
  if (lua_getmetatable(L, table)) {
    Guard(L, seen, depth - 1);
    lua_pop(L, 1);
  }
}

enum { kGuardDepth = 4 };

/* The tables where an open function leaves what it registers: the registry (metatables by
 * name), the globals and package.loaded. Pushed in that order. */
static int PushPlaces(lua_State* L) {
  lua_pushvalue(L, LUA_REGISTRYINDEX);
  lua_pushglobaltable(L);
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return 2;
  }
  return 3;
}

/* Copies the string-keyed fields of the table at index into a new table on top. */
static void Snapshot(lua_State* L, int index) {
  lua_newtable(L);
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    if (lua_type(L, -2) == LUA_TSTRING) {
      lua_pushvalue(L, -2);
      lua_insert(L, -2);
      lua_rawset(L, -4);
    } else {
      lua_pop(L, 1);
    }
  }
}

/* Guards every string-keyed field of the table at index that is not in the snapshot at snap as it
 * was. */
static void GuardChanged(lua_State* L, int index, int snap, int seen) {
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    if (lua_type(L, -2) != LUA_TSTRING) {
      lua_pop(L, 1);
      continue;
    }
    lua_pushvalue(L, -2);
    lua_rawget(L, snap);
    const int same = lua_rawequal(L, -1, -2);
    lua_pop(L, 1);
    const void* before = lua_topointer(L, -1);
    if (!same) Guard(L, seen, kGuardDepth);
    if (!same && lua_topointer(L, -1) != before) {
      lua_pushvalue(L, -2);
      lua_insert(L, -2);
      lua_rawset(L, index);
    } else {
      lua_pop(L, 1);
    }
  }
}

/* Runs the host's open function on the nargs arguments on top (unprotected, as the caller runs)
 * and guards what it registered and what it returned. The arguments are replaced by the
 * results; their number. */
static int OpenGuarded(lua_State* L, lua_CFunction open, int nargs) {
  luaL_checkstack(L, 16 + nargs, "host library");
  const int base = lua_gettop(L) - nargs;
  const int places = PushPlaces(L);
  const int place0 = base + nargs + 1;
  for (int i = 0; i < places; ++i) Snapshot(L, place0 + i);
  const int snap0 = place0 + places;
  lua_pushcfunction(L, open);
  for (int i = 1; i <= nargs; ++i) lua_pushvalue(L, base + i);
  lua_call(L, nargs, LUA_MULTRET);
  const int first = snap0 + places;
  const int results = lua_gettop(L) - first + 1;
  lua_newtable(L);
  const int seen = lua_gettop(L);
  for (int i = 0; i < places; ++i) GuardChanged(L, place0 + i, snap0 + i, seen);
  for (int i = 0; i < results; ++i) {
    lua_pushvalue(L, first + i);
    Guard(L, seen, kGuardDepth);
    lua_replace(L, first + i);
  }
  for (int i = 0; i < results; ++i) lua_copy(L, first + i, base + 1 + i);
  lua_settop(L, base + results);
  return results;
}

/* A host library's open function as package.loadlib hands it out (upvalue 1: the function). */
static int OpenHostLib(lua_State* L) {
  lua_CFunction open = lua_tocfunction(L, lua_upvalueindex(1));
  luaEngineThread* thread = ThreadOf(L);
  if (open == NULL || !luaEngine_HostEnter(thread)) return 0;
  const int results = OpenGuarded(L, open, lua_gettop(L));
  luaEngine_HostLeave(thread);
  return results;
}

void luac_add_pushhostlib(lua_State* L, lua_CFunction open) {
  lua_pushcfunction(L, open);
  lua_pushcclosure(L, OpenHostLib, 1);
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
    OpenGuarded(L, fn, 0);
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
