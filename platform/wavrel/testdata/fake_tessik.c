/* A stand-in for the sub-band codec library, for the dispatcher's tests: it has the Tessik*
 * entry points and frame sizes (256 PCM bytes <-> 64 coded bytes) but a trivial "codec": a coded
 * byte is every 4th PCM byte xor 0x33; decoding first "unscrambles" its input in place (xor 0x33,
 * as the real decoder writes into its input) and then repeats each byte 4 times. Extra export
 * for tests: FakeTessikOpenHandles. */
#include <stdlib.h>

#define FAKE_API __attribute__((visibility("default")))

static _Atomic int open_handles; /* streams run on several threads */

FAKE_API int FakeTessikOpenHandles(void) { return open_handles; }

static int init(void** h) {
  if (h == NULL) return 10112;
  *h = malloc(1);
  if (*h == NULL) return 10117;
  ++open_handles;
  return 0;
}

FAKE_API int TessikEncodeInit(void** h, int unused) {
  (void)unused;
  return init(h);
}

FAKE_API int TessikDecodeInit(void** h, short unused) {
  (void)unused;
  return init(h);
}

FAKE_API int TessikFini(void* h) {
  if (h == NULL) return 10111;
  free(h);
  --open_handles;
  return 0;
}

FAKE_API int TessikGetFrameLen(void) { return 64; }
FAKE_API int TessikDetectFrameLen(void) { return 64; }

FAKE_API int TessikEncode(void* h, const unsigned char* in, unsigned in_size, unsigned char* out,
                          int* out_size) {
  if (h == NULL || in_size == 0) return 10108;
  unsigned blocks = in_size / 256;
  for (unsigned k = 0; k < blocks * 64; ++k) out[k] = in[4 * k] ^ 0x33;
  *out_size = (int)(blocks * 64);
  return 0;
}

FAKE_API int TessikDecode(void* h, unsigned char* in, unsigned in_size, unsigned char* out,
                          int* out_size) {
  if (h == NULL || in_size == 0) return 10108;
  unsigned frames = in_size / 64;
  for (unsigned k = 0; k < frames * 64; ++k) in[k] ^= 0x33;
  for (unsigned j = 0; j < frames * 256; ++j) out[j] = in[j / 4];
  *out_size = (int)(frames * 256);
  return 0;
}
