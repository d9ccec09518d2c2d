// Spill records and file names as read back from disk: never read outside the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "korrin/vrindle/spill.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = korrin::vrindle::RetrieveSpanInfo(in);
  if (r && r->traceId.size() != 32) __builtin_trap();
  std::string seg;
  if (korrin::vrindle::IsSpillDataName(in, &seg) && seg.size() != 13) __builtin_trap();
  return 0;
}
