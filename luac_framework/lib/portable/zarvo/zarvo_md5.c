/*
 * Computes MD5 digests over data that may arrive in pieces. Init sets the starting state, Update
 * collects bytes in the context's buffer and runs Transform on every full 64-byte block, and Final
 * pads the rest and writes out the state. Zarvo_MD5String runs that sequence on one buffer and
 * formats the result as text. Final clears the context, so Init must come before it is used again.
 */
#include "luac_framework/lib/portable/zarvo/zarvo_md5.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* Per-step shift amounts and sine-derived constants of the four rounds. */
static const unsigned char kShift[64] = {
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

static const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

/* n must lie in 1..31, as a shift by 32 would be undefined; kShift holds 4 to 23. */
static uint32_t RotateLeft(uint32_t x, unsigned n) { return (x << n) | (x >> (32u - n)); }

static void Transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    /* Words are put together low byte first whatever the host's byte order: 01 02 03 04 gives
       0x04030201. */
    m[i] = (uint32_t)block[4 * i] | ((uint32_t)block[4 * i + 1] << 8) |
           ((uint32_t)block[4 * i + 2] << 16) | ((uint32_t)block[4 * i + 3] << 24);
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    /* Each 16-step round has its own mixing function and its own order of message words. In the
       second, i = 16 and 17 pick words 1 and 6. */
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    /* c is saved before it is overwritten; b must likewise move to c before it takes its new
       value. */
    const uint32_t next_d = c;
    c = b;
    b = b + RotateLeft(a + f + kSine[i] + m[g], kShift[i]);
    a = d;
    d = next_d;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  memset(m, 0, sizeof m);
}

void Zarvo_MD5Init(Zarvo_MD5_CTX* ctx) {
  ctx->count[0] = ctx->count[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
}

void Zarvo_MD5Update(Zarvo_MD5_CTX* ctx, const void* data, uint32_t len) {
  const unsigned char* in = (const unsigned char*)data;
  /* The count is in bits, so shifting by 3 gives bytes and the mask the fill level of the buffer,
     0..63. */
  uint32_t used = (ctx->count[0] >> 3) & 0x3f;
  const uint32_t bits_low = len << 3;
  ctx->count[0] += bits_low;
  /* A sum smaller than what was added has wrapped, so one is carried. The three bits that len << 3
     pushes out are added to the high word on the next line. */
  if (ctx->count[0] < bits_low) ++ctx->count[1];
  ctx->count[1] += len >> 29;

  uint32_t i = 0;
  const uint32_t room = 64 - used;
  /* With 60 bytes buffered and len 70, 4 bytes complete the block, one block is taken straight
     from the input, and the last 2 stay in the buffer. */
  if (len >= room) {
    memcpy(&ctx->buffer[used], in, room);
    Transform(ctx->state, ctx->buffer);
    for (i = room; i + 63 < len; i += 64) Transform(ctx->state, &in[i]);
    used = 0;
  }
  if (len > i) memcpy(&ctx->buffer[used], &in[i], len - i);
}

void Zarvo_MD5Final(unsigned char digest[16], Zarvo_MD5_CTX* ctx) {
  unsigned char bits[8];
  /* The length is saved before padding, because the Update calls below also advance the count. */
  for (int i = 0; i < 8; ++i) bits[i] = (unsigned char)(ctx->count[i / 4] >> (8 * (i % 4)));
  static const unsigned char kPadding[64] = {0x80};
  const uint32_t used = (ctx->count[0] >> 3) & 0x3f;
  /* Leaves exactly 8 bytes of a block for the length. 3 used bytes need 53; 60 used bytes need 60,
     running into a further block. The result is 1 to 64, so kPadding is long enough. */
  const uint32_t pad = used < 56 ? 56 - used : 120 - used;
  Zarvo_MD5Update(ctx, kPadding, pad);
  Zarvo_MD5Update(ctx, bits, 8);
  for (int i = 0; i < 16; ++i) digest[i] = (unsigned char)(ctx->state[i / 4] >> (8 * (i % 4)));
  memset(ctx, 0, sizeof *ctx);
}

char* Zarvo_MD5String(const void* data, int len, char* out) {
  if (len < 0 || out == NULL || (data == NULL && len > 0)) return NULL;
  Zarvo_MD5_CTX ctx;
  unsigned char digest[16];
  Zarvo_MD5Init(&ctx);
  /* Skipped for an empty message, for which data may be NULL. */
  if (len > 0) Zarvo_MD5Update(&ctx, data, (uint32_t)len);
  Zarvo_MD5Final(digest, &ctx);
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  out[32] = '\0';
  return out;
}
