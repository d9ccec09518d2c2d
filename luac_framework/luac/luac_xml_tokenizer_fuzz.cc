// Fuzz target: the XML tokenizer over arbitrary bytes, and the tree builder in a Lua state.
#include <cstddef>
#include <cstdint>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "luac_framework/luac/luac_xml.h"

// Feeds each input first straight to the tokenizer until it gives NULL, then as a Lua string to
// xml.eval, in one state kept across inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Tokenizer* t = Tokenizer_new(reinterpret_cast<const char*>(data), size);
  if (t == nullptr) return 0;
  while (Tokenizer_next(t) != nullptr) {
  }
  Tokenizer_delete(t);

  static lua_State* L = [] {
    lua_State* state = luaL_newstate();
    luaL_openlibs(state);
    luaopen_LuaXML_lib(state);
    lua_pop(state, 1);
    return state;
  }();
  lua_getglobal(L, "xml");
  lua_getfield(L, -1, "eval");
  lua_remove(L, -2);
  lua_pushlstring(L, reinterpret_cast<const char*>(data), size);
  // An error from eval leaves one message to pop instead of ending the process.
  if (lua_pcall(L, 1, 0, 0) != LUA_OK) lua_pop(L, 1);
  lua_settop(L, 0);
  // Frees this input's tables now, so garbage doesn't build up in the shared state.
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}
