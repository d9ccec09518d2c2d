// Fuzz target: any sequence of 40-byte frames decodes on one decoder without reading outside a
// table or the frame; the decoded samples are coded again by an encoder.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ombrel/libombrel/mlt_coder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Mlt_Decoder_State d;
  Mlt_Encoder_State e;
  mlt_decoder_init(&d);
  mlt_encoder_init(&e);
  const size_t frame_bytes = MLT_WORDS_PER_FRAME * 2;
  for (size_t off = 0; off + frame_bytes <= size; off += frame_bytes) {
    int16_t words[MLT_WORDS_PER_FRAME], pcm[MLT_FRAME_SIZE], out[MLT_WORDS_PER_FRAME];
    std::memcpy(words, data + off, frame_bytes);
    mlt_decode(&d, words, pcm);
    mlt_encode(&e, pcm, out);
  }
  return 0;
}
