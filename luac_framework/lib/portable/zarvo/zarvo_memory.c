/*
 * Wraps the system heap in plain and tagged allocation calls that return interchangeable blocks.
 * The tagged calls and ZarvoMemory_Dup pass their size through PaddedSize first; the plain ones
 * pass it on unchanged.
 */
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"

#include <stdlib.h>
#include <string.h>

/* Rounded up to a multiple of 4 plus 8, computed in 64 bits; unchanged when that passes 32 bits. */
static uint32_t PaddedSize(uint32_t size) {
  /* Size 5 rounds to 8 and gives 16. In 32 bits the sum for sizes near the limit would wrap to a
     tiny block. */
  const uint64_t padded = (((uint64_t)size + 3u) & ~(uint64_t)3u) + 8u;
  return padded > UINT32_MAX ? size : (uint32_t)padded;
}

int ZarvoMemory_Init(void) { return 0; }
void ZarvoMemory_Uninit(void) {}
void ZarvoMemory_StartHeapCheck(void) {}
void ZarvoMemory_EndHeapCheck(void) {}

void* ZarvoMemory_Alloc(uint32_t size) { return malloc(size); }

void ZarvoMemory_Free(void* ptr) {
  if (ptr != NULL) free(ptr);
}

void* ZarvoMemory_Realloc(void* ptr, uint32_t size) { return realloc(ptr, size); }

void* ZarvoMemory_DebugAlloc(const char* file, int line, uint32_t size) {
  (void)file;
  (void)line;
  return malloc(PaddedSize(size));
}

int ZarvoMemory_DebugFree(const char* file, int line, void* ptr) {
  (void)file;
  (void)line;
  if (ptr != NULL) free(ptr);
  return 0;
}

void* ZarvoMemory_DebugRealloc(const char* file, int line, void* ptr, uint32_t size) {
  if (ptr == NULL) return ZarvoMemory_DebugAlloc(file, line, size);
  return realloc(ptr, PaddedSize(size));
}

void* ZarvoMemory_Dup(const void* src, uint32_t len) {
  if (src == NULL && len != 0) return NULL;
  /* A length of 0 still asks for 8 bytes, so NULL then means that the allocation failed. */
  void* copy = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, len);
  if (copy != NULL && len != 0) memcpy(copy, src, len);
  return copy;
}

void ZarvoMemory_Dump(const void* ptr, uint32_t len) {
  (void)ptr;
  (void)len;
}
