/* The script module "zarvosoc": non-blocking TCP and UDP sockets over the socket layer, and its
 * pool of pre-connected TCP connections. Socket objects are of class 8 with the metatable
 * "zarvosoc_meta". Socket events never run script code on the socket manager thread: each is
 * posted by engine name into the engine that opened the socket, where the event function runs
 * as f(kind, a, b, event name): 1 connected, 2 a bytes sent, 3 data can be received, 4 closed by
 * the peer, 5 a failure code and b the system's error number.
 *
 * The engine thread runs every function and method; the manager thread only reads a socket's
 * closed flag and texts. close (or collection) sets the flag before the socket is closed, and
 * drops the events already queued in the engine. The event function stays in the engine's
 * registry while a socket object that names it is open.
 *
 * recv takes one buffer the socket manager has already received (no system read), so a loop of
 * recv calls ends; the peer's close comes once as event 4, after its data. open gives nil, 10129
 * and the system's text ("Too many open files") when no system socket can be made. */
#ifndef LUAC_FRAMEWORK_LUAC_LUAC_ZARVOSOC_H_
#define LUAC_FRAMEWORK_LUAC_LUAC_ZARVOSOC_H_

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"
#include "luac_framework/luac/luac_adapter.h" /* the class numbers */

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;

/* tcppool_query: the pool holds no connected socket for that host and port. */
#define LUAC_ZARVOSOC_POOL_EMPTY 10102

/* The module table (open, tcppool_alloc, tcppool_query, tcppool_gc, tcpinfosupport, sslcert);
 * registers "zarvosoc_meta". */
ZARVO_API int luaopen_zarvosoc(struct lua_State* L);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LUAC_LUAC_ZARVOSOC_H_ */
