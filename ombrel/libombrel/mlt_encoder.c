/* MLT encoder: forward transform, region powers, categorization search, vector quantization and
 * packing. All arithmetic is on plain integers; 16-bit stores truncate, and every sum that could
 * leave 32 bits is formed in 64 bits. */
#include <string.h>

#include "ombrel/libombrel/basic_op.h"
#include "ombrel/libombrel/mlt_coder.h"

#define REGION_WORDS 6 /* 32-bit words that hold the longest region code (180 bits) */

/* ---- Transform ---------------------------------------------------------------------------------
 */

/* One rotation stage: block of n = 2m values from the two half-size transforms A and B. */
static void rotate_a(const int16_t* src, int16_t* dst, int m, const cos_msin_t* t) {
  const int n = 2 * m;
  for (int o = 0; o < MLT_FRAME_SIZE; o += n) {
    const int16_t* a = src + o;
    const int16_t* b = src + o + m;
    int16_t* x = dst + o;
    /* src and dst must be separate arrays: x is filled from both ends while a and b are still
       being read. */
    for (int k = 0; k < m; k += 2) {
      int32_t c = t[k].cosine, s = t[k].minus_sine;
      x[k] = (int16_t)((c * a[k] - s * b[k] + 0x4000) >> 15);
      x[n - 1 - k] = (int16_t)((s * a[k] + c * b[k] + 0x4000) >> 15);
      c = t[k + 1].cosine;
      s = t[k + 1].minus_sine;
      x[k + 1] = (int16_t)((c * a[k + 1] + s * b[k + 1] + 0x4000) >> 15);
      x[n - 2 - k] = (int16_t)((s * a[k + 1] - c * b[k + 1] + 0x4000) >> 15);
    }
  }
}

/* The input array serves as the second buffer and is destroyed. The five halvings end in output,
   the core writes back to input, and the rotations end in output. */
void dct_type_iv_a(int16_t* input, int16_t* output, int16_t dct_length) {
  (void)dct_length; /* always MLT_FRAME_SIZE */
  int16_t* src = input;
  int16_t* dst = output;
  for (int i = 0; i < MLT_FRAME_SIZE; i++) input[i] = (int16_t)(input[i] + mlt_a_bias[i]);
  /* Five halving sum/difference stages: pairs of neighbours, differences stored reversed. */
  for (int n = MLT_FRAME_SIZE; n > MLT_CORE_SIZE; n >>= 1) {
    const int m = n >> 1;
    for (int o = 0; o < MLT_FRAME_SIZE; o += n) {
      for (int j = 0; j < m; j++) {
        int32_t a = src[o + 2 * j], b = src[o + 2 * j + 1];
        dst[o + j] = (int16_t)((a + b) >> 1);
        dst[o + n - 1 - j] = (int16_t)((a - b) >> 1);
      }
    }
    int16_t* t = src;
    src = dst;
    dst = t;
  }
  /* Core DCT-IV of 10 on each block. */
  for (int o = 0; o < MLT_FRAME_SIZE; o += MLT_CORE_SIZE) {
    for (int k = 0; k < MLT_CORE_SIZE; k++) {
      int32_t acc = 0x4000;
      for (int j = 0; j < MLT_CORE_SIZE; j++) acc += (int32_t)src[o + j] * mlt_a_core[k][j];
      dst[o + k] = (int16_t)(acc >> 15);
    }
  }
  for (int st = 0; st < MLT_NUM_STAGES; st++) {
    int16_t* t = src;
    src = dst;
    dst = t;
    rotate_a(src, dst, MLT_CORE_SIZE << st, mlt_a_cos_msin_table[st]);
  }
  /* Six transfers after the butterflies leave the result in output. */
}

