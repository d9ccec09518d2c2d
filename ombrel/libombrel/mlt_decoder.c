/* MLT decoder: envelope, categorization, vector decoding with noise fill, frame checks and
 * concealment, then the inverse transform and overlap-add. Any 320-bit pattern decodes: tree
 * walks and sign reads stop when the frame's bits run out, and every table index is clamped. */
#include <string.h>

#include "ombrel/libombrel/mlt_coder.h"

static int16_t sat16(int32_t v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return (int16_t)v;
}

static int power_pos(int p) { /* clamp a position into the 64-entry region power tables */
  if (p < 0) return 0;
  if (p > MLT_POWER_TABLE_SIZE - 1) return MLT_POWER_TABLE_SIZE - 1;
  return p;
}

/* Bits come out from bit 15 down to bit 0. A count of 0 means the word is used up, so a reader set
   up with 0 loads its first word on the first call. The frame's number_of_bits_left is not touched
   here; the callers keep it. */
int16_t get_next_bit(Bit_Obj* bitobj) {
  if (bitobj->code_bit_count == 0) {
    bitobj->current_word = *bitobj->code_word_ptr++;
    bitobj->code_bit_count = 15;
  } else {
    bitobj->code_bit_count--;
  }
  bitobj->next_bit = (int16_t)(((uint16_t)bitobj->current_word >> bitobj->code_bit_count) & 1u);
  return bitobj->next_bit;
}

int16_t get_rand(Rand_Obj* randobj) {
  int16_t w = (int16_t)(randobj->seed0 + randobj->seed3);
  /* A sum past 32767 wraps negative and gets one added, so 32767 + 1 gives -32767. From four seeds
     of 1 the results run 2, 3, 4, 5, 7. */
  if (w < 0) w = (int16_t)(w + 1);
  randobj->seed3 = randobj->seed2;
  randobj->seed2 = randobj->seed1;
  randobj->seed1 = randobj->seed0;
  randobj->seed0 = w;
  return w;
}

/* Reads the region power indices; returns the magnitude shift for the synthesis. */
static int16_t decode_envelope(Bit_Obj* bitobj, int16_t* idx, int16_t* std) {
  int v = 0;
  for (int i = 0; i < 5; i++) v = (v << 1) | get_next_bit(bitobj);
  bitobj->number_of_bits_left = (int16_t)(bitobj->number_of_bits_left - 5);
  idx[0] = (int16_t)(v - 7);
  for (int r = 1; r < MLT_NUM_REGIONS; r++) {
    int node = 0;
    do {
      /* A positive entry is the next node; zero or a negative one is a leaf holding the negated
         difference code. No branch leads back to the root, node 0, so a leaf of 0 is unambiguous. */
      node = mlt_diff_power_tree[r][node][get_next_bit(bitobj)];
      bitobj->number_of_bits_left--;
    } while (node > 0);
    /* Code 0 stands for a step of -12, so a leaf of -15 raises the index by 3. */
    idx[r] = (int16_t)(idx[r - 1] - node - 12);
  }
  /* Largest shift (at most 9) that keeps the coefficients' scale in range. */
  int32_t sum = 0;
  int largest = -0x7fff;
  for (int r = 0; r < MLT_NUM_REGIONS; r++) {
    int p = idx[r] + MLT_POWER_OFFSET;
    sum += mlt_std_table[power_pos(p)];
    if (p > largest) largest = p;
  }
  /* One shift less halves the scale, which is two power positions. A sum of 20 with a largest
     position of 30 goes to 10 and 28, then to 5 and 26, and stops at shift 7. The loop can end at
     -1, which the synthesis turns into a left shift. */
  int shift = 9;
  while (shift >= 0 && (sum >= 8 || largest > 28)) {
    shift--;
    sum >>= 1;
    largest -= 2;
  }
  for (int r = 0; r < MLT_NUM_REGIONS; r++)
    std[r] = mlt_std_table[power_pos(idx[r] + MLT_POWER_OFFSET + 2 * shift)];
  return (int16_t)shift;
}

