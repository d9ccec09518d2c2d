/* The Lua module "ini": INI text stores as script objects (class 5, metatable "ini_meta").
 * Wrong arguments give no result or a numeric code, never a script error; no native allocation
 * lives across a call that can raise. */
#ifndef LUAC_FRAMEWORK_LIB_COMMON_INI_LUAC_INI_H_
#define LUAC_FRAMEWORK_LIB_COMMON_INI_LUAC_INI_H_

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;

/* Opens the module: the table with "new" (and registers "ini_meta"). */
ZARVO_API int luaopen_ini(struct lua_State* L);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LIB_COMMON_INI_LUAC_INI_H_ */
