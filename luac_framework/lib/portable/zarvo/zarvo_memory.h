/* Memory layer: the allocation interface of the zarvo platform layer. Every block is a plain
 * system heap block (no header, no accounting), so a pointer from any allocating function here
 * may be released with ZarvoMemory_Free or ZarvoMemory_DebugFree and resized with either realloc.
 * The tagged (Debug) variants take the caller's source file and line, which are ignored, and pad
 * the size: rounded up to a multiple of 4, plus 8 bytes; a size whose padding would pass 32 bits
 * is used unchanged. No state; as thread-safe as the system heap. */
#ifndef LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_MEMORY_H_
#define LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_MEMORY_H_

#include <stdint.h>

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

ZARVO_API int ZarvoMemory_Init(void); /* no effect; 0 */
ZARVO_API void ZarvoMemory_Uninit(void);
ZARVO_API void ZarvoMemory_StartHeapCheck(void);
ZARVO_API void ZarvoMemory_EndHeapCheck(void);

/* Exactly size bytes, contents undefined; NULL on failure. */
ZARVO_API void* ZarvoMemory_Alloc(uint32_t size);
/* NULL is ignored. */
ZARVO_API void ZarvoMemory_Free(void* ptr);
/* Exactly size bytes. */
ZARVO_API void* ZarvoMemory_Realloc(void* ptr, uint32_t size);

/* The padded size; NULL on failure. */
ZARVO_API void* ZarvoMemory_DebugAlloc(const char* file, int line, uint32_t size);
/* Releases ptr unless it is NULL; returns 0. */
ZARVO_API int ZarvoMemory_DebugFree(const char* file, int line, void* ptr);
/* NULL allocates the padded size as ZarvoMemory_DebugAlloc; else reallocates to the padded size. */
ZARVO_API void* ZarvoMemory_DebugRealloc(const char* file, int line, void* ptr, uint32_t size);

/* A new tagged block of the padded length holding a copy of len bytes of src; NULL on failure
 * or when src is NULL and len is not 0. */
ZARVO_API void* ZarvoMemory_Dup(const void* src, uint32_t len);
/* No observable effect. */
ZARVO_API void ZarvoMemory_Dump(const void* ptr, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LIB_PORTABLE_ZARVO_ZARVO_MEMORY_H_ */