/* One random number gives the signs of the first ten coefficients, a second those of the other
   ten. With only_zeros set, coded values stay as they are and use up no sign bit. */
static void fill_noise(Rand_Obj* randobj, int16_t* coefs, int16_t magnitude, int only_zeros) {
  for (int half = 0; half < 2; half++) {
    int w = get_rand(randobj);
    for (int i = 0; i < MLT_REGION_SIZE / 2; i++) {
      int16_t* c = coefs + half * (MLT_REGION_SIZE / 2) + i;
      if (only_zeros && *c != 0) continue;
      *c = (w & 1) ? magnitude : (int16_t)-magnitude;
      w >>= 1;
    }
  }
}

/* Decodes the regions' coefficients; returns 1 when the bits ran out. */
static int decode_vector_quantized_mlt_indices(Bit_Obj* bitobj, Rand_Obj* randobj,
                                               const int16_t* std, int16_t* power_categories,
                                               int16_t* coefs) {
  int ran_out = 0;
  for (int r = 0; r < MLT_NUM_REGIONS; r++) {
    int16_t* rc = coefs + r * MLT_REGION_SIZE;
    int c = power_categories[r];
    const int32_t sigma = std[r];
    if (!ran_out && c < MLT_NUM_CATEGORIES - 1) {
      const int dim = mlt_vector_dimension[c];
      const int base = mlt_max_bin[c] + 1;
      const int32_t inv = mlt_max_bin_plus_one_inverse[c];
      const int16_t(*tree)[2] = mlt_vector_tree[c];
      const int16_t* centroid = mlt_centroids[c];
      for (int v = 0; v < mlt_number_of_vectors[c] && !ran_out; v++) {
        int node = 0;
        do {
          if (bitobj->number_of_bits_left <= 0) {
            ran_out = 1;
            break;
          }
          node = tree[node][get_next_bit(bitobj)];
          bitobj->number_of_bits_left--;
        } while (node > 0);
        if (ran_out) break;
        /* index_to_array: values in base (max bin + 1), last value first. */
        int index = -node, nz = 0;
        int values[5];
        for (int d = dim - 1; d >= 0; d--) {
          /* Multiplying by the inverse stands in for dividing by base. With a base of 5, index 17
             splits into 3 and remainder 2, undoing the encoder's 3 * 5 + 2. */
          int q = (index * inv) >> 15;
          values[d] = index - q * base;
          index = q;
          nz += values[d] != 0;
        }
        if (bitobj->number_of_bits_left < nz) {
          ran_out = 1;
          break;
        }
        int signs = 0;
        for (int i = 0; i < nz; i++) signs = (signs << 1) | get_next_bit(bitobj);
        bitobj->number_of_bits_left = (int16_t)(bitobj->number_of_bits_left - nz);
        /* The first sign read sits highest and belongs to the first nonzero value. Signs 10 in
           binary make the first such value positive and the second negative. */
        int bit = nz - 1;
        for (int d = 0; d < dim; d++) {
          int16_t x = (int16_t)((sigma * centroid[values[d]]) >> 12);
          if (values[d] != 0) {
            if (((signs >> bit) & 1) == 0) x = (int16_t)-x;
            bit--;
          }
          rc[v * dim + d] = x;
        }
      }
      if (!ran_out) {
        if (c == 5) fill_noise(randobj, rc, (int16_t)((sigma * 5793) >> 15), 1);
        if (c == 6) fill_noise(randobj, rc, (int16_t)((sigma * 8192) >> 15), 1);
        continue;
      }
    }
    /* Category 7, or every region from the one where the bits ran out. */
    power_categories[r] = MLT_NUM_CATEGORIES - 1;
    /* The amplitude is about 0.71 sigma, so 1000 gives 707. Vectors this region had decoded before
       the bits ran out are overwritten too. */
    fill_noise(randobj, rc, (int16_t)((sigma * 23170) >> 15), 0);
  }
  /* A tree walk that finds no bits stops with the count at 0. Making it -1 lets
     test_4_frame_errors tell this from codes that fitted exactly. */
  if (ran_out) bitobj->number_of_bits_left--;
  return ran_out;
}

