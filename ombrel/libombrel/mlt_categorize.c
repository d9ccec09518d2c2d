/* Categorization shared by the encoder and the decoder: from the region power indices and the
 * bits left for the regions, a category per region (0 finest .. 7 no bits) and the ordered list of
 * 15 balances that the 4-bit categorization control walks along. */
#include "ombrel/libombrel/mlt_coder.h"

/* Every region's category is half the distance from its power index to one common offset, clamped
   to the table, so stronger regions get finer categories. categorize picks the offset by expected
   bits, derives the raw categories, then widens them into a finest assignment and an ordered list
   of one-region steps towards coarser ones. It is all integer arithmetic without stored state, so
   encoder and decoder agree as long as rounding and tie order stay the same on both sides. */
static int category_of(int offset, int index) {
  int j = (offset - index) >> 1; /* arithmetic shift: floor division by 2 */
  if (j < 0) j = 0;
  if (j > MLT_NUM_CATEGORIES - 1) j = MLT_NUM_CATEGORIES - 1;
  return j;
}

/* Binary search with steps 32, 16, .. 1, so the result lies in -32..31. A larger offset means
   coarser categories and fewer expected bits; the search keeps the largest tried offset that still
   expects at least available_bits - 32, or -32 if none does. */
int16_t calc_offset(const int16_t* rms_index, int16_t number_of_regions, int16_t available_bits) {
  int answer = -32;
  int delta = 32;
  do {
    int test_offset = answer + delta;
    int bits = 0;
    for (int r = 0; r < number_of_regions; r++)
      bits += mlt_expected_bits[category_of(test_offset, rms_index[r])];
    if (bits >= available_bits - 32) answer = test_offset;
    delta >>= 1;
  } while (delta > 0);
  return (int16_t)answer;
}

void compute_raw_pow_categories(int16_t* power_categories, const int16_t* rms_index,
                                int16_t number_of_regions, int16_t offset) {
  for (int r = 0; r < number_of_regions; r++)
    power_categories[r] = (int16_t)category_of(offset, rms_index[r]);
}

void comp_powercat_and_catbalance(int16_t* power_categories, int16_t* category_balances,
                                  const int16_t* rms_index, int16_t number_of_available_bits,
                                  int16_t number_of_regions,
                                  int16_t num_categorization_control_possibilities,
                                  int16_t offset) {
  int16_t max_rate_categories[MLT_NUM_REGIONS];
  int16_t min_rate_categories[MLT_NUM_REGIONS];
  /* Filled from the middle outwards: with 16 possibilities, 15 steps from index 16 stay within
     1..30. */
  int16_t temp_category_balances[2 * MLT_NUM_CONTROL];
  int expected = 0;
  for (int r = 0; r < number_of_regions; r++) {
    max_rate_categories[r] = min_rate_categories[r] = power_categories[r];
    expected += mlt_expected_bits[power_categories[r]];
  }
  int max_bits = expected, min_bits = expected;
  int max_ptr = num_categorization_control_possibilities;
  int min_ptr = num_categorization_control_possibilities;
  for (int step = 0; step < num_categorization_control_possibilities - 1; step++) {
    /* Candidates of both directions; a direction without one gives way to the other. */
    int raise_rate = -1, lower_rate = -1;
    int best_low = 0x7fffffff, best_high = -0x7fffffff;
    for (int r = 0; r < number_of_regions; r++) {
      /* The distance from the category to its unrounded ideal: offset 10, index 3 and category 3
         give 1, category 4 gives -1. The lowest value marks the region coded most coarsely for its
         power, which is refined first. */
      int v = offset - rms_index[r] - 2 * max_rate_categories[r];
      if (max_rate_categories[r] > 0 && v < best_low) { /* lowest region on ties */
        best_low = v;
        raise_rate = r;
      }
      v = offset - rms_index[r] - 2 * min_rate_categories[r];
      if (min_rate_categories[r] < MLT_NUM_CATEGORIES - 1 && v >= best_high) { /* highest region */
        best_high = v;
        lower_rate = r;
      }
    }
    /* Compares the mean of both extremes with the budget, which keeps the budget near the middle
       of the range: 300 + 260 <= 2 * 290 refines. */
    int want_more = max_bits + min_bits <= 2 * number_of_available_bits;
    /* raise_rate is valid even when lower_rate is -1: exhausting both directions in 14 regions
       would take 14 * 7 = 98 steps. */
    if ((want_more && raise_rate >= 0) || lower_rate < 0) {
      int r = raise_rate;
      max_bits -= mlt_expected_bits[max_rate_categories[r]];
      max_rate_categories[r]--;
      max_bits += mlt_expected_bits[max_rate_categories[r]];
      /* Refinements go in front, so reading forwards undoes the latest one first. */
      temp_category_balances[--max_ptr] = (int16_t)r;
    } else {
      int r = lower_rate;
      min_bits -= mlt_expected_bits[min_rate_categories[r]];
      min_rate_categories[r]++;
      min_bits += mlt_expected_bits[min_rate_categories[r]];
      temp_category_balances[min_ptr++] = (int16_t)r;
    }
  }
  /* The caller gets the finest assignment; adding 1 to the region named by each balance in turn
     leads back through the raw categories to the coarsest. */
  for (int r = 0; r < number_of_regions; r++) power_categories[r] = max_rate_categories[r];
  for (int i = 0; i < num_categorization_control_possibilities - 1; i++)
    category_balances[i] = temp_category_balances[max_ptr + i];
}

void categorize(int16_t number_of_available_bits, int16_t number_of_regions,
                int16_t num_categorization_control_possibilities, const int16_t* rms_index,
                int16_t* power_categories, int16_t* category_balances) {
  int available = number_of_available_bits;
  /* Only 5/8 of the bits beyond 320 count: 480 becomes 320 + 100 = 420. */
  if (available > MLT_BITS_PER_FRAME)
    available = ((available - MLT_BITS_PER_FRAME) * 5 >> 3) + MLT_BITS_PER_FRAME;
  int16_t offset = calc_offset(rms_index, number_of_regions, (int16_t)available);
  compute_raw_pow_categories(power_categories, rms_index, number_of_regions, offset);
  comp_powercat_and_catbalance(power_categories, category_balances, rms_index, (int16_t)available,
                               number_of_regions, num_categorization_control_possibilities, offset);
}
