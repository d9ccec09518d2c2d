/* The script module "zarvof": files through the file layer (paths resolved against the work
 * directory), as objects of class 6 with the metatable "zarvof_meta". The open mode decides
 * what read returns: a mode with "b" gives byte buffers, any other mode texts (cut at the
 * first NUL). Wrong arguments give no result, never a script error; a file that does not open
 * gives no result, except with no descriptor free: nil and the system's text ("Too many open
 * files"), logged at ERR (at most once every 5 s). Engine thread only. */
#ifndef LUAC_FRAMEWORK_LUAC_LUAC_ZARVOF_H_
#define LUAC_FRAMEWORK_LUAC_LUAC_ZARVOF_H_

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"
#include "luac_framework/luac/luac_adapter.h" /* the class numbers */

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;

/* The module table (open, mkdir, rename, delete); registers "zarvof_meta". */
ZARVO_API int luaopen_zarvof(struct lua_State* L);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LUAC_LUAC_ZARVOF_H_ */
