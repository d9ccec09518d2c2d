#include "ombrel/libombrel/scramble/scramble.h"

#include <stddef.h>

/* Exported as a 24-byte object: clang's AddressSanitizer would otherwise pad the symbol with
 * its red zone. */
#if defined(__clang__)
__attribute__((no_sanitize("address")))
#endif
const int16_t kespDecTable[KESP_POSITION_COUNT] = KESP_POSITIONS;

/* Number of table entries taken for a frame of n words: all twelve once n reaches 12. */
static int UsedPositions(int n) { return n < KESP_POSITION_COUNT ? n : KESP_POSITION_COUNT; }

/* True when triple k lies inside a frame of n words. */
static int TripleFits(int k, int n) {
  for (int j = 0; j < 3; ++j) {
    int p = kespDecTable[3 * k + j];
    if (p < 0 || p >= n) return 0;
  }
  return 1;
}

void kespScrambleWords(uint16_t* words, int n) {
  if (words == NULL || n <= 0) return;
  for (int i = 0; i < n; ++i) words[i] ^= KESP_FRAME_MASK;
  const int used = UsedPositions(n);
  for (int k = 0; 3 * k < used; ++k) {
    if (!TripleFits(k, n)) continue;
    const int a = kespDecTable[3 * k], b = kespDecTable[3 * k + 1], c = kespDecTable[3 * k + 2];
    const uint16_t old_a = words[a];
    words[a] = words[b];
    words[b] = words[c];
    words[c] = old_a;
  }
}

void kespUnscrambleWords(uint16_t* words, int n) {
  if (words == NULL || n <= 0) return;
  const int used = UsedPositions(n);
  for (int k = 0; 3 * k < used; ++k) {
    if (!TripleFits(k, n)) continue;
    const int a = kespDecTable[3 * k], b = kespDecTable[3 * k + 1], c = kespDecTable[3 * k + 2];
    const uint16_t old_c = words[c];
    words[c] = words[b];
    words[b] = words[a];
    words[a] = old_c;
  }
  for (int i = 0; i < n; ++i) words[i] ^= KESP_FRAME_MASK;
}
