#include "luac_framework/luac/luac_add.h"

#include <lauxlib.h>
#include <lua.h>
#include <string.h>

#include "luac_framework/lengine/leng.h"
#include "luac_framework/lib/common/list/Qorvdict.h"
#include "luac_framework/lib/common/list/Qorvlist.h"
#include "luac_framework/lib/common/logger/log_mgr.h"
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

/* What a guarded function holds besides the host's own upvalues: the host's C function and the
 * engine thread of the state it was registered in (NULL outside an engine). */
typedef struct GuardData {
  lua_CFunction fn;
  luaEngineThread* thread;
} GuardData;

static int GivenUp(luaEngineThread* t) {
  return t != NULL && __atomic_load_n(&t->abandoned, __ATOMIC_ACQUIRE);
}

/* A guarded function of a host closure with n upvalues: the host's upvalues at their own places,
 * then its GuardData. The host's function runs in the guard's own call frame, so the interpreter
 * names it in errors as it names the host's function ("bad argument #1 to 'check'", "calling 'm'
 * on bad self"), it yields as it would, and the guard adds only a check. No mark of "inside the
 * host" is set: nothing would clear it when the function raises or yields. */
#define LUAC_GUARDED(n)                                                \
  static int Guarded##n(lua_State* L) {                                \
    const GuardData* g = lua_touserdata(L, lua_upvalueindex((n) + 1)); \
    return GivenUp(g->thread) ? 0 : g->fn(L);                          \
  }
LUAC_GUARDED(0)
LUAC_GUARDED(1)
LUAC_GUARDED(2)
LUAC_GUARDED(3)
LUAC_GUARDED(4)
LUAC_GUARDED(5)
LUAC_GUARDED(6)
LUAC_GUARDED(7)
#undef LUAC_GUARDED

static const lua_CFunction kGuarded[] = {Guarded0, Guarded1, Guarded2, Guarded3,
                                         Guarded4, Guarded5, Guarded6, Guarded7};
enum { kGuardedUpvalues = (int)(sizeof kGuarded / sizeof kGuarded[0]) };

/* A host closure with more upvalues: upvalue 1 the host's closure, 2 its GuardData. It calls the
 * closure in a frame of its own (so errors do not name it). */
static int GuardedCallDone(lua_State* L) { return lua_gettop(L); }

static int GuardedCall(lua_State* L) {
  const GuardData* g = lua_touserdata(L, lua_upvalueindex(2));
  if (GivenUp(g->thread)) return 0;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_callk(L, lua_gettop(L) - 1, LUA_MULTRET, 0, GuardedCallDone);
  return lua_gettop(L);
}

static int IsGuarded(lua_CFunction f) {
  for (int i = 0; i < kGuardedUpvalues; ++i)
    if (f == kGuarded[i]) return 1;
  return f == GuardedCall;
}

static luaEngineThread* ThreadOf(lua_State* L) {
  luaEngine* e = luaEngine_GetEnv(L);
  return e != NULL ? e->thread : NULL;
}

enum { kGuardDepth = 4 };

/* The registry key of the state's guarded tables (weak keys): each open guards them again, so
 * that a library opened once more, which fills the tables it registered the first time with new
 * functions, is guarded too. */
static const char kGuardedTables = 't';

/* Replaces the C function on top by its guarded form (the same one for the same function within
 * one open, memo at seen). */
static void GuardFunction(lua_State* L, int seen, luaEngineThread* thread) {
  const int fn = lua_gettop(L);
  const lua_CFunction f = lua_tocfunction(L, fn);
  if (IsGuarded(f)) return;
  lua_pushvalue(L, fn);
  lua_rawget(L, seen);
  if (!lua_isnil(L, -1)) {
    lua_replace(L, fn);
    return;
  }
  lua_pop(L, 1);
  int n = 0;
  while (lua_getupvalue(L, fn, n + 1) != NULL) {
    lua_pop(L, 1);
    ++n;
  }
  GuardData* g;
  if (n < kGuardedUpvalues) {
    luaL_checkstack(L, n + 4, "host library");
    for (int i = 1; i <= n; ++i) lua_getupvalue(L, fn, i);
    g = lua_newuserdata(L, sizeof *g);
    lua_pushcclosure(L, kGuarded[n], n + 1);
  } else {
    lua_pushvalue(L, fn);
    g = lua_newuserdata(L, sizeof *g);
    lua_pushcclosure(L, GuardedCall, 2);
  }
  g->fn = f;
  g->thread = thread;
  lua_pushvalue(L, fn);
  lua_pushvalue(L, -2);
  lua_rawset(L, seen);
  lua_replace(L, fn);
}

/* Replaces the value on top by its guarded form: a C function by a guarded closure; a table (not
 * seen before in this open, at most depth levels down) has its fields and its metatable's
 * guarded in place, and is kept among the state's guarded tables (at index tables). */
