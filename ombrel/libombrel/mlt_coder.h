/* The 7 kHz MLT transform coder: 320 samples of 16 kHz audio <-> one 320-bit frame.
 *
 * Encoder: samples_to_rmlt_coefs (windowed forward transform, magnitude shift) then
 * encode_frame (region powers, categorization, vector quantization, packing into 20 words, most
 * significant bit first). Decoder: decode_frame (envelope, categorization, vector decoding with
 * noise fill, frame checks and concealment) then rmlt_coefs_to_samples (inverse transform and
 * overlap-add). The per-frame wrappers mlt_encode / mlt_decode drive both halves on a state
 * record; the engine layer may instead lay the same arrays out in its own work buffer.
 *
 * Threads: every routine works only on its arguments and reads only constant tables, so distinct
 * states may be used on different threads at once; one state is used by one thread at a time.
 * Nothing allocates; nothing writes the basic operators' flags. */
#ifndef OMBREL_LIBOMBREL_MLT_CODER_H_
#define OMBREL_LIBOMBREL_MLT_CODER_H_

#include <stdint.h>

#include "ombrel/libombrel/mlt_tables.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MLT_BITS_PER_FRAME 320
#define MLT_WORDS_PER_FRAME 20
#define MLT_DECODER_COEFS 324 /* room reserved for the decoder's coefficients */

/* Frame-error flag bits of the decoder. */
#define MLT_ERROR_TRAILING_BITS 1 /* the bits after the coded data are not all ones */
#define MLT_ERROR_OUT_OF_BITS 2   /* the bits ran out before the last balance */
#define MLT_ERROR_BAD_POWER 4     /* a region power index is implausible */

/* Bit reader over the 16-bit words of a frame. */
typedef struct {
  int16_t code_bit_count; /* bits still unread in current_word */
  int16_t current_word;
  const int16_t* code_word_ptr; /* next word to load */
  int16_t number_of_bits_left;  /* bits of the frame not yet consumed; may become negative */
  int16_t next_bit;
} Bit_Obj;

/* Noise generator of the decoder. */
typedef struct {
  int16_t seed0, seed1, seed2, seed3;
} Rand_Obj;

/* Scratch area of the decoder: the frame decoder's working record and the synthesis
 * transform's working record are never live at the same time. */
typedef union {
  struct {
    int16_t absolute_region_power_index[MLT_NUM_REGIONS];
    int16_t decoder_power_categories[MLT_NUM_REGIONS];
    int16_t decoder_category_balances[MLT_NUM_BALANCES];
    int16_t decoder_region_standard_deviation[MLT_NUM_REGIONS];
    int16_t categorization_control;
    int16_t num_categorization_control_possibilities;
  } frame;
  struct {
    int16_t buffer[MLT_FRAME_SIZE];
  } synthesis;
} Mlt_Decoder_Scratch;

/* ---- Shared ---------------------------------------------------------------------------------- */

/* Computes the power categories and the 15 category balances from the region power indices
 * (any values; those outside the tables are handled like the nearest table entry would be). */
void categorize(int16_t number_of_available_bits, int16_t number_of_regions,
                int16_t num_categorization_control_possibilities, const int16_t* rms_index,
                int16_t* power_categories, int16_t* category_balances);
int16_t calc_offset(const int16_t* rms_index, int16_t number_of_regions, int16_t available_bits);
void compute_raw_pow_categories(int16_t* power_categories, const int16_t* rms_index,
                                int16_t number_of_regions, int16_t offset);
void comp_powercat_and_catbalance(int16_t* power_categories, int16_t* category_balances,
                                  const int16_t* rms_index, int16_t number_of_available_bits,
                                  int16_t number_of_regions,
                                  int16_t num_categorization_control_possibilities, int16_t offset);

/* ---- Encoder --------------------------------------------------------------------------------- */

/* Forward transform of 320 new samples with the 320 previous ones (history, updated); returns
 * the magnitude shift (-1..9) by which the coefficients are scaled. */
int16_t samples_to_rmlt_coefs(const int16_t* new_samples, int16_t* history, int16_t* coefs,
                              int16_t dct_length);
/* The analysis DCT-IV of 320 values in place. */
void dct_type_iv_a(int16_t* input, int16_t* output, int16_t dct_length);
/* Codes one region's 20 coefficients in a category (0..6) at a region power table position;
 * writes the code words, most significant bit first, into `words` (6 words) and returns the
 * bit count. */
int vector_huffman(int category, int power_index, const int16_t* coefs, uint32_t* words);
/* Packs one frame of number_of_bits_per_frame bits into out_words. The coefficients of regions
 * above table position 40 are scaled down in place. */
void encode_frame(int16_t number_of_bits_per_frame, int16_t number_of_regions, int16_t* mlt_coefs,
                  int16_t mag_shift, int16_t* out_words);

/* ---- Decoder --------------------------------------------------------------------------------- */

int16_t get_next_bit(Bit_Obj* bitobj);
int16_t get_rand(Rand_Obj* randobj);
void decode_frame(Bit_Obj* bitobj, Rand_Obj* randobj, int16_t number_of_regions,
                  int16_t* decoder_mlt_coefs, Mlt_Decoder_Scratch* scratch, int16_t* p_mag_shift,
                  int16_t* p_old_mag_shift, int16_t* old_decoder_mlt_coefs,
                  int16_t* frame_error_flag);
/* The synthesis DCT-IV of 320 values; input and output may not overlap. */
void dct_type_iv_s(const int16_t* input, int16_t* output, int16_t dct_length);
/* Inverse transform of the coefficients and overlap-add with old_samples (updated). */
void rmlt_coefs_to_samples(const int16_t* coefs, Mlt_Decoder_Scratch* scratch, int16_t* old_samples,
                           int16_t* out_samples, int16_t dct_length, int16_t mag_shift);

/* ---- Per-frame drivers ----------------------------------------------------------------------- */

typedef struct {
  int16_t history[MLT_FRAME_SIZE];
  int16_t mlt_coefs[MLT_FRAME_SIZE];
} Mlt_Encoder_State;

typedef struct {
  int16_t old_mag_shift;
  int16_t old_decoder_mlt_coefs[MLT_FRAME_SIZE];
  int16_t old_samples[MLT_HALF_FRAME];
  Rand_Obj randobj;
  int16_t decoder_mlt_coefs[MLT_DECODER_COEFS];
  Mlt_Decoder_Scratch scratch;
} Mlt_Decoder_State;

void mlt_encoder_init(Mlt_Encoder_State* st);
/* 320 samples in, 20 words (320 bits) out. */
void mlt_encode(Mlt_Encoder_State* st, const int16_t* pcm, int16_t* words);

void mlt_decoder_init(Mlt_Decoder_State* st);
/* 20 words in, 320 samples out; returns the frame-error flag the frame's checks set (0 for a
 * good frame; a flagged frame is concealed). */
int16_t mlt_decode(Mlt_Decoder_State* st, const int16_t* words, int16_t* pcm);

#ifdef __cplusplus
}
#endif

#endif /* OMBREL_LIBOMBREL_MLT_CODER_H_ */