/* Flags are added, so several checks can fail on one frame. Running out of bits is accepted at the
   highest control value, because there the encoder has no balance left to apply and cuts the codes
   at the end of the frame. */
static void test_4_frame_errors(Bit_Obj* bitobj, int16_t categorization_control, const int16_t* idx,
                                int16_t* frame_error_flag) {
  if (bitobj->number_of_bits_left > 0) {
    for (int i = 0; i < bitobj->number_of_bits_left; i++)
      if (get_next_bit(bitobj) == 0) *frame_error_flag |= MLT_ERROR_TRAILING_BITS;
  } else if (categorization_control < MLT_NUM_CONTROL - 1 && bitobj->number_of_bits_left < 0) {
    *frame_error_flag |= MLT_ERROR_OUT_OF_BITS;
  }
  for (int r = 0; r < MLT_NUM_REGIONS; r++)
    if (idx[r] + 7 < -8 || idx[r] + 7 > 31) *frame_error_flag |= MLT_ERROR_BAD_POWER;
}

/* A flagged frame repeats the coefficients of the last good one and then clears that memory, so a
   second flagged frame in a row gets zeros with shift 0. The shift moves together with the
   coefficients because it tells how they are scaled. */
static void error_handling(int16_t frame_error_flag, int16_t* coefs, int16_t* old_coefs,
                           int16_t* p_mag_shift, int16_t* p_old_mag_shift) {
  if (frame_error_flag) {
    memcpy(coefs, old_coefs, sizeof(int16_t) * MLT_CODED_COEFS);
    memset(old_coefs, 0, sizeof(int16_t) * MLT_CODED_COEFS);
    *p_mag_shift = *p_old_mag_shift;
    *p_old_mag_shift = 0;
  } else {
    memcpy(old_coefs, coefs, sizeof(int16_t) * MLT_CODED_COEFS);
    *p_old_mag_shift = *p_mag_shift;
  }
  memset(coefs + MLT_CODED_COEFS, 0, sizeof(int16_t) * (MLT_FRAME_SIZE - MLT_CODED_COEFS));
}

/* A flag already set on entry skips the bits and goes straight to concealment. Otherwise the
   checks after decoding set it, and error_handling replaces a bad frame's coefficients before the
   synthesis sees them. */
void decode_frame(Bit_Obj* bitobj, Rand_Obj* randobj, int16_t number_of_regions,
                  int16_t* decoder_mlt_coefs, Mlt_Decoder_Scratch* scratch, int16_t* p_mag_shift,
                  int16_t* p_old_mag_shift, int16_t* old_decoder_mlt_coefs,
                  int16_t* frame_error_flag) {
  (void)number_of_regions; /* always MLT_NUM_REGIONS */
  if (*frame_error_flag == 0) {
    int16_t* idx = scratch->frame.absolute_region_power_index;
    int16_t* cats = scratch->frame.decoder_power_categories;
    int16_t* balances = scratch->frame.decoder_category_balances;
    int16_t* std = scratch->frame.decoder_region_standard_deviation;
    scratch->frame.num_categorization_control_possibilities = MLT_NUM_CONTROL;

    *p_mag_shift = decode_envelope(bitobj, idx, std);
    int control = 0;
    for (int i = 0; i < 4; i++) control = (control << 1) | get_next_bit(bitobj);
    bitobj->number_of_bits_left = (int16_t)(bitobj->number_of_bits_left - 4);
    scratch->frame.categorization_control = (int16_t)control;
    /* This call needs the same bit count and the same unscaled indices as the encoder's, or the
       two sides choose different categories and the vector codes are misread. Both counts are the
       frame less the envelope and the four control bits. */
    categorize(bitobj->number_of_bits_left, MLT_NUM_REGIONS, MLT_NUM_CONTROL, idx, cats, balances);
    /* Replays the balances the encoder applied. Each moves one region to the next category, and a
       region listed twice moves twice. */
    for (int i = 0; i < control; i++)
      if (cats[balances[i]] < MLT_NUM_CATEGORIES - 1) cats[balances[i]]++;
    decode_vector_quantized_mlt_indices(bitobj, randobj, std, cats, decoder_mlt_coefs);
    test_4_frame_errors(bitobj, (int16_t)control, idx, frame_error_flag);
  }
  error_handling(*frame_error_flag, decoder_mlt_coefs, old_decoder_mlt_coefs, p_mag_shift,
                 p_old_mag_shift);
}