static void Guard(lua_State* L, int seen, int tables, int depth, luaEngineThread* thread) {
  if (lua_iscfunction(L, -1)) {
    GuardFunction(L, seen, thread);
    return;
  }
  if (!lua_istable(L, -1) || depth <= 0 || !lua_checkstack(L, 8)) return;
  lua_pushvalue(L, -1);
  lua_rawget(L, seen);
  const int was_seen = !lua_isnil(L, -1);
  lua_pop(L, 1);
  if (was_seen) return;
  lua_pushvalue(L, -1);
  lua_pushboolean(L, 1);
  lua_rawset(L, seen);
  lua_pushvalue(L, -1);
  lua_pushboolean(L, 1);
  lua_rawset(L, tables);
  const int table = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    const void* before = lua_topointer(L, -1);
    Guard(L, seen, tables, depth - 1, thread);
    if (lua_topointer(L, -1) != before) {
      lua_pushvalue(L, -2);
      lua_insert(L, -2);
      lua_rawset(L, table); /* an existing field: the traversal goes on */
    } else {
      lua_pop(L, 1);
    }
  }
  if (lua_getmetatable(L, table)) {
    Guard(L, seen, tables, depth - 1, thread);
    lua_pop(L, 1);
  }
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
static void GuardChanged(lua_State* L, int index, int snap, int seen, int tables,
                         luaEngineThread* thread) {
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
    if (!same) Guard(L, seen, tables, kGuardDepth, thread);
    if (!same && lua_topointer(L, -1) != before) {
      lua_pushvalue(L, -2);
      lua_insert(L, -2);
      lua_rawset(L, index);
    } else {
      lua_pop(L, 1);
    }
  }
}

/* The state's guarded tables, pushed (made at the first use). */
static void PushGuardedTables(lua_State* L) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kGuardedTables);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_newtable(L);
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_pushvalue(L, -1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kGuardedTables);
}

/* When field name of the table at where is the value at from, sets that field of the table at t
 * to the value at to (0: removes it); whether it did. */
static int SwapField(lua_State* L, int where, int t, const char* name, int from, int to) {
  lua_pushstring(L, name);
  lua_rawget(L, where);
  const int was = lua_rawequal(L, -1, from);
  lua_pop(L, 1);
  if (!was) return 0;
  lua_pushstring(L, name);
  if (to != 0)
    lua_pushvalue(L, to);
  else
    lua_pushnil(L);
  lua_rawset(L, t);
  return 1;
}

/* Runs protected, with the stand-in globals in place. Arguments: the open function (a light C
 * function), the engine thread (a light userdata), the stand-in globals, the globals, then the
 * open function's arguments. Runs the open function protected, moves what it set as globals
 * into the globals, guards that, what it registered in the registry and package.loaded, the
 * state's guarded tables and what it returned, and gives its results (or raises its error). */
static int OpenBody(lua_State* L) {
  const lua_CFunction open = lua_tocfunction(L, 1);
  luaEngineThread* thread = lua_touserdata(L, 2);
  enum { kProxy = 3, kGlobals = 4, kArgs = 5 };
  const int nargs = lua_gettop(L) - kArgs + 1;
  luaL_checkstack(L, 24 + nargs, "host library");
  lua_pushvalue(L, LUA_REGISTRYINDEX);
  const int registry = lua_gettop(L);
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L); /* nothing to look at */
  }
  const int loaded = lua_gettop(L);
  Snapshot(L, registry);
  Snapshot(L, loaded);
  const int snaps = loaded + 1;
  /* _G, as a global and in package.loaded, names the stand-in while the open function runs (when
   * it names the globals), so that what is set through it is found too. */
  const int own_g = SwapField(L, kGlobals, kProxy, "_G", kGlobals, kProxy);
  const int loaded_g = SwapField(L, loaded, loaded, "_G", kGlobals, kProxy);
  lua_pushcfunction(L, open);
  for (int i = 0; i < nargs; ++i) lua_pushvalue(L, kArgs + i);
  const int status = lua_pcall(L, nargs, LUA_MULTRET, 0);
  if (own_g) SwapField(L, kProxy, kProxy, "_G", kProxy, 0);
  if (loaded_g) SwapField(L, loaded, loaded, "_G", kProxy, kGlobals);
  const int first = snaps + 2;
  const int results = lua_gettop(L) - first + 1;
  lua_newtable(L);
  const int seen = lua_gettop(L);
  PushGuardedTables(L);
  const int tables = lua_gettop(L);
  /* The places themselves are not the library's, even where it hands them out (as lib._G, say):
   * marked as seen, their other functions stay as they are. */
  const int places[] = {registry, loaded, kProxy, kGlobals};
  for (size_t i = 0; i < sizeof places / sizeof places[0]; ++i) {
    lua_pushvalue(L, places[i]);
    lua_pushboolean(L, 1);
    lua_rawset(L, seen);
  }
  /* Every global the open function set is its own: new or replaced, each is guarded. The stand-in
   * is emptied (fields may be cleared during the traversal). */
  lua_pushnil(L);
  while (lua_next(L, kProxy) != 0) {
    Guard(L, seen, tables, kGuardDepth, thread);
    lua_pushvalue(L, -2);
    lua_insert(L, -2);
    lua_rawset(L, kGlobals);
    lua_pushvalue(L, -1);
    lua_pushnil(L);
    lua_rawset(L, kProxy);
  }
  GuardChanged(L, registry, snaps, seen, tables, thread);
  GuardChanged(L, loaded, snaps + 1, seen, tables, thread);
  /* Listed first: guarding adds to them. */
  lua_newtable(L);
  const int listed = lua_gettop(L);
  int count = 0;
  lua_pushnil(L);
  while (lua_next(L, tables) != 0) {
    lua_pop(L, 1);
    lua_pushvalue(L, -1);
    lua_rawseti(L, listed, ++count);
  }
  for (int i = 1; i <= count; ++i) {
    lua_rawgeti(L, listed, i);
    Guard(L, seen, tables, kGuardDepth, thread);
    lua_pop(L, 1);
  }
  for (int i = 0; i < results; ++i) {
    lua_pushvalue(L, first + i);
    if (status == LUA_OK) Guard(L, seen, tables, kGuardDepth, thread);
    lua_replace(L, first + i);
  }
  lua_settop(L, first + results - 1);
  if (status != LUA_OK) return lua_error(L);
  return results;
}

