/* RC4 stream cipher. No shared state; one context is used by one thread at a time. */
#ifndef LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_RC4_H_
#define LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_RC4_H_

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The cipher state: the two indices and the permutation of 0..255. */
struct rc4_state {
  int x;
  int y;
  int m[256];
};

/* Key schedule: x = y = 0, the permutation 0..255 mixed with the key bytes (the key repeated as
 * needed). A key length below 1 (or a NULL key) leaves the permutation unmixed. */
ZARVO_API void rc4_setup(struct rc4_state* s, const unsigned char* key, int length);
/* Enciphers or deciphers buf[0..length) in place; consecutive calls continue one key stream.
 * A length below 1 does nothing. */
ZARVO_API void rc4_crypt(struct rc4_state* s, unsigned char* buf, int length);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_RC4_H_ */