/* ---- Synthesis ---------------------------------------------------------------------------------
 */

static void rotate_s(const int16_t* src, int16_t* dst, int m, const cos_msin_t* t) {
  const int n = 2 * m;
  for (int o = 0; o < MLT_FRAME_SIZE; o += n) {
    const int16_t* a = src + o;
    const int16_t* b = src + o + m;
    int16_t* x = dst + o;
    /* Each pass fills the block from both ends, and the b terms change sign between even and odd
       k. src and dst must be separate arrays, since the back half is written while b is still
       being read. */
    for (int k = 0; k < m; k += 2) {
      int32_t c = t[k].cosine, s = t[k].minus_sine;
      x[k] = (int16_t)((c * a[k] - s * b[k] + 8192) >> 14);
      x[n - 1 - k] = (int16_t)((s * a[k] + c * b[k] + 8192) >> 14);
      c = t[k + 1].cosine;
      s = t[k + 1].minus_sine;
      x[k + 1] = (int16_t)((c * a[k + 1] + s * b[k + 1] + 8192) >> 14);
      x[n - 2 - k] = (int16_t)((s * a[k + 1] - c * b[k + 1] + 8192) >> 14);
    }
  }
}

/* The stages pass the values between work and output, so input is never written. The five halvings
   end in work, the core writes output, and the rotations end in work again, from where the bias is
   added into output. */
void dct_type_iv_s(const int16_t* input, int16_t* output, int16_t dct_length) {
  (void)dct_length; /* always MLT_FRAME_SIZE */
  int16_t work[MLT_FRAME_SIZE];
  const int16_t* src = input;
  int16_t* dst = work;
  int16_t* other = output;
  /* First sum/difference stage halves, with the dither bits; the next four wrap in 16 bits. */
  const int16_t* dither = mlt_s_dither;
  for (int n = MLT_FRAME_SIZE; n > MLT_CORE_SIZE; n >>= 1) {
    const int m = n >> 1;
    for (int o = 0; o < MLT_FRAME_SIZE; o += n) {
      for (int j = 0; j < m; j++) {
        int32_t a = src[o + 2 * j], b = src[o + 2 * j + 1];
        if (n == MLT_FRAME_SIZE) {
          /* Each pair takes its two dither entries in this order. With zero dither, 100 and 50
             give 75 at the front and 25 at the back. */
          dst[o + j] = (int16_t)((a + *dither++ + b) >> 1);
          dst[o + n - 1 - j] = (int16_t)((a + *dither++ - b) >> 1);
        } else {
          dst[o + j] = (int16_t)(a + b);
          dst[o + n - 1 - j] = (int16_t)(a - b);
        }
      }
    }
    src = dst;
    dst = other;
    other = (int16_t*)src;
  }
  /* After five stages the values are in `src`; the core writes into `dst`. Core sums of
   * arbitrary decoded values can leave 32 bits, so they are formed in 64. */
  for (int o = 0; o < MLT_FRAME_SIZE; o += MLT_CORE_SIZE) {
    for (int k = 0; k < MLT_CORE_SIZE; k++) {
      int64_t acc = 0x4000;
      for (int j = 0; j < MLT_CORE_SIZE; j++) acc += (int32_t)src[o + j] * mlt_s_core[k][j];
      dst[o + k] = (int16_t)(acc >> 15);
    }
  }
  for (int st = 0; st < MLT_NUM_STAGES; st++) {
    const int16_t* s = dst;
    dst = other;
    other = (int16_t*)s;
    rotate_s(s, dst, MLT_CORE_SIZE << st, mlt_s_cos_msin_table[st]);
  }
  for (int i = 0; i < MLT_FRAME_SIZE; i++) output[i] = sat16((int32_t)dst[i] + mlt_s_bias[i]);
}

