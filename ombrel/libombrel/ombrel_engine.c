/*
 * Builds a coder inside a work buffer the caller supplies and runs single frames through it.
 * Creation writes the tag and record, then carves zeroed arrays behind them; encoding turns
 * samples into coefficients, packs them and scrambles the words, and decoding runs the opposite
 * way. The other entry points go through CheckedEngine before they read the record. Filter
 * history, overlap and noise seeds carry over between calls, so the frames of one stream must pass
 * in order through one engine, with a reset before an unrelated stream.
 */
#include "ombrel/libombrel/ombrel_engine.h"

#include <string.h>

#include "ombrel/libombrel/scramble/scramble.h"

/* The records as the plug-in lays them out on a 64-bit target. */
_Static_assert(sizeof(long) == 8 && sizeof(void*) == 8, "64-bit target");
/* These offsets pin the padding too: nCoderFlag ends at byte 28 while pReserved starts at 32.
   Reordering or resizing a field stops the build here. */
_Static_assert(offsetof(TOmbrelInitParam, pBuffer) == 0, "layout");
_Static_assert(offsetof(TOmbrelInitParam, nBufferSize) == 8, "layout");
_Static_assert(offsetof(TOmbrelInitParam, nBitRate) == 16, "layout");
_Static_assert(offsetof(TOmbrelInitParam, nBandWidth) == 24, "layout");
_Static_assert(offsetof(TOmbrelInitParam, nCoderFlag) == 26, "layout");
_Static_assert(offsetof(TOmbrelInitParam, pReserved) == 32, "layout");
_Static_assert(sizeof(TOmbrelInitParam) == 40, "layout");
_Static_assert(offsetof(OmbrelCodingHandle, params) == 0, "layout");
_Static_assert(offsetof(OmbrelCodingHandle, handle) == 8, "layout");
_Static_assert(offsetof(TOmbrelEngine, pBufferBase) == 0, "layout");
_Static_assert(offsetof(TOmbrelEngine, pBufferEnd) == 8, "layout");
_Static_assert(offsetof(TOmbrelEngine, pBuffer) == 16, "layout");
_Static_assert(offsetof(TOmbrelEngine, bit_rate) == 24, "layout");
_Static_assert(offsetof(TOmbrelEngine, nCoderFlag) == 32, "layout");
_Static_assert(offsetof(TOmbrelEngine, bandwidth) == 34, "layout");
_Static_assert(offsetof(TOmbrelEngine, number_of_bits_per_frame) == 36, "layout");
_Static_assert(offsetof(TOmbrelEngine, number_of_regions) == 38, "layout");
_Static_assert(offsetof(TOmbrelEngine, frame_size) == 40, "layout");
_Static_assert(offsetof(TOmbrelEngine, out_size_enc) == 42, "layout");
_Static_assert(offsetof(TOmbrelEngine, history) == 48, "layout");
_Static_assert(offsetof(TOmbrelEngine, mlt_coefs) == 56, "layout");
_Static_assert(offsetof(TOmbrelEngine, old_mag_shift) == 64, "layout");
_Static_assert(offsetof(TOmbrelEngine, old_decoder_mlt_coefs) == 72, "layout");
_Static_assert(offsetof(TOmbrelEngine, old_samples) == 80, "layout");
_Static_assert(offsetof(TOmbrelEngine, randobj) == 88, "layout");
_Static_assert(offsetof(TOmbrelEngine, decoder_mlt_coefs) == 96, "layout");
_Static_assert(offsetof(TOmbrelEngine, decoder_type_iv_s) == 104, "layout");
_Static_assert(sizeof(TOmbrelEngine) == 112, "layout");

/* The tag, then the record. */
#define ENGINE_HEADER (sizeof(uint64_t) + sizeof(TOmbrelEngine))

#define ENCODER_ARRAY_WORDS (2 * MLT_FRAME_SIZE)

/* The sum is 120 + 2 * 1280 = 2680 bytes. Both arrays are multiples of 4 bytes, so carving adds no
   rounding. */
