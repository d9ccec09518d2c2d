/* The dispatcher's API used from plain C, as a C caller sees the header. Called by wavrel_test. */
#include <stddef.h>

#include "platform/wavrel/wavrel.h"

/* Starts an "ombrel" stream, encodes one frame and ends it; returns 0 when every step did what
 * the header says. Expects WavrelInit to have opened the stand-in library. */
int WavrelCApiRoundTrip(void) {
  WavrelInst* inst = NULL;
  char pcm[640] = {0};
  char coded[64];
  unsigned coded_len = sizeof coded;
  char back[640];
  int back_len = sizeof back;
  if (WavrelStart(&inst, "ombrel", "") != WAVREL_OK || inst == NULL) return 1;
  if (WavrelEncode(inst, pcm, sizeof pcm, coded, &coded_len, "mode=7") != WAVREL_OK) return 2;
  if (coded_len != 40) return 3;
  if (WavrelDecode(inst, coded, (int)coded_len, back, &back_len) != WAVREL_OK) return 4;
  if (back_len != 640) return 5;
  if (WavrelEnd(inst) != WAVREL_OK) return 6;
  return 0;
}
