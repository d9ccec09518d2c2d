// libFuzzer target: any input either fails to decode or decodes to an event that encodes and
// decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "korrin/zandle/avro.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ev = korrin::zandle::Deserialize({data, size});
  if (!ev) return 0;
  auto bytes = korrin::zandle::Serialize(*ev);
  if (!bytes.ok()) std::abort();
  auto again = korrin::zandle::Deserialize(*bytes);
  if (!again || !(*again == *ev)) std::abort();
  (void)ev->ToString();
  return 0;
}