_Static_assert(ENGINE_HEADER + 2 * ENCODER_ARRAY_WORDS * sizeof(int16_t) <=
                   OMBREL_MIN_ENCODER_BUFFER,
               "encoder fits its smallest buffer");
/* Only the scratch area needs rounding in this sum, since the three arrays before it are already
   multiples of 4 bytes. This must list the same blocks that OmbrelCreate carves for a decoder. */
_Static_assert(ENGINE_HEADER +
                       (MLT_FRAME_SIZE + MLT_HALF_FRAME + MLT_DECODER_COEFS) * sizeof(int16_t) +
                       ((sizeof(Mlt_Decoder_Scratch) + 3) & ~(size_t)3) <=
                   OMBREL_MIN_DECODER_BUFFER,
               "decoder fits its smallest buffer");

/* The tag takes 8 bytes, so a buffer aligned for pointers leaves the record aligned as well. */
static POmbrelEngine EngineOf(void* handle) {
  return (POmbrelEngine)((uint8_t*)handle + sizeof(uint64_t));
}

/* The engine behind a handle, or NULL when the buffer does not carry the tag. */
static POmbrelEngine CheckedEngine(void* handle) {
  uint64_t tag;
  /* Copying the tag out avoids reading the caller's bytes through a uint64_t pointer. The handle
     must have at least 8 readable bytes. */
  memcpy(&tag, handle, sizeof tag);
  return tag == OMBREL_ENGINE_TAG ? EngineOf(handle) : NULL;
}

void* kespAllocFromBuffer(POmbrelEngine engine, long size) {
  if (engine == NULL || size < 0) return NULL;
  /* Rounding is done in size_t, where adding 3 to any non-negative long cannot overflow. A size of
     13 becomes 16. */
  const size_t rounded = ((size_t)size + 3u) & ~(size_t)3u;
  const size_t left = (size_t)(engine->pBufferEnd - engine->pBuffer);
  /* The rounded size is compared, so a 13-byte request fails when 13 to 15 bytes are left. A size
     of 0 succeeds and returns the current position without moving it. */
  if (rounded > left) return NULL;
  void* block = engine->pBuffer;
  engine->pBuffer += rounded;
  return block;
}

/* The caller's memory may hold anything, while the coder state has to start from silence. NULL is
   passed on so that creation can report it. */
static void* CarveZeroed(POmbrelEngine e, size_t bytes) {
  void* p = kespAllocFromBuffer(e, (long)bytes);
  if (p != NULL) memset(p, 0, bytes);
  return p;
}

/* Creation and reset share these seeds, so a reset decoder repeats the noise sequence of a new
   one. */
static void SeedNoise(POmbrelEngine e) {
  e->randobj.seed0 = e->randobj.seed1 = e->randobj.seed2 = e->randobj.seed3 = 1;
}

