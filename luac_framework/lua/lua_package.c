/*
 * Builds the package library and the global require, rerequire and unload. Modules come from the
 * lmod loader and leave a record in the registry's _LOADED table, which package.loaded also names,
 * so scripts can see and change what require finds. loadlib opens native libraries and keeps their
 * handles in _CLIBS, whose __gc closes them when the state ends; a library that cannot be opened
 * may be answered by a function from the findLib hook. luaopen_package creates these tables,
 * attaches that __gc and sets the globals.
 */
#include <dlfcn.h>
#include <lauxlib.h>
#include <lualib.h>
#include <stdio.h>
#include <string.h>

#include "luac_framework/lib/portable/zarvo/zarvo_file.h"
#include "luac_framework/lib/portable/zarvo/zarvo_types.h"
#include "luac_framework/lloader/lloader.h"
#include "luac_framework/lua/luac_lua.h"
#include "luac_framework/lua/luac_lua_hooks.h"

#define CLIBS "_CLIBS"
#define PATH_SIZE 512
/* require: the interpreter rejected the module's code. */
#define MODULE_REJECTED 16003
#define PATH_SEP ";"
#define PATH_MARK "?"

/* ---- native libraries ---- */

/* The handle recorded for path in _CLIBS, or NULL. */
static void* FindLib(lua_State* L, const char* path) {
  luaL_getsubtable(L, LUA_REGISTRYINDEX, CLIBS);
  lua_getfield(L, -1, path);
  /* An absent path gives nil, for which lua_touserdata returns NULL. The handle is a plain
     pointer, so it outlives the pop. */
  void* handle = lua_touserdata(L, -1);
  lua_pop(L, 2);
  return handle;
}

/* Records handle under path and in opening order. */
static void AddLib(lua_State* L, const char* path, void* handle) {
  luaL_getsubtable(L, LUA_REGISTRYINDEX, CLIBS);
  lua_pushlightuserdata(L, handle);
  lua_pushvalue(L, -1);
  lua_setfield(L, -3, path);
  /* Two keys per library: the path for FindLib and the next integer for CloseLibs. With two
     libraries open, the third is stored at 3. */
  lua_rawseti(L, -2, (int)lua_rawlen(L, -2) + 1);
  lua_pop(L, 1);
}

/* _CLIBS.__gc: the libraries closed in reverse order of opening. */
static int CloseLibs(lua_State* L) {
  for (int i = (int)lua_rawlen(L, 1); i >= 1; --i) {
    lua_rawgeti(L, 1, i);
    void* handle = lua_touserdata(L, -1);
    if (handle != NULL) dlclose(handle);
    lua_pop(L, 1);
  }
  return 0;
}

static int Fail(lua_State* L, const char* message, const char* where) {
  lua_pushnil(L);
  lua_pushstring(L, message != NULL ? message : "unknown error");
  lua_pushstring(L, where);
  return 3;
}

typedef int (*InitDll)(void* apis);

