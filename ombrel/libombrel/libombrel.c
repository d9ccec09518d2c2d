/*
 * Puts a handle-based C interface over the frame engine. Init builds a record that ties together
 * the engine, its parameters and its work buffer, and the direction stored in the parameters later
 * decides which coding call accepts the handle. The coding calls cut the input into whole frames,
 * pass each through local arrays to the engine, and append what it returns to the output. The byte
 * count is stored only after the last frame has succeeded.
 */
#include "ombrel/libombrel/libombrel.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "luac_framework/lib/portable/zarvo/zarvo_types.h"
#include "ombrel/libombrel/ombrel_engine.h"

#define PCM_FRAME_BYTES (MLT_FRAME_SIZE * 2)
#define CODED_FRAME_BYTES (MLT_WORDS_PER_FRAME * 2)

static int Init(void** codingHandle, long bit_rate, short bandwidth, int16_t coder) {
  if (codingHandle == NULL) return ZARVO_ERROR_NULL_HANDLE;
  *codingHandle = NULL;
  /* The transform and the frame buffers exist for this one setting only. */
  if (bit_rate != 16000 || bandwidth != 7000) return ZARVO_ERROR_CREATE_HANDLE;

  /* All three requests are made before any is tested. One failure path then serves every case,
     because free accepts NULL for the blocks that were not obtained. */
  OmbrelCodingHandle* h = malloc(sizeof *h);
  POmbrelInitParam params = malloc(sizeof *params);
  void* work = malloc(OMBREL_WORK_BUFFER);
  if (h == NULL || params == NULL || work == NULL) {
    free(work);
    free(params);
    free(h);
    return ZARVO_ERROR_NO_ENOUGH_BUFFER;
  }
  memset(params, 0, sizeof *params);
  params->nBandWidth = bandwidth;
  params->nBitRate = bit_rate;
  params->pBuffer = work;
  params->nBufferSize = OMBREL_WORK_BUFFER;
  /* Kept for the life of the handle: EngineOf compares it on every coding call. */
  params->nCoderFlag = coder;
  h->params = params;
  h->handle = NULL;
  if (OmbrelCreate(&h->handle, params) != OMBREL_OK) {
    free(work);
    free(params);
    free(h);
    return ZARVO_ERROR_CREATE_HANDLE;
  }
  *codingHandle = h;
  return ZARVO_SUCCESS;
}

int LibOmbrelEncodeInit(void** codingHandle, long w32BitRate, short w16Bandwidth) {
  return Init(codingHandle, w32BitRate, w16Bandwidth, OMBREL_ENCODER);
}

int LibOmbrelDecodeInit(void** codingHandle, long w32BitRate, short w16Bandwidth) {
  return Init(codingHandle, w32BitRate, w16Bandwidth, OMBREL_DECODER);
}

int LibOmbrelFini(void* codingHandle) {
  OmbrelCodingHandle* h = codingHandle;
  if (h == NULL || h->handle == NULL || h->params == NULL || h->params->pBuffer == NULL) {
    return ZARVO_ERROR_NOT_INIT;
  }
  /* The order matters: the work buffer's address is read from params, and the address of params
     from h, so the record goes last. */
  free(h->params->pBuffer);
  free(h->params);
  free(h);
  return ZARVO_SUCCESS;
}

/* The engine of a handle of the given kind, or NULL. */
static void* EngineOf(void* codingHandle, int16_t coder) {
  OmbrelCodingHandle* h = codingHandle;
  if (h == NULL || h->handle == NULL || h->params == NULL || h->params->nCoderFlag != coder) {
    return NULL;
  }
  return h->handle;
}

int LibOmbrelEncoder(void* codingHandle, const void* pInData, unsigned int pInSize, void* pOutData,
                     unsigned int* pOutSize) {
  void* engine = EngineOf(codingHandle, OMBREL_ENCODER);
  if (engine == NULL) return ZARVO_ERROR_INVALID_HANDLE;
  /* Null data pointers are accepted with an empty input, which then succeeds with a count of 0.
     The count pointer is required in any case. */
  if (pOutSize == NULL || (pInSize != 0 && (pInData == NULL || pOutData == NULL))) {
    return ZARVO_ERROR_INVALID_PARAM;
  }
  /* 32-bit counts: 40 bytes out per 640 in always fit. */
  const uint32_t frames = pInSize / PCM_FRAME_BYTES;
  const uint8_t* in = pInData;
  uint8_t* out = pOutData;
  uint32_t written = 0;
  int16_t n = MLT_WORDS_PER_FRAME;
  for (uint32_t i = 0; i < frames; ++i) {
    int16_t pcm[MLT_FRAME_SIZE];
    int16_t words[MLT_WORDS_PER_FRAME] = {0};
    /* Copying by bytes lets the caller's buffer have any alignment. */
    memcpy(pcm, in + (size_t)PCM_FRAME_BYTES * i, sizeof pcm);
    /* A failing frame ends the call with *pOutSize untouched, although earlier frames are already
       in the output. */
    if (OmbrelEncoder(engine, pcm, MLT_FRAME_SIZE, words, &n) != OMBREL_OK || n <= 0) {
      return ZARVO_ERROR_INVALID_DATA;
    }
    /* n is positive here, so the cast to unsigned keeps its value. */
    memcpy(out + written, words, 2u * (unsigned)n);
    written += 2u * (unsigned)n;
  }
  *pOutSize = written;
  return ZARVO_SUCCESS;
}

int LibOmbrelDecoder(void* codingHandle, const void* pInData, unsigned int pInSize, void* pOutData,
                     unsigned int* pOutSize) {
  void* engine = EngineOf(codingHandle, OMBREL_DECODER);
  if (engine == NULL) return ZARVO_ERROR_INVALID_HANDLE;
  if (pOutSize == NULL || (pInSize != 0 && (pInData == NULL || pOutData == NULL))) {
    return ZARVO_ERROR_INVALID_PARAM;
  }
  /* The input count alone does not bound the output, which grows sixteenfold. 6710886 frames give
     4294967040 bytes and still fit 32 bits; one frame more does not. */
  const uint32_t frames = pInSize / CODED_FRAME_BYTES;
  /* The output count is 32-bit: refuse, before writing anything, what would not fit it. */
  if ((uint64_t)frames * PCM_FRAME_BYTES > UINT32_MAX) return ZARVO_ERROR_INVALID_PARAM;
  const uint8_t* in = pInData;
  uint8_t* out = pOutData;
  uint32_t written = 0;
  int16_t n = MLT_FRAME_SIZE;
  for (uint32_t i = 0; i < frames; ++i) {
    /* The engine unscrambles in place: it gets a copy, never the caller's bytes. */
    int16_t words[MLT_WORDS_PER_FRAME];
    int16_t pcm[MLT_FRAME_SIZE] = {0};
    memcpy(words, in + (size_t)CODED_FRAME_BYTES * i, sizeof words);
    if (OmbrelDecoder(engine, words, MLT_WORDS_PER_FRAME, pcm, &n) != OMBREL_OK || n <= 0) {
      return ZARVO_ERROR_INVALID_DATA;
    }
    memcpy(out + written, pcm, 2u * (unsigned)n);
    written += 2u * (unsigned)n;
  }
  *pOutSize = written;
  return ZARVO_SUCCESS;
}
