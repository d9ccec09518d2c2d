// Any bytes as a caller's propagation text: no crash, and a usable one travels unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korrin/vrindle/vrindle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static korrin::vrindle::Library lib;
  std::string_view meta(reinterpret_cast<const char*>(data), size);
  korrin::vrindle::SpanPtr sp = lib.FromMeta(meta, 2);
  if (sp) {
    if (sp->Meta() != meta) std::abort();
    sp->Start().WithTag("k", "v").End();
    (void)sp->ToString();
    (void)sp->Next(2)->Meta();
  }
  return 0;
}