int16_t samples_to_rmlt_coefs(const int16_t* new_samples, int16_t* history, int16_t* coefs,
                              int16_t dct_length) {
  int16_t windowed[MLT_FRAME_SIZE];
  const int16_t* w = mlt_analysis_window;
  /* Fold the 640 windowed samples (history, then new) into 320 values. */
  for (int j = 0; j < MLT_HALF_FRAME; j++) {
    int32_t acc = (int32_t)history[MLT_HALF_FRAME - 1 - j] * w[MLT_HALF_FRAME - 1 - j] +
                  (int32_t)history[MLT_HALF_FRAME + j] * w[MLT_HALF_FRAME + j];
    windowed[j] = (int16_t)((acc + 0x4000) >> 15);
  }
  for (int j = MLT_HALF_FRAME; j < MLT_FRAME_SIZE; j++) {
    /* New samples meet the window backwards: at j = 160, new_samples[0] uses w[319] and
       new_samples[319] uses w[0]. The same samples fill the first half at the next call, as
       history, so history may be replaced only after both loops. */
    int32_t acc = (int32_t)new_samples[j - MLT_HALF_FRAME] * w[479 - j] -
                  (int32_t)new_samples[479 - j] * w[j - MLT_HALF_FRAME];
    windowed[j] = (int16_t)((acc + 0x4000) >> 15);
  }
  memcpy(history, new_samples, sizeof(int16_t) * MLT_FRAME_SIZE);

  /* Magnitude shift: bring the largest value into 7000..28000 or so. */
  int32_t m = 0, sum = 0;
  for (int i = 0; i < MLT_FRAME_SIZE; i++) {
    int32_t a = windowed[i] < 0 ? -(int32_t)windowed[i] : windowed[i];
    if (a > m) m = a;
    sum += a;
  }
  int16_t shift;
  if (m >= 14000) {
    shift = 0;
  } else {
    int32_t v = m < 438 ? m + 1 : m;
    /* The product is about m / 55, and norm_s counts how often it can be doubled within 16 bits. A
       peak of 1000 gives 18, then 10, then shift 4, which scales it to 16000. A product of 0 has
       no leading bit to count and takes the full 9. */
    v = (v * 19174) >> 20;
    shift = v == 0 ? 9 : (int16_t)(norm_s((int16_t)v) - 6);
  }
  /* sum >> 7 is 2.5 times the mean of the 320 magnitudes. A peak below that means a dense frame,
     which gets one more bit of headroom: with all magnitudes at 1000 the limit is 2500, and shift
     4 becomes 3. */
  if (m < (sum >> 7)) shift--;

  if (shift > 0) {
    for (int i = 0; i < MLT_FRAME_SIZE; i++) windowed[i] = (int16_t)(windowed[i] * (1 << shift));
  } else if (shift < 0) {
    for (int i = 0; i < MLT_FRAME_SIZE; i++) windowed[i] = (int16_t)(windowed[i] >> -shift);
  }
  dct_type_iv_a(windowed, coefs, dct_length);
  return shift;
}

/* ---- Frame encoder -----------------------------------------------------------------------------
 */

static int16_t compute_region_powers(const int16_t* mlt_coefs, int16_t mag_shift,
                                     int16_t* absolute_region_power_index, int16_t* drp_num_bits,
                                     uint16_t* drp_code_bits) {
  /* Each index is the rounded base-2 logarithm of the region's mean square, with the magnitude
     shift taken out. The passes after that limit the indices to what the envelope codes can carry,
     so the array ends up holding what the decoder will rebuild. The return value is the envelope's
     bit count. */
  int16_t* idx = absolute_region_power_index;
  for (int r = 0; r < MLT_NUM_REGIONS; r++) {
    int64_t s = 0;
    for (int i = 0; i < MLT_REGION_SIZE; i++) {
      int32_t c = mlt_coefs[r * MLT_REGION_SIZE + i];
      s += (int64_t)c * c;
    }
    int power_shift = 0;
    while (s >= 65536) {
      s >>= 1;
      power_shift++;
    }
    /* The limit on power_shift ends the loop for a region of zeros, whose sum never grows. */
    while (s <= 32767 && power_shift >= -15) {
      s <<= 1;
      power_shift--;
    }
    /* Twenty coefficients of 100 sum to 200000, halved twice to 50000, so v is 2 + 11 = 13 at
       shift 0 and 7 at shift 3. The next line rounds up. */
    int v = power_shift - 2 * mag_shift + 11;
    if (s > 57925) v++;
    idx[r] = (int16_t)v;
  }
  /* The codes can rise by at most 11 per region, so the region before a steep rise is lifted: 0
     then 20 becomes 9 then 20. Going from the top down lets a lift carry on to lower regions. */
  for (int r = MLT_NUM_REGIONS - 2; r >= 0; r--)
    if (idx[r] < idx[r + 1] - 11) idx[r] = (int16_t)(idx[r + 1] - 11);
  if (idx[0] < -6) idx[0] = -6;
  if (idx[0] > 24) idx[0] = 24;
  drp_num_bits[0] = 5;
  drp_code_bits[0] = (uint16_t)(idx[0] + 7);
  int16_t bits = 5;
  for (int r = 1; r < MLT_NUM_REGIONS; r++) {
    if (idx[r] < -15) idx[r] = -15;
    if (idx[r] > 24) idx[r] = 24;
    int d = idx[r] - idx[r - 1];
    if (d < -12) d = -12;
    if (d > 11) d = 11;
    /* Rebuilt from the limited step, because the decoder adds that same step. From 20 to 2 the
       step becomes -12, so this region gets 8 and the next step starts from there. */
    idx[r] = (int16_t)(idx[r - 1] + d);
    drp_num_bits[r] = mlt_diff_power_bits[r][d + 12];
    drp_code_bits[r] = mlt_diff_power_codes[r][d + 12];
    bits = (int16_t)(bits + drp_num_bits[r]);
  }
  return bits;
}

