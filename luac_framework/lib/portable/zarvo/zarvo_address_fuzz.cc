// Random text into the address parsers: a positive result must print and parse back to the
// same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "luac_framework/lib/portable/zarvo/zarvo_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The copy adds the terminating null that the fuzzer's raw bytes lack. A null inside the input
  // ends the text early, because the parsers get c_str().
  const std::string text(reinterpret_cast<const char*>(data), size);
  unsigned char v4[4] = {};
  if (inet_pton4(text.c_str(), v4, sizeof v4) > 0) {
    char printed[16];
    if (inet_ntop4(v4, printed, sizeof printed) == nullptr) std::abort();
    unsigned char back[4] = {};
    // Only a full 32-bit result passes here, while the first parse merely had to be positive:
    // printed text must always name all four bytes.
    if (inet_pton4(printed, back, sizeof back) != 32 || std::memcmp(v4, back, 4) != 0) {
      std::abort();
    }
  }
  unsigned char v6[16] = {};
  if (inet_pton6(text.c_str(), v6, sizeof v6) > 0) {
    char printed[64];
    if (inet_ntop6(v6, printed, sizeof printed) == nullptr) std::abort();
    unsigned char back[16] = {};
    if (inet_pton6(printed, back, sizeof back) != 128 || std::memcmp(v6, back, 16) != 0) {
      std::abort();
    }
  }
  return 0;
}