long OmbrelCreate(void** hOmbrelObj, const TOmbrelInitParam* p) {
  if (hOmbrelObj == NULL || p == NULL || p->pBuffer == NULL) return OMBREL_EARG;
  /* The record holds pointers: the buffer must be aligned for them. */
  if (((uintptr_t)p->pBuffer & (sizeof(void*) - 1)) != 0) return OMBREL_EARG;
  /* From here on, anything that is not the encoder is treated as a decoder, so other values must
     be turned away first. */
  if (p->nCoderFlag != OMBREL_ENCODER && p->nCoderFlag != OMBREL_DECODER) return OMBREL_EARG;
  /* The size is checked before anything is written, so a short buffer is never overrun. */
  const long need =
      p->nCoderFlag == OMBREL_ENCODER ? OMBREL_MIN_ENCODER_BUFFER : OMBREL_MIN_DECODER_BUFFER;
  if (p->nBufferSize < need) return OMBREL_ESMALL;

  uint8_t* start = (uint8_t*)p->pBuffer;
  const uint64_t tag = OMBREL_ENGINE_TAG;
  memcpy(start, &tag, sizeof tag);
  POmbrelEngine e = EngineOf(start);
  /* Clearing the record leaves the array pointers of the other kind NULL, and leaves frame_size 0
     for a bandwidth that neither branch below knows. CodesFrames then refuses that engine. */
  memset(e, 0, sizeof *e);
  e->pBufferBase = start + ENGINE_HEADER;
  e->pBuffer = e->pBufferBase;
  e->pBufferEnd = start + p->nBufferSize;
  e->bit_rate = p->nBitRate;
  e->nCoderFlag = p->nCoderFlag;
  e->bandwidth = p->nBandWidth;
  /* There are 50 frames a second: 16000 bit/s gives 320 bits, which is 40 bytes or 20 words. */
  e->number_of_bits_per_frame = (int16_t)(p->nBitRate / 50);
  e->out_size_enc = (int16_t)(e->number_of_bits_per_frame / 8);
  if (p->nBandWidth == 7000) {
    e->number_of_regions = MLT_NUM_REGIONS;
    e->frame_size = MLT_FRAME_SIZE;
  } else if (p->nBandWidth == 14000) {
    /* Recorded, but never coded: the transform exists for 320-sample frames only. */
    e->number_of_regions = MLT_NUM_REGIONS;
    e->frame_size = 2 * MLT_FRAME_SIZE;
  }

  if (e->nCoderFlag == OMBREL_ENCODER) {
    /* The order of these calls fixes where each array lies in the buffer. */
    e->history = CarveZeroed(e, ENCODER_ARRAY_WORDS * sizeof(int16_t));
    e->mlt_coefs = CarveZeroed(e, ENCODER_ARRAY_WORDS * sizeof(int16_t));
    /* The size check and the assertions above already guarantee room; this catches a block added
       without raising the minimum. The caller's handle is still unset at this point. */
    if (e->history == NULL || e->mlt_coefs == NULL) return OMBREL_ESMALL;
  } else {
    e->old_decoder_mlt_coefs = CarveZeroed(e, MLT_FRAME_SIZE * sizeof(int16_t));
    e->old_samples = CarveZeroed(e, MLT_HALF_FRAME * sizeof(int16_t));
    e->decoder_mlt_coefs = CarveZeroed(e, MLT_DECODER_COEFS * sizeof(int16_t));
    e->decoder_type_iv_s = CarveZeroed(e, sizeof(Mlt_Decoder_Scratch));
    if (e->old_decoder_mlt_coefs == NULL || e->old_samples == NULL ||
        e->decoder_mlt_coefs == NULL || e->decoder_type_iv_s == NULL) {
      return OMBREL_ESMALL;
    }
    e->old_mag_shift = 0;
  }
  SeedNoise(e);
  *hOmbrelObj = start;
  return OMBREL_OK;
}

/* The one setting the transform and the frame packing serve. */
static int CodesFrames(const TOmbrelEngine* e) {
  /* At 24000 bit/s a frame would have 480 bits, so the engine exists but both coding calls return
     OMBREL_EARG. */
  return e->frame_size == MLT_FRAME_SIZE && e->number_of_bits_per_frame == MLT_BITS_PER_FRAME &&
         e->out_size_enc == 2 * MLT_WORDS_PER_FRAME;
}

long OmbrelEncoder(void* hOmbrelObj, const int16_t* pInData, int16_t nInSize, int16_t* pOutData,
                   int16_t* pOutSize) {
  if (hOmbrelObj == NULL || pInData == NULL || pOutData == NULL) return OMBREL_EARG;
  POmbrelEngine e = CheckedEngine(hOmbrelObj);
  if (e == NULL) return OMBREL_ENOTENGINE;
  /* The record's fields are compared only after the tag matched. A refused call leaves the history
     and the output untouched. */
  if (pOutSize == NULL || nInSize != e->frame_size || e->nCoderFlag != OMBREL_ENCODER ||
      !CodesFrames(e)) {
    return OMBREL_EARG;
  }
  /* The returned shift is the scaling of these coefficients, so encode_frame must receive the pair
     from the same call. */
  const int16_t shift = samples_to_rmlt_coefs(pInData, e->history, e->mlt_coefs, MLT_FRAME_SIZE);
  encode_frame(e->number_of_bits_per_frame, e->number_of_regions, e->mlt_coefs, shift, pOutData);
  const int16_t words = (int16_t)(e->out_size_enc / 2);
  /* Scrambling works in place on the finished frame, so it has to follow the packing. */
  kespScrambleWords((uint16_t*)pOutData, words);
  *pOutSize = words;
  return OMBREL_OK;
}

