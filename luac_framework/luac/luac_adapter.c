/*
 * Boxes carry references to native objects, and this code makes, fills, empties and recognises
 * them for Lua and for C callers. An object enters with luacAdapter_Box and leaves either through
 * luacAdapter_Unbox, which hands the reference on, or through a release, which gives it back.
 * Script-side lookup trusts a userdata only when its user value is the state's mark table, so
 * creation and lookup share that table through the registry. Beside the boxes stand a fixed class
 * table and a registry count that keeps script functions alive while they have holders.
 */
#include "luac_framework/luac/luac_adapter.h"

#include <stddef.h>
#include <string.h>

#include <lauxlib.h>
#include <lua.h>

#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/luac/luac.h"

/* Set on an engine thread while the stop closes its engines: each object closed counts there. */
static _Thread_local uint32_t* t_release_counter;

/* The pointer is kept, not copied from: the counter must stay valid until this thread passes NULL
   or another counter. */
void luacAdapter_CountReleasesInto(uint32_t* counter) { t_release_counter = counter; }

uint32_t luacObject_Release(void* obj) {
  if (obj == NULL) return 0;
  return ((cOOPBase*)obj)->itf->release(obj);
}

cOOPMethod luacObject_Query(void* obj, const char* method) {
  if (obj == NULL) return NULL;
  return ((cOOPBase*)obj)->itf->query(obj, method);
}

luacAdapter* luacAdapter_NewC(void) {
  luacAdapter* box = (luacAdapter*)ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *box);
  if (box != NULL) memset(box, 0, sizeof *box);
  return box;
}

void luacAdapter_ReleaseL(luacAdapter* box) {
  /* An empty box returns here, before the counter, so the count is of objects closed and not of
     calls. */
  if (box == NULL || box->obj == NULL) return;
  void* obj = box->obj;
  /* Emptied before the object's release runs, so that a release which reaches this box again finds
     nothing to give back. */
  box->obj = NULL;
  luacObject_Release(obj);
  /* An object closed: progress for a stop that waits on the thread. */
  if (t_release_counter != NULL) __atomic_add_fetch(t_release_counter, 1, __ATOMIC_RELAXED);
}

void luacAdapter_ReleaseC(luacAdapter* box) {
  if (box == NULL) return;
  luacAdapter_ReleaseL(box);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, box);
}

int luacAdapter_Box(luacAdapter* box, uint32_t cls, void* obj) {
  if (box == NULL) return -1;
  /* An object already in the box is overwritten without a release; empty the box first. */
  box->cls = cls;
  box->obj = obj;
  return 0;
}

void* luacAdapter_Unbox(luacAdapter* box) {
  if (box == NULL) return NULL;
  void* obj = box->obj;
  /* Only the object is cleared: luacAdapter_GetCLS still reports the old class afterwards. */
  box->obj = NULL;
  return obj;
}

uint32_t luacAdapter_GetCLS(const luacAdapter* box) { return box == NULL ? 0 : box->cls; }

void* luacAdapter_GetCObj(const luacAdapter* box) { return box == NULL ? NULL : box->obj; }

/* ---- boxes in script memory ---- */

/* Every box userdata carries this registry table as its user value, so that a userdata of
 * another library is never taken for a box. */
static const char kBoxMark[] = "luac_adapter_box";

/* Leaves exactly one value pushed, the mark table. The registry key is the address of kBoxMark,
   not its text. */
void luac_pushboxmark(lua_State* L) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, kBoxMark);
  if (lua_type(L, -1) != LUA_TTABLE) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, kBoxMark);
  }
}

luacAdapter* lua_newluacadapter(lua_State* L, uint32_t payloadSize, void** payload) {
  if (payload != NULL) *payload = NULL;
  if (L == NULL) return NULL;
  luacAdapter* box = (luacAdapter*)lua_newuserdata(L, sizeof(luacAdapter) + payloadSize);
  memset(box, 0, sizeof(luacAdapter) + payloadSize);
  luac_pushboxmark(L);
  lua_setuservalue(L, -2);
  /* The payload begins right behind the box. With a 16-byte box and payloadSize 24, the block is
     40 bytes and the payload sits at offset 16. */
  if (payload != NULL && payloadSize != 0) *payload = box + 1;
  return box;
}

luacAdapter* luacAdapter_NewL(lua_State* L) { return lua_newluacadapter(L, 0, NULL); }

luacAdapter* luac_newbox_marked(lua_State* L, int mark) {
  luacAdapter* box = (luacAdapter*)lua_newuserdata(L, sizeof(luacAdapter));
  memset(box, 0, sizeof *box);
  /* The new userdata is already on the stack here, so mark must be an absolute index or a
     pseudo-index such as an upvalue's. */
  lua_pushvalue(L, mark);
  lua_setuservalue(L, -2);
  return box;
}

/* The box at index when its user value is the table whose address is mark; tables compare by
 * identity, and a user value is a table or nil. */
static luacAdapter* MarkedBox(lua_State* L, int index, const void* mark, size_t* size) {
  /* A state without a mark table yields a NULL mark, and a nil user value has a NULL address too;
     without this test such a userdata would match. */
  if (mark == NULL || lua_type(L, index) != LUA_TUSERDATA) return NULL;
  *size = lua_rawlen(L, index);
  if (*size < sizeof(luacAdapter)) return NULL;
  lua_getuservalue(L, index);
  const int marked = lua_topointer(L, -1) == mark;
  lua_settop(L, -2);
  return marked ? (luacAdapter*)lua_touserdata(L, index) : NULL;
}