void rmlt_coefs_to_samples(const int16_t* coefs, Mlt_Decoder_Scratch* scratch, int16_t* old_samples,
                           int16_t* out_samples, int16_t dct_length, int16_t mag_shift) {
  /* This buffer overlays the frame decoder's record, so the indices and categories in it are lost
     from here on. */
  int16_t* c = scratch->synthesis.buffer;
  dct_type_iv_s(coefs, c, dct_length);
  if (mag_shift > 0) {
    for (int i = 0; i < MLT_FRAME_SIZE; i++) c[i] = (int16_t)(c[i] >> mag_shift);
  } else if (mag_shift < 0) {
    for (int i = 0; i < MLT_FRAME_SIZE; i++) c[i] = (int16_t)(c[i] * (1 << -mag_shift));
  }
  const int16_t* w = mlt_synthesis_window;
  /* The first half of the new values meets the half saved from the previous frame. At i = 0,
     sample 0 is made from c[159] and old_samples[0], and sample 160 from c[0] and
     old_samples[159]. The second half of c is saved only after the loop. */
  for (int i = 0; i < MLT_HALF_FRAME; i++) {
    int32_t lo = (int32_t)c[MLT_HALF_FRAME - 1 - i] * w[i] +
                 (int32_t)old_samples[i] * w[MLT_FRAME_SIZE - 1 - i];
    int32_t hi = (int32_t)c[i] * w[MLT_HALF_FRAME + i] -
                 (int32_t)old_samples[MLT_HALF_FRAME - 1 - i] * w[MLT_HALF_FRAME - 1 - i];
    out_samples[i] = sat16((lo + 4096) >> 13);
    out_samples[MLT_HALF_FRAME + i] = sat16((hi + 4096) >> 13);
  }
  memcpy(old_samples, c + MLT_HALF_FRAME, sizeof(int16_t) * MLT_HALF_FRAME);
}

/* ---- Driver ------------------------------------------------------------------------------------
 */

void mlt_decoder_init(Mlt_Decoder_State* st) {
  memset(st, 0, sizeof(*st));
  /* With all seeds at zero get_rand would return 0 for ever, and the noise would have one sign. */
  st->randobj.seed0 = st->randobj.seed1 = st->randobj.seed2 = st->randobj.seed3 = 1;
}

/* Synthesis runs for flagged frames too, so the overlap memory moves on and the caller still gets
   320 samples. */
int16_t mlt_decode(Mlt_Decoder_State* st, const int16_t* words, int16_t* pcm) {
  Bit_Obj bits;
  bits.code_word_ptr = words;
  bits.current_word = words[0];
  bits.code_bit_count = 0;
  bits.number_of_bits_left = MLT_BITS_PER_FRAME;
  bits.next_bit = 0;
  int16_t flag = 0;
  int16_t mag_shift = 0;
  decode_frame(&bits, &st->randobj, MLT_NUM_REGIONS, st->decoder_mlt_coefs, &st->scratch,
               &mag_shift, &st->old_mag_shift, st->old_decoder_mlt_coefs, &flag);
  rmlt_coefs_to_samples(st->decoder_mlt_coefs, &st->scratch, st->old_samples, pcm, MLT_FRAME_SIZE,
                        mag_shift);
  return flag;
}
