/*
 * Implements a byte ring buffer with a reference count, whose storage is used circularly between a
 * read and a write position. Data enters by copying (rbuffer_write, rbuffer_append) or in place:
 * get a pointer, fill the run, then report it with rbuffer_writedone; reading mirrors this.
 * Produced and Consumed do the bookkeeping for both ways and keep dataSize + freeSize equal to
 * capacity. Equal positions mean either empty or full, so the two sizes decide which. The code
 * takes no lock, so callers sharing a buffer between threads must serialise access.
 */
#include "luac_framework/lib/common/rbuffer/rbuffer.h"

#include <stddef.h>
#include <string.h>

#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"

/* Drops one reference and frees the storage and the object with the last. Storage installed by
   rbuffer_set_mem is freed here too, so it must come from the same memory layer. */
static uint32_t Release(void* object) {
  rbuffer* buf = object;
  const uint32_t left = cOOPBase_Release(buf);
  if (left == 0) {
    ZarvoMemory_DebugFree(__FILE__, __LINE__, buf->storage);
    ZarvoMemory_DebugFree(__FILE__, __LINE__, buf);
  }
  return left;
}

static void* CloneMethod(void* object) { return rbuffer_clone(object); }

/* Finds an optional method by name. The caller must cast the result back to CloneMethod's own
   signature before calling it. */
static cOOPMethod Query(void* object, const char* name) {
  (void)object;
  if (name != NULL && strcmp(name, "Clone") == 0) return (cOOPMethod)CloneMethod;
  return NULL;
}

rbuffer* rbuffer_new(uint32_t capacity) {
  rbuffer* buf = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *buf);
  if (buf == NULL) return NULL;
  memset(buf, 0, sizeof *buf);
  cOOPBase_Init(&buf->base, &buf->itf, Release, Query);
  if (capacity != 0) {
    buf->storage = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, capacity);
    /* If the storage cannot be had, the buffer is still returned, with capacity 0. Callers that
       need the room must check rbuffer_spacesize, not just for NULL. */
    if (buf->storage != NULL) buf->capacity = capacity;
  }
  buf->freeSize = buf->capacity;
  return buf;
}

uint32_t rbuffer_release(rbuffer* buf) {
  if (buf == NULL) return 0;
  return buf->itf.release(buf);
}

void rbuffer_reset(rbuffer* buf) {
  if (buf == NULL) return;
  buf->dataSize = 0;
  buf->rpos = 0;
  buf->wpos = 0;
  buf->freeSize = buf->capacity;
}

/* Swaps the storage and returns the old one, which the caller now owns. The new storage counts as
   empty, whatever it contains. Length 0 detaches the storage, but the pointer passed must still be
   non-NULL, or nothing changes. */
uint8_t* rbuffer_set_mem(rbuffer* buf, uint8_t* storage, uint32_t length) {
  if (buf == NULL || storage == NULL) return NULL;
  uint8_t* previous = buf->storage;
  if (length == 0) {
    buf->storage = NULL;
    buf->capacity = 0;
  } else {
    buf->storage = storage;
    buf->capacity = length;
  }
  rbuffer_reset(buf);
  return previous;
}

uint32_t rbuffer_spacesize(const rbuffer* buf) { return buf == NULL ? 0 : buf->freeSize; }
uint32_t rbuffer_datasize(const rbuffer* buf) { return buf == NULL ? 0 : buf->dataSize; }
int rbuffer_writeable(const rbuffer* buf, uint32_t n) { return buf != NULL && buf->freeSize >= n; }
int rbuffer_readable(const rbuffer* buf, uint32_t n) { return buf != NULL && buf->dataSize >= n; }

/* Contiguous bytes from position `from` towards position `to`; `more` tells an equal pair
 * apart (free space for writing, data for reading). */
static uint32_t Contiguous(const rbuffer* buf, uint32_t from, uint32_t to, uint32_t more) {
  if (from < to) return to - from;
  /* The run stops at the end of the storage. With capacity 8, rpos 6 and wpos 2, the 4 readable
     bytes come as a run of 2 and, once those are consumed, another 2. */
  if (from > to) return buf->capacity - from;
  return more != 0 ? buf->capacity - from : 0;
}

static uint32_t WriteRun(const rbuffer* buf) {
  if (buf->storage == NULL) return 0;
  return Contiguous(buf, buf->wpos, buf->rpos, buf->freeSize);
}

static uint32_t ReadRun(const rbuffer* buf) {
  if (buf->storage == NULL) return 0;
  return Contiguous(buf, buf->rpos, buf->wpos, buf->dataSize);
}

/* The pointer covers one contiguous run, which may be less than the free space; NULL means full or
   without storage. */
uint8_t* rbuffer_get_wptr(rbuffer* buf, uint32_t* count) {
  if (count != NULL) *count = 0;
  if (buf == NULL) return NULL;
  const uint32_t run = WriteRun(buf);
  if (count != NULL) *count = run;
  return run == 0 ? NULL : buf->storage + buf->wpos;
}

uint8_t* rbuffer_get_rptr(rbuffer* buf, uint32_t* count) {
  if (count != NULL) *count = 0;
  if (buf == NULL) return NULL;
  const uint32_t run = ReadRun(buf);
  if (count != NULL) *count = run;
  return run == 0 ? NULL : buf->storage + buf->rpos;
}