long OmbrelDecoder(void* hOmbrelObj, int16_t* pInData, int16_t nInSize, int16_t* pOutData,
                   int16_t* pOutSize) {
  if (hOmbrelObj == NULL) return OMBREL_EARG;
  POmbrelEngine e = CheckedEngine(hOmbrelObj);
  if (e == NULL) return OMBREL_ENOTENGINE;
  if (pInData == NULL || pOutData == NULL || pOutSize == NULL || nInSize != e->out_size_enc / 2 ||
      e->nCoderFlag != OMBREL_DECODER || !CodesFrames(e)) {
    return OMBREL_EARG;
  }
  /* This overwrites the caller's words with the plain frame. Passing the same buffer again would
     unscramble it twice, so a caller that needs the words must keep a copy. */
  kespUnscrambleWords((uint16_t*)pInData, nInSize);
  Bit_Obj bits;
  /* The reader starts with the first word loaded, no bit consumed and the whole frame, 320 bits,
     still to come. */
  bits.code_word_ptr = pInData;
  bits.current_word = pInData[0];
  bits.code_bit_count = 0;
  bits.number_of_bits_left = e->number_of_bits_per_frame;
  bits.next_bit = 0;
  int16_t frame_error = 0;
  int16_t mag_shift = 0;
  Mlt_Decoder_Scratch* scratch = (Mlt_Decoder_Scratch*)e->decoder_type_iv_s;
  decode_frame(&bits, &e->randobj, e->number_of_regions, e->decoder_mlt_coefs, scratch, &mag_shift,
               &e->old_mag_shift, e->old_decoder_mlt_coefs, &frame_error);
  /* It needs the coefficients and mag_shift that decode_frame has just produced, and old_samples
     from the previous frame for the overlap. */
  rmlt_coefs_to_samples(e->decoder_mlt_coefs, scratch, e->old_samples, pOutData, MLT_FRAME_SIZE,
                        mag_shift);
  /* Clearing bits rounds towards minus infinity: 7 becomes 4 and -1 becomes -4. */
  for (int i = 0; i < e->frame_size; ++i) pOutData[i] = (int16_t)(pOutData[i] & 0xFFFC);
  *pOutSize = e->frame_size;
  return OMBREL_OK;
}

/* Only the signal state is cleared. The tag, the settings and the carved pointers stay, so the
   handle remains usable without a new OmbrelCreate. */
long OmbrelReset(void* hOmbrelObj) {
  if (hOmbrelObj == NULL) return OMBREL_EARG;
  POmbrelEngine e = CheckedEngine(hOmbrelObj);
  if (e == NULL) return OMBREL_ENOTENGINE;
  if (e->nCoderFlag == OMBREL_ENCODER) {
    if (e->history != NULL) memset(e->history, 0, ENCODER_ARRAY_WORDS * sizeof(int16_t));
    if (e->mlt_coefs != NULL) memset(e->mlt_coefs, 0, ENCODER_ARRAY_WORDS * sizeof(int16_t));
  } else {
    /* The arrays hold one 320-sample frame, the only frame size that is coded. */
    if (e->old_decoder_mlt_coefs != NULL) {
      memset(e->old_decoder_mlt_coefs, 0, MLT_FRAME_SIZE * sizeof(int16_t));
    }
    if (e->old_samples != NULL) memset(e->old_samples, 0, MLT_HALF_FRAME * sizeof(int16_t));
    if (e->decoder_mlt_coefs != NULL) {
      memset(e->decoder_mlt_coefs, 0, MLT_DECODER_COEFS * sizeof(int16_t));
    }
    if (e->decoder_type_iv_s != NULL) memset(e->decoder_type_iv_s, 0, sizeof(Mlt_Decoder_Scratch));
    e->old_mag_shift = 0;
  }
  SeedNoise(e);
  return OMBREL_OK;
}
