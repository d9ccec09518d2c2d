/* Small helpers shared by the script modules "shell", "helper", "logger" and the HTTP stack
 * (internal): number conversions that never overflow and the readable bytes of a byte buffer,
 * which may wrap. */
#ifndef LUAC_FRAMEWORK_LUAC_LUAC_MODULE_UTIL_H_
#define LUAC_FRAMEWORK_LUAC_LUAC_MODULE_UTIL_H_

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "luac_framework/lib/common/rbuffer/rbuffer.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"

/* A number truncated towards zero and taken modulo 2^64 (a negative number wraps to its two's
 * complement); 0 for NaN and infinities. */
static inline uint64_t luac_to_u64(double n) {
  if (!isfinite(n)) return 0;
  const double two64 = 18446744073709551616.0;
  const double t = fmod(trunc(n), two64); /* (-2^64, 2^64), exact */
  return t >= 0 ? (uint64_t)t : (uint64_t)0 - (uint64_t)(-t);
}

static inline int32_t luac_to_i32(double n) { return (int32_t)(uint32_t)luac_to_u64(n); }
static inline int16_t luac_to_i16(double n) { return (int16_t)(uint16_t)luac_to_u64(n); }

/* The readable bytes of a buffer as at most two runs, in order; the number of runs. */
static inline int luac_buffer_runs(const rbuffer* buf, uint8_t* run[2], uint32_t len[2]) {
  run[0] = run[1] = NULL;
  len[0] = len[1] = 0;
  if (buf == NULL || buf->storage == NULL || buf->dataSize == 0) return 0;
  const uint32_t tail = buf->capacity - buf->rpos;
  run[0] = buf->storage + buf->rpos;
  len[0] = buf->dataSize < tail ? buf->dataSize : tail;
  if (len[0] == buf->dataSize) return 1;
  run[1] = buf->storage;
  len[1] = buf->dataSize - len[0];
  return 2;
}

/* A new memory-layer block with every readable byte of the buffer, in order, and a terminating
 * NUL (not counted); the buffer is not consumed. NULL (length 0) for an empty buffer or when
 * memory runs out; *failed tells the two apart when given. */
static inline char* luac_buffer_copy(const rbuffer* buf, uint32_t* length, int* failed) {
  uint8_t* run[2];
  uint32_t len[2];
  *length = 0;
  if (failed != NULL) *failed = 0;
  const int runs = luac_buffer_runs(buf, run, len);
  if (runs == 0) return NULL;
  const uint32_t total = len[0] + len[1];
  char* out = total < UINT32_MAX ? (char*)ZarvoMemory_Alloc(total + 1) : NULL;
  if (out == NULL) {
    if (failed != NULL) *failed = 1;
    return NULL;
  }
  memcpy(out, run[0], len[0]);
  if (runs == 2) memcpy(out + len[0], run[1], len[1]);
  out[total] = '\0';
  *length = total;
  return out;
}

#endif /* LUAC_FRAMEWORK_LUAC_LUAC_MODULE_UTIL_H_ */
