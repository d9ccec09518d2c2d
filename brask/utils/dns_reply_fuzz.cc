// Arbitrary DNS replies: the parser rejects or reads them, never reads out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brask/utils/host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)brask::utils::ParseDnsReply(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
