/* libombrel's engine layer (internal to the library): one coder object laid out at the start of
 * a work buffer that the caller owns, identified by a 64-bit tag, holding the coder's memory
 * between frames. It codes one 320-sample frame into 20 scrambled words, or back.
 *
 * Layout of the work buffer: the tag, the engine record, then the arrays of the coder kind,
 * carved from the rest in order (encoder: history, mlt_coefs; decoder: old_decoder_mlt_coefs,
 * old_samples, decoder_mlt_coefs, the scratch area). The engine owns nothing.
 *
 * Statuses (long): 0 success, 2 bad argument (a null pointer, a frame of the wrong size, a frame
 * kind the engine is not), 5 work buffer too small, 6 the buffer is not an engine.
 *
 * Threads: no shared state; one engine is used by one thread at a time. */
#ifndef OMBREL_LIBOMBREL_OMBREL_ENGINE_H_
#define OMBREL_LIBOMBREL_OMBREL_ENGINE_H_

#include <stddef.h>
#include <stdint.h>

#include "ombrel/libombrel/mlt_coder.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OMBREL_ENGINE_TAG 0x20150415ull

#define OMBREL_OK 0
#define OMBREL_EARG 2
#define OMBREL_ESMALL 5
#define OMBREL_ENOTENGINE 6

#define OMBREL_ENCODER 0
#define OMBREL_DECODER 1

/* Smallest work buffers, and the size the plug-in API always gives. */
#define OMBREL_MIN_ENCODER_BUFFER 2700
#define OMBREL_MIN_DECODER_BUFFER 2500
#define OMBREL_WORK_BUFFER 5000

/* What an engine is created from. */
typedef struct tagOmbrelInitParam {
  void* pBuffer;      /* work memory (owned by the caller of OmbrelCreate) */
  long nBufferSize;   /* its size in bytes */
  long nBitRate;      /* bit/s */
  int16_t nBandWidth; /* Hz */
  int16_t nCoderFlag; /* OMBREL_ENCODER or OMBREL_DECODER */
  void* pReserved;
} TOmbrelInitParam, *POmbrelInitParam;

/* The record behind the plug-in API's opaque handle. */
typedef struct {
  POmbrelInitParam params;
  void* handle; /* the engine handle: the start of the work buffer */
} OmbrelCodingHandle;

/* The engine record, right after the tag. */
typedef struct tagEngine {
  uint8_t* pBufferBase; /* first byte after the tag and this record */
  uint8_t* pBufferEnd;  /* one past the last byte of the work buffer */
  uint8_t* pBuffer;     /* carving position */
  long bit_rate;
  int16_t nCoderFlag;
  int16_t bandwidth;
  int16_t number_of_bits_per_frame;
  int16_t number_of_regions;
  int16_t frame_size;
  int16_t out_size_enc; /* bytes per coded frame */
  int16_t* history;     /* encoder: previous frame's samples (640 words reserved) */
  int16_t* mlt_coefs;   /* encoder: the frame's coefficients (640 words reserved) */
  int16_t old_mag_shift;
  int16_t* old_decoder_mlt_coefs; /* decoder: last good frame's coefficients (320 words) */
  int16_t* old_samples;           /* decoder: overlap-add half (160 words) */
  Rand_Obj randobj;
  int16_t* decoder_mlt_coefs; /* decoder: the frame's coefficients (324 words) */
  void* decoder_type_iv_s;    /* decoder: Mlt_Decoder_Scratch */
} TOmbrelEngine, *POmbrelEngine;

/* Bump allocation from the engine's work buffer: the size is rounded up to a multiple of 4;
 * NULL (the position unchanged) when the block would end past pBufferEnd. */
void* kespAllocFromBuffer(POmbrelEngine engine, long size);

/* Lays an engine out in param->pBuffer and stores its handle (the buffer's start) in *hOmbrelObj.
 */
long OmbrelCreate(void** hOmbrelObj, const TOmbrelInitParam* pOmbrelParam);
/* One frame: nInSize samples (must be the engine's frame size) into *pOutSize scrambled words. */
long OmbrelEncoder(void* hOmbrelObj, const int16_t* pInData, int16_t nInSize, int16_t* pOutData,
                   int16_t* pOutSize);
/* One frame: nInSize words (must be 20), unscrambled in place, into *pOutSize samples whose two
 * low bits are clear. */
long OmbrelDecoder(void* hOmbrelObj, int16_t* pInData, int16_t nInSize, int16_t* pOutData,
                   int16_t* pOutSize);
/* Zeroes the coder state of the engine's kind and sets the noise seeds to 1. */
long OmbrelReset(void* hOmbrelObj);

#ifdef __cplusplus
}
#endif

#endif /* OMBREL_LIBOMBREL_OMBREL_ENGINE_H_ */
