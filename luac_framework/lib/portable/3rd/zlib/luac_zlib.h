/* The script module "zlib_coder": zlib compression for scripts on a worker thread of each coder
 * ("zlibCoder", a pool thread), answered into the coder's engine as an asynchronous call of the
 * script's result function f(length, buffer or nil, coder name). Coder objects are boxes of class
 * 0 with the metatable "zlib_coder_meta"; the module is the class table's row 10.
 *
 * The engine thread runs new, encode, decode and stop; the worker reads only its own messages
 * and the coder's texts, which stay unchanged until stop has waited for the worker to end.
 * Requests of one coder are served one at a time in the order posted. */
#ifndef LUAC_FRAMEWORK_LIB_PORTABLE_3RD_ZLIB_LUAC_ZLIB_H_
#define LUAC_FRAMEWORK_LIB_PORTABLE_3RD_ZLIB_LUAC_ZLIB_H_

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;

/* Largest output of one decode. */
#define LUAC_ZLIB_DECODE_MAX 8192

/* The module table (function "new"); registers "zlib_coder_meta". */
ZARVO_API int luaopen_zlib_coder(struct lua_State* L);
/* Opens the module as the global "zlib_coder"; the stack is left as it was. */
ZARVO_API void luac_loadzlibcodecs(struct lua_State* L);

struct rbuffer;
/* A request's input (internal to the library): a new buffer holding the text at that index
 * with its NUL, or a linear copy of all the readable bytes of the byte buffer there (the given
 * buffer is untouched). NULL with *code -4 for nil or none, -3 for anything else. */
struct rbuffer* luac_zlib_input(struct lua_State* L, int index, int* code);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LIB_PORTABLE_3RD_ZLIB_LUAC_ZLIB_H_ */
