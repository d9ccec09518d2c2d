/* The script module "shell" (class 1): engines, messages, callbacks and timers, environments,
 * configurations, module facts, clocks and system facts for scripts. Every function runs on the
 * calling engine's thread and answers wrong arguments with no result or a code, never with a
 * script error. */
#ifndef LUAC_FRAMEWORK_LUAC_LUAC_SHELL_H_
#define LUAC_FRAMEWORK_LUAC_LUAC_SHELL_H_

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;

/* The module table of 35 functions (no metatable). */
ZARVO_API int luaopen_shell(struct lua_State* L);

/* A callback text: the length of "[tag]", "[", tag, "]" and the function key, cut to 127
 * characters ("5[abc]luaCb=f..."); its length (internal to the library). */
#define LUAC_SHELL_KEY_SIZE 64
#define LUAC_SHELL_TEXT_SIZE 128
int luac_shell_cbtext(char text[LUAC_SHELL_TEXT_SIZE], const char* tag, const char* key);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LUAC_LUAC_SHELL_H_ */
