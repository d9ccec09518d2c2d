/* Character-set conversion over the C library's iconv: the script module "libiconv" (converter
 * objects, class 12, metatable "libiconv_meta") and conversions between multibyte texts and
 * texts of 16-bit units for native code. Spell byte orders explicitly ("UTF-16LE"): the
 * unsuffixed "UTF-16" writes a byte-order mark. */
#ifndef LUAC_FRAMEWORK_LUAC_LUAC_ICONV_H_
#define LUAC_FRAMEWORK_LUAC_LUAC_ICONV_H_

#include <stdint.h>

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"
#include "luac_framework/luac/luac_adapter.h" /* the class numbers */

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;

/* mbs2wcs / wcs2mbs: the output buffer could not be allocated. */
#define LUAC_ICONV_NOMEM 23003

/* Error codes of the script method iconv. */
enum {
  LUAC_ICONV_ERR_NOMEM = 1,
  LUAC_ICONV_ERR_INVALID = 2,
  LUAC_ICONV_ERR_INCOMPLETE = 3,
  LUAC_ICONV_ERR_OTHER = 4,
  LUAC_ICONV_ERR_CLOSED = 5,
};

/* The length in bytes of a text of 16-bit units ended by a 0 unit (without it); 0 for NULL. */
ZARVO_API uint32_t get_wcs_len(const uint16_t* text);
/* Converts a NUL-terminated text into a new zero-filled memory-layer buffer of twice the text's
 * length plus 2 bytes (so a 16-bit target always ends with a 0 unit); the bytes written go to
 * *outLen. NULL on failure, with errno of the conversion (or LUAC_ICONV_NOMEM) in *err. The
 * caller frees the buffer with ZarvoMemory_Free. */
ZARVO_API void* mbs2wcs(const char* text, const char* from, const char* to, uint32_t* outLen,
                        int* err);
/* The other direction: get_wcs_len bytes of input, a buffer of twice that plus 1 byte. */
ZARVO_API void* wcs2mbs(const uint16_t* text, const char* from, const char* to, uint32_t* outLen,
                        int* err);

ZARVO_API int luaopen_libiconv(struct lua_State* L);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LUAC_LUAC_ICONV_H_ */