static int LoadLib(lua_State* L) {
  const char* given = luaL_checkstring(L, 1);
  const char* func = luaL_checkstring(L, 2);
  char path[PATH_SIZE];
  const int len = ZarvoFgetfulllibPath(path, given);
  /* A cut path would name another file. */
  if (len <= 0 || len >= PATH_SIZE - 1 || strlen(given) >= PATH_SIZE - 1) {
    return Fail(L, "library path too long", "open");
  }
  /* A name starting with '*' asks for the library's symbols alone: no function is looked up and
     true is returned. */
  const int global = func[0] == '*';
  /* A library already open in this state is used again with the flags of its first opening. */
  void* handle = FindLib(L, path);
  if (handle == NULL) {
    handle = dlopen(path, RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
    if (handle != NULL) AddLib(L, path, handle);
  }
  if (handle == NULL) {
    char message[PATH_SIZE + 128];
    const char* err = dlerror();
    snprintf(message, sizeof message, "%s", err != NULL ? err : "cannot open library");
    if (global) return Fail(L, message, "open");
    /* A library that the host registered under the path's last component. */
    const char* base = given;
    for (const char* p = given; *p != '\0'; ++p) {
      if (*p == '/' || *p == '\\') base = p + 1;
    }
    lua_CFunction (*findLib)(const char*) = LUAC_LUA_HOOK(findLib);
    const lua_CFunction open = strlen(base) <= 127 && findLib != NULL ? findLib(base) : NULL;
    if (open == NULL) return Fail(L, message, "init");
    void (*pushHostLib)(lua_State*, lua_CFunction) = LUAC_LUA_HOOK(pushHostLib);
    if (pushHostLib != NULL)
      pushHostLib(L, open);
    else
      lua_pushcfunction(L, open);
    return 1;
  }
  if (global) {
    lua_pushboolean(L, 1);
    return 1;
  }
  InitDll init = (InitDll)dlsym(handle, "luac_InitDLL");
  const void* apis = LUAC_LUA_HOOK(exportApis);
  /* Runs on each request for a function, not just at the first opening; its result is ignored. */
  if (init != NULL && apis != NULL) init((void*)apis);
  /* Clears an error left by the luac_InitDLL lookup, so that the text below concerns func. */
  dlerror();
  lua_CFunction f = (lua_CFunction)dlsym(handle, func);
  if (f == NULL) {
    const char* err = dlerror();
    return Fail(L, err != NULL ? err : "function not found", "init");
  }
  lua_pushcfunction(L, f);
  return 1;
}

/* ---- searchpath and seeall, as published ---- */

static int Readable(const char* name) {
  FILE* f = fopen(name, "r");
  if (f == NULL) return 0;
  fclose(f);
  return 1;
}

static int SearchPath(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  const char* path = luaL_checkstring(L, 2);
  const char* sep = luaL_optstring(L, 3, ".");
  const char* rep = luaL_optstring(L, 4, LUA_DIRSEP);
  luaL_Buffer tried;
  luaL_buffinit(L, &tried);
  /* The new string stays on the stack, which keeps name alive through the loop. */
  if (*sep != '\0' && strchr(name, *sep) != NULL) name = luaL_gsub(L, name, sep, rep);
  while (*path != '\0') {
    if (*path == *PATH_SEP) {
      ++path;
      continue;
    }
    const char* end = strchr(path, *PATH_SEP);
    if (end == NULL) end = path + strlen(path);
    lua_pushlstring(L, path, (size_t)(end - path));
    /* For the name "a.b" and the template "/x/?.lua" this gives "/x/a/b.lua". */
    const char* file = luaL_gsub(L, lua_tostring(L, -1), PATH_MARK, name);
    lua_remove(L, -2);
    if (Readable(file)) return 1;
    lua_pushfstring(L, "\n\tno file " LUA_QS, file);
    lua_remove(L, -2);
    luaL_addvalue(&tried);
    /* end is at a separator or the terminator; the loop skips separators, so "a;;b" gives two
       templates. */
    path = end;
  }
  luaL_pushresult(&tried);
  lua_pushnil(L);
  lua_insert(L, -2);
  return 2;
}

static int SeeAll(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  if (!lua_getmetatable(L, 1)) {
    lua_createtable(L, 0, 1);
    lua_pushvalue(L, -1);
    lua_setmetatable(L, 1);
  }
  lua_pushglobaltable(L);
  lua_setfield(L, -2, "__index");
  return 0;
}

/* ---- require, rerequire, unload ---- */

lua_CFunction luac_lua_exception_handler;

/* The handler of a module's main chunk outside engines: the message with a traceback. */
static int MessageHandler(lua_State* L) {
  const char* msg = lua_tostring(L, 1);
  /* Level 1 leaves the handler itself out of the traceback. */
  luaL_traceback(L, L, msg != NULL ? msg : "(error object is not a string)", 1);
  return 1;
}

/* require(name): the stored record's result, 0 and the record; else the module loaded through
 * the lmod loader and run with (name, name), its record stored only when it ran. */
static int Require(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_settop(L, 1);
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED"); /* 2 */
  lua_getfield(L, 2, name);
  /* A stored value that is not a table does not count as a record, and the module is loaded. */
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "return");
    lua_pushinteger(L, 0);
    lua_pushvalue(L, -3);
    return 3;
  }
  lua_settop(L, 2);
  int status = ZARVO_ERROR_MODULE_NOT_FOUND;
  /* Names over 15 bytes are turned down without asking the loader; status then still holds the
     not-found code. */
  lmod_entry* entry = strlen(name) <= 15 ? lmod_load(name, NULL, &status) : NULL;
  if (entry == NULL) {
    lua_pushnil(L);
    lua_pushinteger(L, status != 0 ? status : ZARVO_ERROR_MODULE_NOT_FOUND);
    lua_pushnil(L);
    return 3;
  }
  /* What the record needs, copied: the entry is released before anything can raise. */
  char own[LMOD_HEADER_NAME_SIZE + 1];
  char desc[9];
  const lmod_header* h = entry->header;
  /* The precision stops the read at a fixed length even without a terminator there. A description
     "a long description" is kept as "a long d". */
  snprintf(own, sizeof own, "%.*s", (int)LMOD_HEADER_NAME_SIZE, h->name);
  snprintf(desc, sizeof desc, "%.8s", h->description);
  const lua_Number ver = h->ver, v_sdk = h->v_sdk, stamp = h->stamp;
  lua_pushcfunction(
      L, luac_lua_exception_handler != NULL ? luac_lua_exception_handler : MessageHandler); /* 3 */
  /* The code is followed by a zero that is not part of it (a text chunk would not parse). */
  const size_t code_length = entry->codeLength < h->codeSize ? entry->codeLength : h->codeSize;
  const int loaded = luaL_loadbufferx(L, entry->code, code_length, NULL, NULL);
  /* The loaded function no longer needs the buffer; entry and h must not be used after this. */
  lmod_entry_release(entry);
  if (loaded != LUA_OK) {
    /* Index 3 goes first so that 2 still names _LOADED. The name and the message remain. */
    lua_remove(L, 3);
    lua_remove(L, 2);
    /* the name and the interpreter's message */
    void (*print)(lua_State*, int) = LUAC_LUA_HOOK(print);
    if (print != NULL) print(L, 0);
    lua_settop(L, 0);
    lua_pushnil(L);
    lua_pushinteger(L, MODULE_REJECTED);
    lua_pushnil(L);
    return 3;
  }
  lua_pushvalue(L, 1);
  lua_pushvalue(L, 1);
  const int ran = lua_pcall(L, 2, 1, 3); /* the result at 4 */
  /* A chunk without a result counts as true. After a failed run index 4 holds the handler's
     message instead. */
  if (ran == LUA_OK && lua_isnil(L, 4)) {
    lua_pushboolean(L, 1);
    lua_replace(L, 4);
  }
  /* The record is built and returned for a failed run as well, but stays out of _LOADED, so the
     next require tries again. */
  lua_createtable(L, 0, 6); /* 5 */
  lua_pushvalue(L, 4);
  lua_setfield(L, 5, "return");
  lua_pushstring(L, own);
  lua_setfield(L, 5, "name");
  lua_pushstring(L, desc);
  lua_setfield(L, 5, "desc");
  lua_pushnumber(L, ver);
  lua_setfield(L, 5, "ver");
  lua_pushnumber(L, v_sdk);
  lua_setfield(L, 5, "v_sdk");
  lua_pushnumber(L, stamp);
  lua_setfield(L, 5, "stamp");
  if (ran == LUA_OK) {
    lua_pushvalue(L, 5);
    lua_setfield(L, 2, name);
  }
  lua_pushvalue(L, 4);
  lua_pushinteger(L, ran);
  lua_pushvalue(L, 5);
  return 3;
}

