/* Text helpers of the zarvo platform layer: bounded formatting and copies, ASCII case folding,
 * splitting and key/value lookup, integer to text, and IPv4/IPv6 address text conversion.
 * Byte-oriented; no shared state. Every new text is a tagged memory-layer block
 * (ZarvoMemory_DebugAlloc) that the caller releases with ZarvoMemory_DebugFree. */
#ifndef LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_STRING_H_
#define LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_STRING_H_

#include <stdint.h>

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* size <= 0: nothing written, 0. Otherwise always terminated; the length written (the full
 * length when it fitted, else size - 1). A formatter error leaves an empty text and gives 0. */
ZARVO_API int ZarvoSnprintf(char* buf, int size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* Folded byte of a minus folded byte of b at the first difference (A-Z fold to a-z), else 0. */
ZARVO_API int ZarvoStricmp(const char* a, const char* b);
ZARVO_API int ZarvoStrnicmp(const char* a, const char* b, unsigned int n);
/* First place in the first area_len bytes of area where pattern matches; NULL when none. */
ZARVO_API char* ZarvoStrnstr(const char* area, const char* pattern, int area_len);
/* Copies at most size - 1 bytes and terminates; the source's length (0 for bad arguments). */
ZARVO_API int ZarvoStrlcpy(char* dst, const char* src, int size);
/* Copies at most size - 1 bytes (dst == src: cuts there) and terminates; returns dst. */
ZARVO_API char* ZarvoStrsncpy(char* dst, const char* src, int size);
/* Moves *first forward and *last back over blanks (' ') while they have not met. */
ZARVO_API void ZarvoStrstrip(char** first, char** last);
/* Base 2 to 36 (else NULL). Base 10 writes a sign; other bases the 32 bits unsigned. A NULL
 * buffer is replaced by a new block of the needed size. */
ZARVO_API char* ZarvoItoa(int32_t value, char* buf, int base);
/* A new copy; NULL for NULL or empty text or on allocation failure. */
ZARVO_API char* ZarvoStrdup(const char* text);
/* A new copy of the trimmed value of the first pair whose trimmed key equals key and whose value
 * is not empty; NULL when none, when a pair before it lacks kv_sep, or for NULL arguments. */
ZARVO_API char* ZarvoStrGetKVPairVal(const char* text, char kv_sep, char pair_sep, const char* key);
/* Splits at sep, trims blanks, skips empty pieces, stores new copies until cap is reached;
 * returns the number stored. */
ZARVO_API int ZarvoStrSplit(const char* text, char sep, char** out, int cap);

/* IPv4 address or network (dotted parts or 0x hex pairs, optional /bits); returns the prefix
 * length in bits, -1 when invalid or when it does not fit in size bytes. */
ZARVO_API int inet_pton4(const char* src, unsigned char* dst, unsigned int size);
/* IPv6 text with optional /bits (0 to 128, no leading zeros); copies the prefix's bytes and
 * returns the prefix length (128 without one), -1 when invalid or too small. */
ZARVO_API int inet_pton6(const char* src, unsigned char* dst, unsigned int size);
/* "%u.%u.%u.%u"; NULL when it does not fit. */
ZARVO_API char* inet_ntop4(const unsigned char* src, char* dst, unsigned int size);
/* Lowercase groups, the longest zero run (two or more, first on a tie) as "::", mapped and
 * compatible forms with a dotted tail; NULL when it does not fit. */
ZARVO_API char* inet_ntop6(const unsigned char* src, char* dst, unsigned int size);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_STRING_H_ */