/* Runs the host's open function on the nargs arguments on top and guards what it registered and
 * what it returned; its globals go to a stand-in table while it runs (it reads the globals
 * through it), so that every global it sets is found without a look at the other globals. The
 * arguments are replaced by the results (LUA_OK) or by the error; the status of the call, or -1
 * (nothing run, no results) on a thread the stop gave up on. The thread is inside the host while
 * the open function runs, whatever way it ends. */
static int OpenGuarded(lua_State* L, lua_CFunction open, int nargs) {
  luaEngineThread* thread = ThreadOf(L);
  const int base = lua_gettop(L) - nargs;
  luaL_checkstack(L, 8, "host library");
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  const int globals = lua_gettop(L);
  lua_newtable(L); /* the stand-in: reads go on to the globals, writes stay in it */
  const int proxy = lua_gettop(L);
  lua_createtable(L, 0, 2);
  const int meta = lua_gettop(L);
  lua_pushvalue(L, globals);
  lua_setfield(L, meta, "__index");
  lua_pushvalue(L, meta);
  lua_setmetatable(L, proxy);
  lua_pushcfunction(L, OpenBody);
  lua_pushcfunction(L, open);
  lua_pushlightuserdata(L, thread);
  lua_pushvalue(L, proxy);
  lua_pushvalue(L, globals);
  for (int i = 1; i <= nargs; ++i) lua_pushvalue(L, base + i);
  if (!luaEngine_HostEnter(thread)) {
    lua_settop(L, base);
    return -1;
  }
  lua_pushvalue(L, proxy);
  lua_rawseti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  const int status = lua_pcall(L, 4 + nargs, LUA_MULTRET, 0);
  lua_pushvalue(L, globals);
  lua_rawseti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  luaEngine_HostLeave(thread);
  /* A stand-in the library kept (as an upvalue, say) goes on to the globals for writes too. */
  lua_pushvalue(L, globals);
  lua_setfield(L, meta, "__newindex");
  lua_pushvalue(L, meta);
  lua_setmetatable(L, proxy);
  const int results = lua_gettop(L) - meta;
  for (int i = 0; i < results; ++i) lua_copy(L, meta + 1 + i, base + 1 + i);
  lua_settop(L, base + results);
  return status;
}

/* A host library's open function as package.loadlib hands it out (upvalue 1: the function). */
static int OpenHostLib(lua_State* L) {
  lua_CFunction open = lua_tocfunction(L, lua_upvalueindex(1));
  if (open == NULL) return 0;
  const int status = OpenGuarded(L, open, lua_gettop(L));
  if (status < 0) return 0;
  if (status != LUA_OK) return lua_error(L);
  return lua_gettop(L);
}

/* The registry key of the state's opener closures, by open function. */
static const char kOpeners = 'o';

void luac_add_pushhostlib(lua_State* L, lua_CFunction open) {
  luaL_checkstack(L, 4, "host library");
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kOpeners);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kOpeners);
  }
  lua_pushcfunction(L, open);
  lua_rawget(L, -2);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_pushcfunction(L, open);
    lua_pushcclosure(L, OpenHostLib, 1);
    lua_pushcfunction(L, open);
    lua_pushvalue(L, -2);
    lua_rawset(L, -4);
  }
  lua_remove(L, -2);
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
    if (OpenGuarded(L, fn, 0) > 0) {
      const char* why = lua_tostring(L, -1);
      GLOBAL_LOG(LOGGER_LEVEL_ERR, LOGGER_LENGINE_INDEX, "host library %u failed to open: %s",
                 (unsigned)i, why != NULL ? why : "(error object is not a string)");
    }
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
