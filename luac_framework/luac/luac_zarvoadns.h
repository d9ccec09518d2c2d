/* The script module "zarvoadns": host-name resolution off the engine thread. An address
 * literal is answered at once; a name is resolved by the resolver thread and its answer
 * f(code, family, address, query name) is posted into the calling engine as an asynchronous
 * call. Query objects are of class 7 with the metatable "zarvoadns_meta"; cancel (close,
 * collection) closes the query and drops an answer still queued in the engine. The result
 * function stays in the engine's registry only while a query awaits its answer: the answer's
 * call or the query's close lets go of it, and a literal keeps nothing. */
#ifndef LUAC_FRAMEWORK_LUAC_LUAC_ZARVOADNS_H_
#define LUAC_FRAMEWORK_LUAC_LUAC_ZARVOADNS_H_

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"
#include "luac_framework/luac/luac_adapter.h" /* the class numbers */

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;

/* The module table (gethostbyname); registers "zarvoadns_meta". */
ZARVO_API int luaopen_zarvoadns(struct lua_State* L);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LUAC_LUAC_ZARVOADNS_H_ */
