// libFuzzer target: any input given to every message's decoder (and the session text reader)
// must fail cleanly or decode to a message that re-encodes and decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brask/utils/messages.h"

namespace {

template <typename M>
void RoundTrip(std::string_view in) {
  M m;
  if (!m.Unmarshal(in).ok()) return;
  auto bytes = m.Marshal();
  if (!bytes.ok() || bytes->size() != m.Size()) std::abort();
  M again;
  if (!again.Unmarshal(*bytes).ok() || !(again == m)) std::abort();
  (void)m.String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  RoundTrip<brask::utils::Session>(in);
  RoundTrip<brask::utils::DataMeta>(in);
  RoundTrip<brask::utils::ReqData>(in);
  RoundTrip<brask::utils::ResData>(in);
  RoundTrip<brask::utils::Request>(in);
  RoundTrip<brask::utils::Response>(in);
  brask::utils::Session s;
  if (brask::utils::ParseSessionText(in, &s).ok()) {
    brask::utils::Session back;
    if (!brask::utils::ParseSessionText(s.String(), &back).ok() || !(back == s)) std::abort();
  }
  return 0;
}