luacAdapter* lua_toluacadapter(lua_State* L, int index, void** payload) {
  if (payload != NULL) *payload = NULL;
  if (L == NULL || lua_type(L, index) != LUA_TUSERDATA) return NULL; /* no lookup for others */
  index = lua_absindex(L, index);
  lua_rawgetp(L, LUA_REGISTRYINDEX, kBoxMark);
  /* The address outlives the pop because the registry still holds the table. */
  const void* mark = lua_topointer(L, -1);
  lua_settop(L, -2);
  size_t size = 0;
  luacAdapter* box = MarkedBox(L, index, mark, &size);
  if (box != NULL && payload != NULL && size > sizeof(luacAdapter)) *payload = box + 1;
  return box;
}

luacAdapter* luac_tobox_marked(lua_State* L, int index, int mark) {
  size_t size = 0;
  return MarkedBox(L, index, lua_topointer(L, mark), &size);
}

int luac_openclass(lua_State* L, const char* metaname, const luaL_Reg* methods,
                   const luaL_Reg* funcs) {
  /* The metatable is pushed whether it is new or already there, so the single pop below fits both
     cases. A later opening leaves the existing methods alone. */
  if (luaL_newmetatable(L, metaname)) {
    luaL_setfuncs(L, methods, 0);
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
  }
  lua_pop(L, 1);
  lua_newtable(L); /* luaL_newlib sizes by an array, not a pointer */
  luaL_setfuncs(L, funcs, 0);
  return 1;
}

/* Values are copied as they are: an "__index" that names the original metatable still names it in
   the copy. */
void luac_fillreleasedmeta(lua_State* L, int released, int meta) {
  released = lua_absindex(L, released);
  meta = lua_absindex(L, meta);
  lua_pushnil(L);
  while (lua_next(L, meta) != 0) {
    /* The type is tested first because lua_tostring turns a number key into a string in place,
       which would confuse lua_next. */
    if (lua_type(L, -2) == LUA_TSTRING && strcmp(lua_tostring(L, -2), "__gc") == 0) {
      lua_pop(L, 1);
      continue;
    }
    /* The key is doubled under the value: lua_rawset consumes one copy and the other stays for the
       next lua_next. */
    lua_pushvalue(L, -2);
    lua_insert(L, -2);
    lua_rawset(L, released);
  }
}

/* ---- class table ---- */

static const luac_class kClasses[] = {
    {LUAC_CLASS_XML, "xml", NULL, 0},
    {LUAC_CLASS_SHELL, "shell", NULL, 0},
    {LUAC_CLASS_HELPER, "helper", NULL, 0},
    {LUAC_CLASS_LOGGER, "logger", NULL, 0},
    {LUAC_CLASS_RBUFFER, "rbuffer", "rbuffer_meta", 1},
    {LUAC_CLASS_INI, "ini", "ini_meta", 1},
    {LUAC_CLASS_ZARVOF, "zarvof", "zarvof_meta", 0},
    {LUAC_CLASS_ZARVOADNS, "zarvoadns", "zarvoadns_meta", 0},
    {LUAC_CLASS_ZARVOSOC, "zarvosoc", "zarvosoc_meta", 0},
    {LUAC_CLASS_ZLIB_CODER, "zlib_coder", "zlib_coder_meta", 0},
    {LUAC_CLASS_ICONV, "libiconv", "libiconv_meta", 0},
    {LUAC_CLASS_END, NULL, NULL, 0},
};

const luac_class* luac_classes(void) { return kClasses; }

static const luac_class* Row(uint32_t cls) {
  /* The row without a module ends the search before its number is compared, so 13 gives NULL just
     as the unassigned 9 does. */
  for (const luac_class* r = kClasses; r->module != NULL; ++r) {
    if (r->cls == cls) return r;
  }
  return NULL;
}

const char* luac_getmetaname(uint32_t cls) {
  const luac_class* r = Row(cls);
  return r == NULL ? NULL : r->metaname;
}

int luac_supportrpc(uint32_t cls) {
  const luac_class* r = Row(cls);
  return r == NULL ? 0 : r->rpc;
}

/* ---- functions held in the registry ---- */

static const char kHeldFunctions[] = "luac_held"; /* function key -> number of holders */

void luac_holdfunction(lua_State* L, const char* key, int index) {
  index = lua_absindex(L, index);
  lua_getfield(L, LUA_REGISTRYINDEX, kHeldFunctions);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, kHeldFunctions);
  }
  /* A missing count reads as nil and converts to 0, so a key without an entry has no holders. */
  lua_getfield(L, -1, key);
  const lua_Integer holders = lua_tointeger(L, -1);
  lua_pop(L, 1);
  /* Only the first holder stores the function, and before the count is written, so a positive
     count implies a stored function. Two holds and two drops take the count through 1, 2, 1 and
     then no entry. */
  if (holders <= 0) {
    lua_pushvalue(L, index);
    lua_setfield(L, LUA_REGISTRYINDEX, key);
  }
  lua_pushinteger(L, holders + 1);
  lua_setfield(L, -2, key);
  lua_pop(L, 1);
}

void luac_dropfunction(lua_State* L, const char* key) {
  /* Every string here is a key of a live table, so pushing it finds it interned. */
  lua_getfield(L, LUA_REGISTRYINDEX, kHeldFunctions);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_getfield(L, -1, key);
  const lua_Integer holders = lua_tointeger(L, -1);
  lua_pop(L, 1);
  if (holders > 1) {
    lua_pushinteger(L, holders - 1);
    lua_setfield(L, -2, key);
  } else if (holders == 1) {
    /* The last holder clears both the count and the function. Assigning nil to existing fields
       needs no table growth; with no holder counted, neither branch runs and the registry stays as
       it was. */
    lua_pushnil(L);
    lua_setfield(L, -2, key);
    lua_pushnil(L);
    lua_setfield(L, LUA_REGISTRYINDEX, key);
  }
  lua_pop(L, 1);
}
