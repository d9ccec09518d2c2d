/* Frame scramble shared by the two codec plug-ins (libombrel and libtessik).
 *
 * A coded frame is seen as 16-bit words in machine byte order (word i = bytes 2i and 2i+1). The
 * scramble XORs every word with one mask, then rotates four triples of words taken from a
 * twelve-entry position table; the unscramble undoes both. The mask and the positions are fixed
 * here, once, for every producer and consumer of the coded frames: changing them makes every
 * frame coded before unreadable.
 *
 * The rotations touch only words 0 to 19, so frames must have at least 20 words (the plug-ins use
 * 20 and 32). No state; safe from any thread. Built as the static PIC library ombrel_scramble.
 *
 * libtessik exports kespDecTable as a read-only data object; libombrel keeps it internal (link the
 * archive with -Wl,--exclude-libs,libombrel_scramble.a). */
#ifndef OMBREL_LIBOMBREL_SCRAMBLE_SCRAMBLE_H_
#define OMBREL_LIBOMBREL_SCRAMBLE_SCRAMBLE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The frame mask XORed into every word. */
#define KESP_FRAME_MASK ((uint16_t)0xA53Cu)

/* Word positions, read as the triples 0-2, 3-5, 6-8 and 9-11: pairwise distinct, each 0 to 19. */
#define KESP_POSITION_COUNT 12
#define KESP_POSITIONS \
  { 7, 18, 2, 11, 0, 15, 4, 13, 9, 19, 6, 16 }

/* The position table (24 bytes). */
extern __attribute__((visibility("default"))) const int16_t kespDecTable[KESP_POSITION_COUNT];

/* Scrambles words[0..n) in place: XOR with the mask, then for each triple (a, b, c) the new a
 * is the old b, the new b the old c, the new c the old a. Only the first min(n, 12) table
 * entries are used, and a triple with a position at or past n is left out. */
void kespScrambleWords(uint16_t* words, int n);

/* Undoes kespScrambleWords for the same n. */
void kespUnscrambleWords(uint16_t* words, int n);

#ifdef __cplusplus
}
#endif

#endif /* OMBREL_LIBOMBREL_SCRAMBLE_SCRAMBLE_H_ */