static void adjust_abs_region_power_index(int16_t* absolute_region_power_index,
                                          int16_t* mlt_coefs) {
  for (int r = 0; r < MLT_NUM_REGIONS; r++) {
    int p = absolute_region_power_index[r];
    if (p > 40) {
      /* Halving the coefficients lowers their power by two positions, so both change together.
         Position 43 gives n = 2, a division by 4 and position 39; results are 39 or 40. */
      int n = (p - 39) >> 1;
      int16_t* c = mlt_coefs + r * MLT_REGION_SIZE;
      for (int i = 0; i < MLT_REGION_SIZE; i++)
        c[i] = (int16_t)(((int32_t)c[i] + (1 << (n - 1))) >> n);
      absolute_region_power_index[r] = (int16_t)(p - 2 * n);
    }
  }
}

/* Appends the low `len` bits of `value` (len <= 32) to 32-bit words, most significant first. */
static void put_bits(uint32_t* words, int* count, uint32_t value, int len) {
  for (int i = len - 1; i >= 0; i--) {
    int pos = *count;
    uint32_t bit = (value >> i) & 1u;
    /* Clears each word as its first bit arrives, so the array needs no setup and can be reused
       when a region is coded again. */
    if ((pos & 31) == 0) words[pos >> 5] = 0;
    words[pos >> 5] |= bit << (31 - (pos & 31));
    (*count)++;
  }
}

/* Each vector's magnitudes form one table index, and its code word is followed by a sign bit per
   nonzero value, 1 for positive. The decoder's vector loop reads them back in this order. */
int vector_huffman(int category, int power_index, const int16_t* coefs, uint32_t* words) {
  if (power_index < 0) power_index = 0;
  if (power_index > MLT_POWER_TABLE_SIZE - 1) power_index = MLT_POWER_TABLE_SIZE - 1;
  /* Inverse step in Q27, kept to Q15: its two bits below Q13 refine the dead-zone rounding. */
  int32_t inv = ((int32_t)mlt_step_size_inverse[category] * mlt_std_inv_table[power_index]) >> 12;
  int32_t dz = ((int32_t)mlt_dead_zone[category] << 2) | mlt_dead_zone_low_bits[category];
  const int dim = mlt_vector_dimension[category];
  const int mb = mlt_max_bin[category];
  const int8_t* lens = mlt_vector_bits[category];
  const uint16_t* codes = mlt_vector_codes[category];
  int count = 0;
  for (int v = 0; v < mlt_number_of_vectors[category]; v++) {
    int index = 0, nz = 0;
    uint32_t signs = 0;
    for (int d = 0; d < dim; d++) {
      int32_t x = coefs[v * dim + d];
      int64_t ax = x < 0 ? -(int64_t)x : x;
      /* The dead zone sets where rounding up starts: if dz were 10000, a magnitude would count as
         1 from 22768 / 32768, about 0.7 of a step. */
      int64_t k = (ax * inv + dz) >> 15;
      if (k > mb) k = mb;
      index = index * (mb + 1) + (int)k;
      if (k != 0) {
        nz++;
        signs = (signs << 1) | (x > 0 ? 1u : 0u);
      }
    }
    put_bits(words, &count, ((uint32_t)codes[index] << nz) | signs, lens[index] + nz);
  }
  return count;
}

