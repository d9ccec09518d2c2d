/* MD5 message digest (RFC 1321): incremental, and a one-call lowercase hexadecimal digest. The
 * same four functions are exported by libtessik and librulk. No shared state; one context is used
 * by one thread at a time. */
#ifndef LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_MD5_H_
#define LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_MD5_H_

#include <stdint.h>

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 88 bytes, fields in this order. */
typedef struct {
  uint32_t state[4];        /* A, B, C, D */
  uint32_t count[2];        /* message length in bits, low word first */
  unsigned char buffer[64]; /* the block being filled */
} Zarvo_MD5_CTX;

ZARVO_API void Zarvo_MD5Init(Zarvo_MD5_CTX* ctx);
ZARVO_API void Zarvo_MD5Update(Zarvo_MD5_CTX* ctx, const void* data, uint32_t len);
/* Pads, writes the 16-byte digest and then sets the whole context to zero. */
ZARVO_API void Zarvo_MD5Final(unsigned char digest[16], Zarvo_MD5_CTX* ctx);
/* Writes the digest of data[0..len) to out as 32 lowercase hexadecimal digits and a terminator
 * (out holds at least 33 bytes) and returns out; NULL for a negative len, a NULL out, or NULL
 * data with a positive len. */
ZARVO_API char* Zarvo_MD5String(const void* data, int len, char* out);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_MD5_H_ */
