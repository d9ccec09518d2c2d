// Any bytes as a span batch: no crash; whatever decodes encodes and decodes to the same lists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korrin/vrindle/span_batch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korrin::vrindle::SpanBatch b;
  if (!b.Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size)).ok()) return 0;
  base::Result<std::string> out = b.Marshal();
  if (!out.ok()) std::abort();
  korrin::vrindle::SpanBatch again;
  if (!again.Unmarshal(*out).ok() || again.TraceIds != b.TraceIds || again.Tags != b.Tags ||
      again.Endpoint != b.Endpoint || *again.Marshal() != *out) {
    std::abort();
  }
  (void)b.String();
  return 0;
}