/* Advances a position by n (n <= capacity), wrapping. */
static uint32_t Advance(const rbuffer* buf, uint32_t pos, uint32_t n) {
  /* Added in 64 bits so that large positions cannot overflow. With capacity 10, position 8 plus 5
     gives 13, which wraps to 3. */
  const uint64_t next = (uint64_t)pos + n;
  return next >= buf->capacity ? (uint32_t)(next - buf->capacity) : (uint32_t)next;
}

/* Does not check n: callers must have limited it to the free space. */
static void Produced(rbuffer* buf, uint32_t n) {
  buf->dataSize += n;
  buf->freeSize -= n;
  buf->wpos = Advance(buf, buf->wpos, n);
}

static void Consumed(rbuffer* buf, uint32_t n) {
  buf->freeSize += n;
  buf->dataSize -= n;
  buf->rpos = Advance(buf, buf->rpos, n);
  /* Rewinding an empty buffer makes the whole capacity one run again. It also moves wpos, so a
     pointer obtained from rbuffer_get_wptr before this has to be fetched anew. */
  if (buf->dataSize == 0) {
    buf->rpos = 0;
    buf->wpos = 0;
  }
}

void rbuffer_writedone(rbuffer* buf, uint32_t n) {
  if (buf == NULL) return;
  const uint32_t run = WriteRun(buf);
  /* Limited to the run that rbuffer_get_wptr reports: with capacity 8, rpos 3 and wpos 6, at most
     2 bytes count, although 5 are free. */
  Produced(buf, n < run ? n : run);
}

void rbuffer_readdone(rbuffer* buf, uint32_t n) {
  if (buf == NULL) return;
  const uint32_t run = ReadRun(buf);
  Consumed(buf, n < run ? n : run);
}

uint32_t rbuffer_write(rbuffer* buf, const void* bytes, uint32_t n) {
  if (buf == NULL || bytes == NULL || n == 0 || buf->storage == NULL) return 0;
  /* A write that does not fit is cut short, so the caller must compare the result with n. */
  if (n > buf->freeSize) n = buf->freeSize;
  const uint8_t* src = bytes;
  const uint32_t first = buf->capacity - buf->wpos;
  /* Splits at the end of the storage: with capacity 8 and wpos 6, 4 bytes go 2 to the end and 2 to
     the start, leaving wpos at 2. */
  if (n > first) {
    memcpy(buf->storage + buf->wpos, src, first);
    memcpy(buf->storage, src + first, n - first);
  } else {
    memcpy(buf->storage + buf->wpos, src, n);
  }
  Produced(buf, n);
  return n;
}

/* Copies n readable bytes starting `skip` bytes after the read position, wrapping. */
static void PeekAt(const rbuffer* buf, uint32_t skip, uint8_t* dst, uint32_t n) {
  const uint32_t start = Advance(buf, buf->rpos, skip);
  const uint32_t first = buf->capacity - start;
  if (n > first) {
    memcpy(dst, buf->storage + start, first);
    memcpy(dst + first, buf->storage, n - first);
  } else {
    memcpy(dst, buf->storage + start, n);
  }
}

uint32_t rbuffer_read(rbuffer* buf, void* dst, uint32_t n) {
  if (buf == NULL || dst == NULL || n == 0 || buf->storage == NULL) return 0;
  if (n > buf->dataSize) n = buf->dataSize;
  if (n == 0) return 0;
  PeekAt(buf, 0, dst, n);
  Consumed(buf, n);
  return n;
}

/* Copies the storage in full and keeps the positions, so wrapped data needs no rearranging. An
   empty buffer gives NULL. */
rbuffer* rbuffer_clone(rbuffer* buf) {
  if (buf == NULL || buf->storage == NULL || buf->dataSize == 0) return NULL;
  rbuffer* copy = rbuffer_new(buf->capacity);
  if (copy == NULL) return NULL;
  if (copy->storage == NULL) return copy; /* an empty buffer without storage */
  memcpy(copy->storage, buf->storage, buf->capacity);
  copy->dataSize = buf->dataSize;
  copy->freeSize = buf->freeSize;
  copy->rpos = buf->rpos;
  copy->wpos = buf->wpos;
  return copy;
}

rbuffer* rbuffer_sub(rbuffer* buf, uint32_t offset, uint32_t count) {
  if (buf == NULL || count == 0 || buf->storage == NULL || offset >= buf->capacity) return NULL;
  /* Offsets count from the read position. With 4 bytes held, offset 2 and count 5 give 2 bytes; an
     offset past the data but below the capacity gives an empty buffer, not NULL. */
  const uint32_t available = offset < buf->dataSize ? buf->dataSize - offset : 0;
  if (count > available) count = available;
  rbuffer* sub = rbuffer_new(count);
  if (sub == NULL || sub->storage == NULL) return sub;
  PeekAt(buf, offset, sub->storage, count);
  Produced(sub, count);
  return sub;
}

/* Copies without consuming src; the caller does that with rbuffer_readdone if wanted. */
uint32_t rbuffer_append(rbuffer* dst, rbuffer* src) {
  if (dst == NULL || src == NULL || dst->storage == NULL || src->storage == NULL) return 0;
  /* Limiting n to the free space of dst means each rbuffer_write below takes its whole run, so the
     loop is sure to end. */
  uint32_t n = src->dataSize < dst->freeSize ? src->dataSize : dst->freeSize;
  uint32_t done = 0;
  /* At most two runs of the source, each written with wrapping. */
  while (done < n) {
    const uint32_t start = Advance(src, src->rpos, done);
    uint32_t run = src->capacity - start;
    if (run > n - done) run = n - done;
    done += rbuffer_write(dst, src->storage + start, run);
  }
  return n;
}