static int Unload(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_pushnil(L);
  lua_setfield(L, -2, name);
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}

static int Rerequire(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, -1, name);
  const int was = !lua_isnil(L, -1);
  lua_pop(L, 1);
  if (was) {
    lua_pushnil(L);
    lua_setfield(L, -2, name);
    lua_gc(L, LUA_GCCOLLECT, 0);
  }
  /* Require expects the name at index 1. The old record is gone by now, so a failed load does not
     bring it back. */
  lua_settop(L, 1);
  return Require(L);
}

static const luaL_Reg kPackage[] = {
    {"loadlib", LoadLib}, {"searchpath", SearchPath}, {"seeall", SeeAll}, {NULL, NULL}};

static const luaL_Reg kGlobals[] = {
    {"require", Require}, {"rerequire", Rerequire}, {"unload", Unload}, {NULL, NULL}};

int luaopen_package(lua_State* L) {
  /* _CLIBS, whose collection closes the libraries */
  luaL_getsubtable(L, LUA_REGISTRYINDEX, CLIBS);
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, CloseLibs);
  lua_setfield(L, -2, "__gc");
  /* Lua marks a table for finalization when its metatable is set, so __gc has to be in place
     before this. */
  lua_setmetatable(L, -2);
  lua_pop(L, 1);

  luaL_newlib(L, kPackage);
  /* Same table as in the registry: a record a script assigns here is found by Require. */
  luaL_getsubtable(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_setfield(L, -2, "loaded");
  luaL_getsubtable(L, LUA_REGISTRYINDEX, "_PRELOAD");
  lua_setfield(L, -2, "preload");
  lua_pushglobaltable(L);
  luaL_setfuncs(L, kGlobals, 0);
  lua_pop(L, 1);
  return 1;
}
