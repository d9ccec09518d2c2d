/* A stand-in for the transform codec library, for the dispatcher's tests: it has the
 * LibOmbrel* entry points and frame sizes (640 PCM bytes <-> 40 coded bytes) but a trivial
 * "codec": a coded byte is every 16th PCM byte xor 0x5A, and decoding repeats each coded byte
 * 16 times. It only accepts bit rate 16000 and bandwidth 7000, and refuses (10109) to encode a
 * frame that starts with the bytes "FAIL". Extra exports for tests: FakeOmbrelOpenHandles,
 * FakeOmbrelCalls, FakeOmbrelLastInSize. */
#include <stdlib.h>
#include <string.h>

#define FAKE_API __attribute__((visibility("default")))

typedef struct {
  int decoder;
} FakeHandle;

static _Atomic int open_handles; /* streams run on several threads */
static _Atomic int calls;
static _Atomic unsigned last_in_size;

FAKE_API int FakeOmbrelOpenHandles(void) { return open_handles; }
FAKE_API int FakeOmbrelCalls(void) { return calls; }
FAKE_API unsigned FakeOmbrelLastInSize(void) { return last_in_size; }

static int init(void** h, long bit_rate, short bandwidth, int decoder) {
  if (h == NULL) return 10112;
  *h = NULL;
  if (bit_rate != 16000 || bandwidth != 7000) return 10129;
  FakeHandle* f = (FakeHandle*)malloc(sizeof(FakeHandle));
  if (f == NULL) return 10117;
  f->decoder = decoder;
  *h = f;
  ++open_handles;
  return 0;
}

FAKE_API int LibOmbrelEncodeInit(void** h, long bit_rate, short bandwidth) {
  return init(h, bit_rate, bandwidth, 0);
}

FAKE_API int LibOmbrelDecodeInit(void** h, long bit_rate, short bandwidth) {
  return init(h, bit_rate, bandwidth, 1);
}

FAKE_API int LibOmbrelFini(void* h) {
  if (h == NULL) return 10111;
  free(h);
  --open_handles;
  return 0;
}

FAKE_API int LibOmbrelEncoder(void* h, const unsigned char* in, unsigned in_size,
                              unsigned char* out, unsigned* out_size) {
  FakeHandle* f = (FakeHandle*)h;
  if (f == NULL || f->decoder) return 10108;
  ++calls;
  last_in_size = in_size;
  unsigned frames = in_size / 640, o = 0;
  for (unsigned i = 0; i < frames; ++i) {
    const unsigned char* frame = in + 640 * i;
    if (memcmp(frame, "FAIL", 4) == 0) return 10109;
    for (unsigned k = 0; k < 40; ++k) out[o++] = frame[16 * k] ^ 0x5A;
  }
  *out_size = o;
  return 0;
}

FAKE_API int LibOmbrelDecoder(void* h, const unsigned char* in, unsigned in_size,
                              unsigned char* out, unsigned* out_size) {
  FakeHandle* f = (FakeHandle*)h;
  if (f == NULL || !f->decoder) return 10108;
  ++calls;
  last_in_size = in_size;
  unsigned frames = in_size / 40, o = 0;
  for (unsigned i = 0; i < frames; ++i) {
    for (unsigned j = 0; j < 640; ++j) out[o++] = in[40 * i + j / 16] ^ 0x5A;
  }
  *out_size = o;
  return 0;
}
