/* rbuffer: a fixed-capacity byte ring with a read side and a write side; an object of the object
 * base (count 1 at creation, query "Clone"). Unlocked: one thread uses a buffer at a time. A NULL
 * buffer makes every call return 0 or NULL. */
#ifndef LUAC_FRAMEWORK_LIB_COMMON_RBUFFER_RBUFFER_H_
#define LUAC_FRAMEWORK_LIB_COMMON_RBUFFER_RBUFFER_H_

#include <stdint.h>

#include "luac_framework/luac/luac.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rbuffer {
  cOOPBase base;
  cOOPInterface itf;
  uint8_t* storage; /* owned; may be absent */
  uint32_t capacity;
  uint32_t dataSize;
  uint32_t freeSize;
  uint32_t rpos;
  uint32_t wpos;
} rbuffer;

/* NULL only when the record cannot be allocated; failed storage leaves capacity 0. */
ZARVO_API rbuffer* rbuffer_new(uint32_t capacity);
/* 0 when the buffer was freed, else the remaining count. */
ZARVO_API uint32_t rbuffer_release(rbuffer* buf);
ZARVO_API void rbuffer_reset(rbuffer* buf);
/* Takes memory-layer storage of length bytes (0: none, the memory is not taken) and resets;
 * returns the previous storage, now the caller's. NULL and no change for NULL arguments. */
ZARVO_API uint8_t* rbuffer_set_mem(rbuffer* buf, uint8_t* storage, uint32_t length);
ZARVO_API uint32_t rbuffer_spacesize(const rbuffer* buf);
ZARVO_API uint32_t rbuffer_datasize(const rbuffer* buf);
ZARVO_API int rbuffer_writeable(const rbuffer* buf, uint32_t n);
ZARVO_API int rbuffer_readable(const rbuffer* buf, uint32_t n);
/* The write position and the bytes writable there contiguously; NULL when none. */
ZARVO_API uint8_t* rbuffer_get_wptr(rbuffer* buf, uint32_t* count);
/* Records n bytes written at the write pointer (cut to what rbuffer_get_wptr offers). */
ZARVO_API void rbuffer_writedone(rbuffer* buf, uint32_t n);
/* Copies min(n, free space) bytes in, wrapping; the number copied. */
ZARVO_API uint32_t rbuffer_write(rbuffer* buf, const void* bytes, uint32_t n);
/* The read position and the bytes readable there contiguously; NULL when none. */
ZARVO_API uint8_t* rbuffer_get_rptr(rbuffer* buf, uint32_t* count);
/* Records n bytes consumed at the read pointer (cut to what rbuffer_get_rptr offers). */
ZARVO_API void rbuffer_readdone(rbuffer* buf, uint32_t n);
/* Copies min(n, data size) bytes out, wrapping, and consumes them; the number copied. */
ZARVO_API uint32_t rbuffer_read(rbuffer* buf, void* dst, uint32_t n);
/* An independent copy; NULL without storage or data. */
ZARVO_API rbuffer* rbuffer_clone(rbuffer* buf);
/* A new linear buffer of up to count readable bytes from offset after the read position, not
 * consuming; an offset at or past the data size gives a buffer without storage; NULL for count 0,
 * offset >= capacity or no storage. */
ZARVO_API rbuffer* rbuffer_sub(rbuffer* buf, uint32_t offset, uint32_t count);
/* Copies the source's readable data (as much as fits) into dst without consuming it. */
ZARVO_API uint32_t rbuffer_append(rbuffer* dst, rbuffer* src);

#ifdef __cplusplus
}
#endif

#endif /* LUAC_FRAMEWORK_LIB_COMMON_RBUFFER_RBUFFER_H_ */
