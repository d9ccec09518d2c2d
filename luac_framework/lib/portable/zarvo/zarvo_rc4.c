/*
 * Generates the RC4 key stream and XORs it into a buffer; rc4_setup must prepare the state before
 * rc4_crypt.
 */
#include "luac_framework/lib/portable/zarvo/zarvo_rc4.h"

#include <stddef.h>

void rc4_setup(struct rc4_state* s, const unsigned char* key, int length) {
  s->x = 0;
  s->y = 0;
  for (int i = 0; i < 256; ++i) s->m[i] = i;
  if (key == NULL || length < 1) return;
  int j = 0, k = 0;
  for (int i = 0; i < 256; ++i) {
    const int a = s->m[i];
    /* The mask keeps j within the table's 256 entries. */
    j = (j + a + key[k]) & 0xff;
    s->m[i] = s->m[j];
    s->m[j] = a;
    if (++k >= length) k = 0;
  }
}

void rc4_crypt(struct rc4_state* s, unsigned char* buf, int length) {
  if (buf == NULL || length < 1) return;
  int x = s->x, y = s->y;
  for (int i = 0; i < length; ++i) {
    x = (x + 1) & 0xff;
    const int a = s->m[x];
    y = (y + a) & 0xff;
    const int b = s->m[y];
    s->m[x] = b;
    s->m[y] = a;
    buf[i] ^= (unsigned char)s->m[(a + b) & 0xff];
  }
  /* Saved so that the next call continues the stream where this one stopped. */
  s->x = x;
  s->y = y;
}
