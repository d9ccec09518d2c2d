/* Constant tables of the MLT coder. mlt_tables.c is written at build time by
 * tablegen/mlt_tablegen.cc, which states the formula or model, the Q format and the rounding of
 * every table (nearest, halves away from zero, saturated to 16 bits). Read-only; shared by every
 * coder instance on every thread. */
#ifndef OMBREL_LIBOMBREL_MLT_TABLES_H_
#define OMBREL_LIBOMBREL_MLT_TABLES_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MLT_FRAME_SIZE 320 /* samples and coefficients per frame */
#define MLT_HALF_FRAME 160
#define MLT_NUM_REGIONS 14
#define MLT_REGION_SIZE 20
#define MLT_CODED_COEFS 280 /* coefficients 280..319 are never coded */
#define MLT_NUM_CATEGORIES 8
#define MLT_NUM_CONTROL 16 /* categorization control possibilities (4 bits) */
#define MLT_NUM_BALANCES 15
#define MLT_POWER_OFFSET 24 /* position of power index 0 in the region power tables */
#define MLT_POWER_TABLE_SIZE 64
#define MLT_DIFF_SYMBOLS 24 /* region power differences -12..11 coded as 0..23 */
#define MLT_CORE_SIZE 10
#define MLT_NUM_STAGES 5 /* 320 = 10 * 2^5 */

typedef struct {
  int16_t cosine;
  int16_t minus_sine;
} cos_msin_t;

/* Windows (320 words each, the first half of the 640-tap sine window). */
extern const int16_t mlt_analysis_window[MLT_FRAME_SIZE];  /* Q15 */
extern const int16_t mlt_synthesis_window[MLT_FRAME_SIZE]; /* Q13 */

/* DCT-IV: rotation tables for the stages of 10, 20, 40, 80 and 160 pairs, the 10 x 10 core
 * matrices [output][input], the bias tables and the one-bit dither of the synthesis side. */
extern const cos_msin_t* const mlt_a_cos_msin_table[MLT_NUM_STAGES]; /* Q15 */
extern const cos_msin_t* const mlt_s_cos_msin_table[MLT_NUM_STAGES]; /* Q14 */
extern const int16_t mlt_a_core[MLT_CORE_SIZE][MLT_CORE_SIZE];       /* Q15 */
extern const int16_t mlt_s_core[MLT_CORE_SIZE][MLT_CORE_SIZE];       /* Q15 */
extern const int16_t mlt_a_bias[MLT_FRAME_SIZE];
extern const int16_t mlt_s_bias[MLT_FRAME_SIZE];
extern const int16_t mlt_s_dither[MLT_FRAME_SIZE]; /* 0 or 1 */

/* Region power tables, indexed by power index + 24. */
extern const int16_t mlt_std_table[MLT_POWER_TABLE_SIZE];     /* integer */
extern const int16_t mlt_std_inv_table[MLT_POWER_TABLE_SIZE]; /* Q14 */

/* Per category. */
extern const int16_t mlt_step_size_inverse[MLT_NUM_CATEGORIES];  /* Q13 */
extern const int16_t mlt_dead_zone[MLT_NUM_CATEGORIES];          /* Q13 */
extern const int16_t mlt_dead_zone_low_bits[MLT_NUM_CATEGORIES]; /* two more fraction bits */
extern const int16_t mlt_vector_dimension[MLT_NUM_CATEGORIES];
extern const int16_t mlt_number_of_vectors[MLT_NUM_CATEGORIES];
extern const int16_t mlt_max_bin[MLT_NUM_CATEGORIES];
extern const int16_t mlt_max_bin_plus_one_inverse[MLT_NUM_CATEGORIES]; /* Q15, exact division */
extern const int16_t mlt_expected_bits[MLT_NUM_CATEGORIES];
extern const int16_t mlt_centroids[MLT_NUM_CATEGORIES][16]; /* Q12, in standard deviations */

/* Huffman codes: lengths (at most 16), canonical codes, decoder trees. A tree node holds two
 * entries (bit 0, bit 1): a positive entry is the next node, an entry of 0 or less is minus the
 * decoded value. */
extern const int8_t mlt_diff_power_bits[MLT_NUM_REGIONS][MLT_DIFF_SYMBOLS];
extern const uint16_t mlt_diff_power_codes[MLT_NUM_REGIONS][MLT_DIFF_SYMBOLS];
extern const int16_t mlt_diff_power_tree[MLT_NUM_REGIONS][MLT_DIFF_SYMBOLS - 1][2];

extern const int16_t mlt_vector_entries[MLT_NUM_CATEGORIES - 1]; /* 196 100 49 625 256 243 32 */
extern const int8_t* const mlt_vector_bits[MLT_NUM_CATEGORIES - 1];
extern const uint16_t* const mlt_vector_codes[MLT_NUM_CATEGORIES - 1];
extern const int16_t (*const mlt_vector_tree[MLT_NUM_CATEGORIES - 1])[2];

#ifdef __cplusplus
}
#endif

#endif /* OMBREL_LIBOMBREL_MLT_TABLES_H_ */
