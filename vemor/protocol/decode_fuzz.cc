// Decoder fuzz target: any input either decodes, or fails with code 10401 and one of the
// decoder's fixed texts. A decoded message re-encodes and decodes back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vemor/protocol/v1.h"
#include "vemor/protocol/v2.h"

#ifndef VEMOR_FUZZ_MESSAGE
#define VEMOR_FUZZ_MESSAGE LoaderInput
#endif

namespace {

bool KnownText(const std::string& t) {
  static constexpr std::string_view kFixed[] = {"unexpected EOF", "proto: integer overflow",
                                                "proto: negative length found during unmarshaling"};
  for (std::string_view f : kFixed) {
    if (t == f) return true;
  }
  const auto starts = [&](std::string_view p) { return t.compare(0, p.size(), p) == 0; };
  if (starts("proto: wrong wireType = ") || starts("proto: illegal wireType ")) return true;
  if (starts("proto: ") && (t.find(": wiretype end group for non-group") != std::string::npos ||
                            t.find(": illegal tag ") != std::string::npos)) {
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Message = vemor::protocol::VEMOR_FUZZ_MESSAGE;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Message m;
  base::Status s = m.Decode(in);
  if (!s.ok()) {
    if (s.code() != 10401 || !KnownText(s.text())) std::abort();
    return 0;
  }
  const std::string out = m.Encode();
  if (out.size() != m.ByteSize()) std::abort();
  Message back;
  if (!back.Decode(out).ok() || !(back == m)) std::abort();
  (void)m.String();
  return 0;
}
