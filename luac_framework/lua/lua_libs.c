/*
 * Sets up the standard libraries a framework state gets and changes how print and io behave.
 * luaL_openlibs opens the libraries and wraps four io functions in closures that hold the original
 * as upvalue 1. The wrappers turn a script's file name into the file layer's full path and then
 * call the original, so reading and writing stay with Lua's own code. print goes to a hook that
 * luac_lua_sethooks installs and is silent without one. luac_lua_where finds the script position
 * for messages.
 */
#include <errno.h>
#include <lauxlib.h>
#include <lualib.h>
#include <stdio.h>
#include <string.h>

#include "luac_framework/lib/portable/zarvo/zarvo_file.h"
#include "luac_framework/lua/luac_lua.h"
#include "luac_framework/lua/luac_lua_hooks.h"

/* ---- hooks ---- */

luacLuaHooks luac_lua_hooks;

/* The four hooks are stored one by one, so a thread reading meanwhile can see new ones beside old
   ones. NULL clears them. */
void luac_lua_sethooks(const luacLuaHooks* hooks) {
  static const luacLuaHooks kNone = {NULL, NULL, NULL, NULL};
  if (hooks == NULL) hooks = &kNone;
  __atomic_store_n(&luac_lua_hooks.print, hooks->print, __ATOMIC_RELEASE);
  __atomic_store_n(&luac_lua_hooks.findLib, hooks->findLib, __ATOMIC_RELEASE);
  __atomic_store_n(&luac_lua_hooks.exportApis, hooks->exportApis, __ATOMIC_RELEASE);
  __atomic_store_n(&luac_lua_hooks.pushHostLib, hooks->pushHostLib, __ATOMIC_RELEASE);
}

/* ---- print ---- */

static int Print(lua_State* L) {
  void (*print)(lua_State*, int) = LUAC_LUA_HOOK(print);
  if (print != NULL) print(L, 3); /* INF */
  return 0;
}

/* ---- io through the file layer ---- */

/* "r", "w" or "a", then at most one "+", then at most one "b". */
static int ValidMode(const char* mode) {
  /* The empty mode is tested first because strchr also matches the terminator. "r+b" passes; "rb+"
     stops at the '+' and fails. */
  if (*mode == '\0' || strchr("rwa", *mode) == NULL) return 0;
  ++mode;
  if (*mode == '+') ++mode;
  if (*mode == 'b') ++mode;
  return *mode == '\0';
}

static int StreamClose(lua_State* L) {
  luaL_Stream* p = (luaL_Stream*)luaL_checkudata(L, 1, LUA_FILEHANDLE);
  const int res = fclose(p->f);
  return luaL_fileresult(L, res == 0, NULL);
}

/* Calls the original function (upvalue 1) with the arguments on the stack. */
static int CallOriginal(lua_State* L) {
  const int n = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, n, LUA_MULTRET);
  return lua_gettop(L);
}

static int IoOpen(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  const char* mode = luaL_optstring(L, 2, "r");
  luaL_argcheck(L, ValidMode(mode), 2, "invalid mode");
  char path[512];
  ZarvoFgetfullPath(path, name);
  /* Gives the mode a slot when the script passed a name alone. */
  lua_settop(L, 2);
  lua_pushstring(L, path);
  lua_replace(L, 1);
  lua_pushstring(L, mode);
  lua_replace(L, 2);
  return CallOriginal(L);
}

/* io.input(name) / io.output(name): the file opened through the file layer, handed to the
 * original as a file; anything else goes to the original as it is. */
static int OpenAsFile(lua_State* L, const char* mode) {
  if (lua_type(L, 1) != LUA_TSTRING) return CallOriginal(L);
  const char* name = lua_tostring(L, 1);
  char path[512];
  ZarvoFgetfullPath(path, name);
  /* The userdata exists before the file opens, so an allocation error cannot leak a FILE. If the
     open fails, closef is NULL and the collector closes nothing. */
  luaL_Stream* p = (luaL_Stream*)lua_newuserdata(L, sizeof(luaL_Stream));
  p->f = NULL;
  p->closef = NULL; /* closed until it opens */
  luaL_setmetatable(L, LUA_FILEHANDLE);
  p->f = fopen(path, mode);
  if (p->f == NULL) return luaL_error(L, "cannot open file '%s' (%s)", name, strerror(errno));
  p->closef = StreamClose;
  lua_replace(L, 1);
  lua_settop(L, 1);
  return CallOriginal(L);
}

static int IoInput(lua_State* L) { return OpenAsFile(L, "r"); }
static int IoOutput(lua_State* L) { return OpenAsFile(L, "w"); }

static int IoLines(lua_State* L) {
  if (lua_type(L, 1) != LUA_TSTRING) return CallOriginal(L);
  const char* name = lua_tostring(L, 1);
  char path[512];
  ZarvoFgetfullPath(path, name);
  /* A failure here raises an error with the script's own name rather than the full path; the
     original opens the file again. */
  FILE* probe = fopen(path, "r");
  if (probe == NULL) return luaL_error(L, "cannot open file '%s' (%s)", name, strerror(errno));
  fclose(probe);
  lua_pushstring(L, path);
  lua_replace(L, 1);
  return CallOriginal(L);
}

/* Replaces io[name] by fn with the original as its upvalue; the io table on top. */
static void Wrap(lua_State* L, const char* name, lua_CFunction fn) {
  /* The original is popped into the closure, which leaves the io table at -2 for the store. */
  lua_getfield(L, -1, name);
  lua_pushcclosure(L, fn, 1);
  lua_setfield(L, -2, name);
}

/* ---- the libraries ---- */

void luaL_openlibs(lua_State* L) {
  static const luaL_Reg kLibs[] = {
      {"_G", luaopen_base},
      {LUA_LOADLIBNAME, luaopen_package},
      {LUA_TABLIBNAME, luaopen_table},
      {LUA_IOLIBNAME, luaopen_io},
      {LUA_STRLIBNAME, luaopen_string},
      {LUA_BITLIBNAME, luaopen_bit32},
      {LUA_MATHLIBNAME, luaopen_math},
      {NULL, NULL},
  };
  for (const luaL_Reg* lib = kLibs; lib->func != NULL; ++lib) {
    luaL_requiref(L, lib->name, lib->func, 1);
    if (lib->func == luaopen_io) {
      Wrap(L, "open", IoOpen);
      Wrap(L, "input", IoInput);
      Wrap(L, "output", IoOutput);
      Wrap(L, "lines", IoLines);
    }
    lua_pop(L, 1);
  }
  /* Comes after the loop because the base library sets its own print. */
  lua_pushcfunction(L, Print);
  lua_setglobal(L, "print");
}

void luac_lua_where(lua_State* L, char src[LUA_IDSIZE], int* line) {
  lua_Debug ar;
  /* C functions are skipped, so a call from print reports the script line around it. */
  for (int level = 0; lua_getstack(L, level, &ar); ++level) {
    if (lua_getinfo(L, "Sl", &ar) && ar.what != NULL && strcmp(ar.what, "C") != 0) {
      memcpy(src, ar.short_src, LUA_IDSIZE);
      src[LUA_IDSIZE - 1] = '\0';
      *line = ar.currentline > 0 ? ar.currentline : 0;
      return;
    }
  }
  src[0] = '?';
  src[1] = '\0';
  *line = 0;
}
