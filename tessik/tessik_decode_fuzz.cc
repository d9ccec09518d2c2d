// Arbitrary bytes as 64-byte frames: every call ends in PCM for every whole frame or in 11900
// with the input as it came; nothing may crash or read or write out of bounds. With the first
// byte odd the rest is taken as plain SBC frames and scrambled first, so that the fuzzer reaches
// libsbc's frame parsing instead of stopping at the sync byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ombrel/libombrel/scramble/scramble.h"
#include "tessik/tessik.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 + 64 * 64) return 0;
  const bool plain = data[0] & 1;
  std::vector<uint8_t> in(data + 1, data + size);
  if (plain) {
    for (size_t at = 0; at + 64 <= in.size(); at += 64) {
      uint16_t words[32];
      std::memcpy(words, &in[at], sizeof words);
      kespScrambleWords(words, 32);
      std::memcpy(&in[at], words, sizeof words);
    }
  }
  const std::vector<uint8_t> handed = in;
  void* h = nullptr;
  if (TessikDecodeInit(&h, 0) != 0) std::abort();
  std::vector<uint8_t> out(in.size() / 64 * 256 + 1);
  int count = -1;
  const int status =
      TessikDecode(h, in.data(), static_cast<unsigned>(in.size()), out.data(), &count);
  if (status == 0) {
    if (count != static_cast<int>(in.size() / 64 * 256)) std::abort();
  } else if (status == TESSIK_ERROR_CODEC) {
    if (count != -1 || in != handed) std::abort();
  } else {
    std::abort();
  }
  TessikFini(h);
  return 0;
}
