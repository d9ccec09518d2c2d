/* The script module "helper" (class 2): hexadecimal text, a unique-looking text, MD5 digests,
 * address family detection and four reversible transformations under encrypt/decrypt ("rc4",
 * "base64", "url", "xor"). Keeps no state; wrong arguments give no result (Base64 of a value
 * that is not a string or number raises the standard argument error).
 *
 * "rc4" is obfuscation, not protection: its default key is a setting of the build
 * (VEMOR_HELPER_RC4_KEY) that anyone holding the library can read. */
#ifndef LUAC_FRAMEWORK_LUAC_LUAC_HELPER_H_
#define LUAC_FRAMEWORK_LUAC_LUAC_HELPER_H_

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;

/* The module table of six functions (no metatable). */
ZARVO_API int luaopen_helper(struct lua_State* L);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LUAC_LUAC_HELPER_H_ */
