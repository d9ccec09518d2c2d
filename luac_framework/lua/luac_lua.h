/* The framework's changes to the Lua 5.2 interpreter (Debian's liblua5.2.so): states whose
 * memory comes from the memory layer, a reduced set of standard libraries, "print" into the
 * process log, files opened through the file layer, and a package library that finds modules
 * through the lmod loader and native libraries through the library directory. What comes from
 * the runtime above (the log, the host's library registry, the export table) comes through
 * luac_lua_sethooks.
 *
 * These definitions replace liblua5.2's own functions of the same names for every caller in
 * libtessik.so (-Bsymbolic) and in programs that link the framework statically. Everything runs
 * on the thread of the state it serves. */
#ifndef LUAC_FRAMEWORK_LUA_LUAC_LUA_H_
#define LUAC_FRAMEWORK_LUA_LUAC_LUA_H_

#include <lua.h>

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the interpreter's changes take from the runtime above them, handed over at start-up
 * (luac_lua_sethooks). Each may be NULL. */
typedef struct luacLuaHooks {
  /* Logs the values on the state's stack at that level: "print" (level 3) and the package
   * library's error lines (level 0). NULL: not logged. */
  void (*print)(lua_State* L, int level);
  /* The open function the host registered under a library's file name, asked by
   * package.loadlib when that file does not open. NULL: none. */
  lua_CFunction (*findLib)(const char* name);
  /* Handed to a native library's "luac_InitDLL" when package.loadlib opens it. NULL: that
   * function is not called. */
  const void* exportApis;
  /* Pushes the function package.loadlib gives for a host's open function found by findLib.
   * NULL: the open function itself. */
  void (*pushHostLib)(lua_State* L, lua_CFunction open);
} luacLuaHooks;

/* Sets the hooks every state uses from then on (copied; NULL clears them); any thread may call
 * it at any time. The hooks name code, so they stay valid after the framework stops. */
void luac_lua_sethooks(const luacLuaHooks* hooks);

/* The allocation function of every state: size 0 frees (and gives NULL), any other size
 * reallocates through the memory layer. */
void* luac_lua_alloc(void* ud, void* ptr, size_t osize, size_t nsize);

/* A new state over luac_lua_alloc, with the interpreter's panic function; NULL out of memory. */
ZARVO_API lua_State* luaL_newstate(void);
/* Opens "_G", "package" (ours), "table", "io" (names through the file layer), "string",
 * "bit32" and "math", in that order, and replaces "print". No coroutine, os or debug. */
ZARVO_API void luaL_openlibs(lua_State* L);
/* The package library: "_CLIBS", package.loadlib/searchpath/seeall/loaded/preload, and the
 * globals require, rerequire and unload. */
ZARVO_API int luaopen_package(lua_State* L);

/* The engines' exception handler while they run (NULL otherwise): require runs a module's main
 * chunk under it; without it, the message gets a traceback. */
ZARVO_API extern lua_CFunction luac_lua_exception_handler;

/* The innermost running script function: its short source (at most 60 bytes with the NUL; "?"
 * when none runs) into src, and its current line (0 when none). */
void luac_lua_where(lua_State* L, char src[LUA_IDSIZE], int* line);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LUA_LUAC_LUA_H_ */
