// Fuzz target: any bytes decode through libombrel's entry point on one handle, in pieces whose
// sizes the first byte chooses, without reading or writing outside the buffers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ombrel/libombrel/libombrel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 40 * (1 + data[0] % 8) + data[0] / 128;  // sometimes not whole frames
  ++data;
  --size;
  void* h = nullptr;
  if (LibOmbrelDecodeInit(&h, 16000, 7000) != 0) return 0;
  std::vector<uint8_t> in, out;
  for (size_t off = 0; off < size; off += piece) {
    const size_t n = size - off < piece ? size - off : piece;
    in.assign(data + off, data + off + n);  // exactly n bytes: overreads show
    out.resize(n / 40 * 640);
    unsigned got = 0;
    if (LibOmbrelDecoder(h, in.data(), static_cast<unsigned>(n), out.data(), &got) == 0 &&
        got != out.size()) {
      __builtin_trap();
    }
  }
  LibOmbrelFini(h);
  return 0;
}
