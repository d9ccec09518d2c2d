/* The Lua module "rbuffer": byte buffers as script objects (class 4, metatable "rbuffer_meta").
 * Wrong arguments give no result, never a script error; no native allocation lives across a
 * call that can raise. */
#ifndef LUAC_FRAMEWORK_LIB_COMMON_RBUFFER_LUAC_RBUFFER_H_
#define LUAC_FRAMEWORK_LIB_COMMON_RBUFFER_LUAC_RBUFFER_H_

#include "luac_framework/lib/common/rbuffer/rbuffer.h"
#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;

/* Opens the module: the table with "new" (and registers "rbuffer_meta"). */
ZARVO_API int luaopen_rbuffer(struct lua_State* L);

/* The buffer of the box at that index, or NULL when it is not a live buffer box (internal to
 * the library; never raises). */
rbuffer* luac_tobuffer(struct lua_State* L, int index);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LIB_COMMON_RBUFFER_LUAC_RBUFFER_H_ */
