/*
 * Creates Lua states whose memory comes from the framework's memory layer.
 */
#include <lauxlib.h>
#include <stdint.h>
#include <stdio.h>

#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lua/luac_lua.h"

void* luac_lua_alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
  (void)ud;
  (void)osize;
  if (nsize == 0) {
    ZarvoMemory_Free(ptr);
    return NULL;
  }
  /* The memory layer takes 32-bit sizes; a cast would turn 2^32 + 16 into 16, so larger requests
     fail and Lua reports a memory error. */
  if (nsize > UINT32_MAX) return NULL;
  return ZarvoMemory_Realloc(ptr, (uint32_t)nsize);
}

/* As the interpreter's own: the error object on standard error, then the state aborts. */
static int Panic(lua_State* L) {
  const char* msg = lua_tostring(L, -1);
  fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n",
          msg != NULL ? msg : "error object is not a string");
  return 0;
}

lua_State* luaL_newstate(void) {
  lua_State* L = lua_newstate(luac_lua_alloc, NULL);
  if (L != NULL) lua_atpanic(L, Panic);
  return L;
}
