/* The hooks that luac_lua_sethooks hands the interpreter's changes, for the library's own sources
 * only. Each field is read and written atomically: a host may set the hooks (luac_loadprelibs
 * does, in any state) while engines print on their threads. */
#ifndef LUAC_FRAMEWORK_LUA_LUAC_LUA_HOOKS_H_
#define LUAC_FRAMEWORK_LUA_LUAC_LUA_HOOKS_H_

#include "luac_framework/lua/luac_lua.h"

extern luacLuaHooks luac_lua_hooks;

#define LUAC_LUA_HOOK(field) __atomic_load_n(&luac_lua_hooks.field, __ATOMIC_ACQUIRE)

#endif /* LUAC_FRAMEWORK_LUA_LUAC_LUA_HOOKS_H_ */
