// Arbitrary bytes as scrambled 64-byte frames: every call ends in PCM for every whole frame or in
// 11900 with the input as it came; nothing may crash or read or write out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tessik/tessik.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64 * 64) return 0;
  void* h = nullptr;
  if (TessikDecodeInit(&h, 0) != 0) std::abort();
  std::vector<uint8_t> in(data, data + size);
  std::vector<uint8_t> out(size / 64 * 256 + 1);
  int count = -1;
  const int status = TessikDecode(h, in.data(), static_cast<unsigned>(size), out.data(), &count);
  if (status == 0) {
    if (count != static_cast<int>(size / 64 * 256)) std::abort();
  } else if (status == TESSIK_ERROR_CODEC) {
    if (count != -1 || std::memcmp(in.data(), data, size) != 0) std::abort();
  } else {
    std::abort();
  }
  TessikFini(h);
  return 0;
}