void encode_frame(int16_t number_of_bits_per_frame, int16_t number_of_regions, int16_t* mlt_coefs,
                  int16_t mag_shift, int16_t* out_words) {
  int16_t idx[MLT_NUM_REGIONS];
  int16_t drp_num_bits[MLT_NUM_REGIONS];
  uint16_t drp_code_bits[MLT_NUM_REGIONS];
  int16_t power_categories[MLT_NUM_REGIONS];
  int16_t category_balances[MLT_NUM_BALANCES];
  int region_bit_count[MLT_NUM_REGIONS];
  uint32_t region_bits[MLT_NUM_REGIONS][REGION_WORDS];
  (void)number_of_regions; /* always MLT_NUM_REGIONS */

  int16_t envelope_bits =
      compute_region_powers(mlt_coefs, mag_shift, idx, drp_num_bits, drp_code_bits);
  int available = number_of_bits_per_frame - envelope_bits - 4;
  categorize((int16_t)available, MLT_NUM_REGIONS, MLT_NUM_CONTROL, idx, power_categories,
             category_balances);
  /* The indices become table positions that include the coefficients' scaling only after
     categorize, which needs them as the decoder has them when it makes the same call. */
  for (int r = 0; r < MLT_NUM_REGIONS; r++)
    idx[r] = (int16_t)(idx[r] + 2 * mag_shift + MLT_POWER_OFFSET);
  adjust_abs_region_power_index(idx, mlt_coefs);

  /* Search of the categorization control, from the middle. */
  int control = MLT_NUM_CONTROL / 2 - 1;
  /* From here on, the first control entries of category_balances are the ones applied; both search
     loops keep this true, and the decoder relies on it. */
  for (int i = 0; i < control; i++) power_categories[category_balances[i]]++;
  int total = 0;
  for (int r = 0; r < MLT_NUM_REGIONS; r++) {
    int c = power_categories[r];
    region_bit_count[r] =
        c < MLT_NUM_CATEGORIES - 1
            ? vector_huffman(c, idx[r], mlt_coefs + r * MLT_REGION_SIZE, region_bits[r])
            : 0;
    total += region_bit_count[r];
  }
  /* Spare bits: takes back the last balance applied, so its region is coded one category lower.
     This can go one step too far, and the next loop then puts that balance back. */
  while (total < available && control > 0) {
    control--;
    int r = category_balances[control];
    power_categories[r]--;
    total -= region_bit_count[r];
    region_bit_count[r] = vector_huffman(power_categories[r], idx[r],
                                         mlt_coefs + r * MLT_REGION_SIZE, region_bits[r]);
    total += region_bit_count[r];
  }
  /* At the last control value the total may still be too large. The packing then drops the bits
     beyond the frame, which the decoder does not flag at that value. */
  while (total > available && control < MLT_NUM_CONTROL - 1) {
    int r = category_balances[control];
    power_categories[r]++;
    total -= region_bit_count[r];
    region_bit_count[r] = power_categories[r] < MLT_NUM_CATEGORIES - 1
                              ? vector_huffman(power_categories[r], idx[r],
                                               mlt_coefs + r * MLT_REGION_SIZE, region_bits[r])
                              : 0;
    total += region_bit_count[r];
    control++;
  }

  /* Pack: envelope, control, region bits; the rest of the frame is ones. */
  uint16_t* out = (uint16_t*)out_words;
  const int nbits = number_of_bits_per_frame;
  int pos = 0;
  memset(out, 0, sizeof(uint16_t) * (size_t)((nbits + 15) / 16));
#define PUT_BIT(b)                                                          \
  do {                                                                      \
    if (pos < nbits) out[pos >> 4] |= (uint16_t)((b) << (15 - (pos & 15))); \
    pos++;                                                                  \
  } while (0)
  /* This is the order in which the decoder reads. PUT_BIT can only set bits, so the words had to
     be cleared first. */
  for (int r = 0; r < MLT_NUM_REGIONS; r++)
    for (int i = drp_num_bits[r] - 1; i >= 0; i--) PUT_BIT((drp_code_bits[r] >> i) & 1u);
  for (int i = 3; i >= 0; i--) PUT_BIT(((unsigned)control >> i) & 1u);
  for (int r = 0; r < MLT_NUM_REGIONS && pos < nbits; r++)
    for (int i = 0; i < region_bit_count[r]; i++)
      PUT_BIT((region_bits[r][i >> 5] >> (31 - (i & 31))) & 1u);
  while (pos < nbits) PUT_BIT(1u);
#undef PUT_BIT
}

void mlt_encoder_init(Mlt_Encoder_State* st) { memset(st, 0, sizeof(*st)); }

/* Only history matters to the next frame, so frames must be passed in stream order. The shift goes
   on to encode_frame, which needs it to take the scaling out of the region powers. */
void mlt_encode(Mlt_Encoder_State* st, const int16_t* pcm, int16_t* words) {
  int16_t shift = samples_to_rmlt_coefs(pcm, st->history, st->mlt_coefs, MLT_FRAME_SIZE);
  encode_frame(MLT_BITS_PER_FRAME, MLT_NUM_REGIONS, st->mlt_coefs, shift, words);
}
