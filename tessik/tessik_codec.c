#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <sbc/sbc.h>

#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_types.h"
#include "ombrel/libombrel/scramble/scramble.h"
#include "tessik/tessik.h"

enum {
  kBlockBytes = 256, /* PCM bytes per coded frame: 128 samples */
  kFrameBytes = 64,  /* coded bytes per frame */
  kFrameWords = kFrameBytes / 2,
};

/* One heap block per stream: libsbc's record, then the PCM carried over between encode calls. */
typedef struct {
  sbc_t sbc;
  uint8_t carry[kBlockBytes];
  uint32_t carry_len; /* 0 to 255 */
} TessikCodingHandle;

/* The frame's bytes are in the caller's buffer, which need not be aligned for 16-bit words. */
static void ScrambleFrame(uint8_t* frame) {
  uint16_t words[kFrameWords];
  memcpy(words, frame, sizeof words);
  kespScrambleWords(words, kFrameWords);
  memcpy(frame, words, sizeof words);
}

static void UnscrambleFrame(uint8_t* frame) {
  uint16_t words[kFrameWords];
  memcpy(words, frame, sizeof words);
  kespUnscrambleWords(words, kFrameWords);
  memcpy(frame, words, sizeof words);
}

/* libsbc packs one block into a frame, which is then scrambled in place. */
static int tessik_encode(sbc_t* sbc, const uint8_t* block, uint8_t* frame) {
  ssize_t written = 0;
  if (sbc_encode(sbc, block, kBlockBytes, frame, kFrameBytes, &written) < 0 ||
      written != kFrameBytes) {
    return TESSIK_ERROR_CODEC;
  }
  ScrambleFrame(frame);
  return ZARVO_SUCCESS;
}

/* The frame is unscrambled in place, then libsbc decodes it. A frame whose header names other
 * settings decodes into another number of bytes, which this codec does not produce: refused. */
static int tessik_decode(sbc_t* sbc, uint8_t* frame, uint8_t* pcm) {
  size_t written = 0;
  UnscrambleFrame(frame);
  if (sbc_decode(sbc, frame, kFrameBytes, pcm, kBlockBytes, &written) < 0 ||
      written != kBlockBytes) {
    return TESSIK_ERROR_CODEC;
  }
  return ZARVO_SUCCESS;
}

static int CodingInit(void** handle) {
  if (handle == NULL) return ZARVO_ERROR_NULL_HANDLE;
  *handle = NULL;
  TessikCodingHandle* h = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, sizeof *h);
  if (h == NULL) return ZARVO_ERROR_NO_ENOUGH_BUFFER;
  memset(h, 0, sizeof *h);
  if (sbc_init(&h->sbc, 0) != 0) {
    ZarvoMemory_DebugFree(__FILE__, __LINE__, h);
    return ZARVO_ERROR_CREATE_HANDLE;
  }
  h->sbc.frequency = SBC_FREQ_16000;
  h->sbc.blocks = SBC_BLK_16;
  h->sbc.subbands = SBC_SB_8;
  h->sbc.mode = SBC_MODE_MONO;
  h->sbc.allocation = SBC_AM_LOUDNESS;
  h->sbc.bitpool = 28;
  h->sbc.endian = SBC_LE;
  h->carry_len = 0;
  *handle = h;
  return ZARVO_SUCCESS;
}

int TessikEncodeInit(void** handle, int unused) {
  (void)unused;
  return CodingInit(handle);
}

int TessikDecodeInit(void** handle, short unused) {
  (void)unused;
  return CodingInit(handle);
}

int TessikEncode(void* handle, const void* pcm, unsigned int count, void* out, int* out_count) {
  TessikCodingHandle* h = handle;
  if (h == NULL || count == 0) return ZARVO_ERROR_INVALID_HANDLE;
  if (pcm == NULL || out == NULL || out_count == NULL) return ZARVO_ERROR_INVALID_PARAM;
  const uint64_t total64 = (uint64_t)h->carry_len + count;
  if (total64 > UINT32_MAX) return ZARVO_ERROR_INVALID_PARAM;
  const uint32_t total = (uint32_t)total64;

  const uint8_t* src = pcm;
  uint8_t* joined = NULL;
  if (h->carry_len > 0) {
    joined = ZarvoMemory_DebugAlloc(__FILE__, __LINE__, total);
    if (joined == NULL) return ZARVO_ERROR_OUT_OF_MEMORY;
    memcpy(joined, h->carry, h->carry_len);
    memcpy(joined + h->carry_len, pcm, count);
    h->carry_len = 0;
    src = joined;
  }

  const uint32_t blocks = total / kBlockBytes;
  uint8_t* dst = out;
  for (uint32_t i = 0; i < blocks; ++i) {
    if (tessik_encode(&h->sbc, src + (size_t)i * kBlockBytes, dst + (size_t)i * kFrameBytes) !=
        ZARVO_SUCCESS) {
      ZarvoMemory_DebugFree(__FILE__, __LINE__, joined);
      return TESSIK_ERROR_CODEC;
    }
  }
  *out_count = (int)(blocks * kFrameBytes);

  const uint32_t rest = total - blocks * kBlockBytes;
  memcpy(h->carry, src + (size_t)blocks * kBlockBytes, rest);
  h->carry_len = rest;
  ZarvoMemory_DebugFree(__FILE__, __LINE__, joined);
  return ZARVO_SUCCESS;
}

int TessikDecode(void* handle, void* coded, unsigned int count, void* out, int* out_count) {
  TessikCodingHandle* h = handle;
  if (h == NULL || count == 0) return ZARVO_ERROR_INVALID_HANDLE;
  if (coded == NULL || out == NULL || out_count == NULL) return ZARVO_ERROR_INVALID_PARAM;
  const uint32_t frames = count / kFrameBytes;
  if (frames > (uint32_t)(INT_MAX / kBlockBytes)) return ZARVO_ERROR_INVALID_PARAM;

  uint8_t* in = coded;
  uint8_t* pcm = out;
  for (uint32_t i = 0; i < frames; ++i) {
    if (tessik_decode(&h->sbc, in + (size_t)i * kFrameBytes, pcm + (size_t)i * kBlockBytes) !=
        ZARVO_SUCCESS) {
      /* Leave the input as it came, so that the caller may hand it over again. */
      for (uint32_t j = 0; j <= i; ++j) ScrambleFrame(in + (size_t)j * kFrameBytes);
      return TESSIK_ERROR_CODEC;
    }
  }
  *out_count = (int)(frames * kBlockBytes);
  return ZARVO_SUCCESS;
}

int TessikFini(void* handle) {
  TessikCodingHandle* h = handle;
  if (h == NULL) return ZARVO_ERROR_NOT_INIT;
  sbc_finish(&h->sbc);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, h);
  return ZARVO_SUCCESS;
}

int TessikGetFrameLen(void) { return kFrameBytes; }

int TessikDetectFrameLen(void) { return kFrameBytes; }
