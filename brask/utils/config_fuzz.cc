// Arbitrary configuration texts: set-up, getters and pushes never crash or throw.
#include <cstddef>
#include <cstdint>
#include <string>

#include "brask/utils/config.h"

// Only a text that loads reaches the getters. The push takes the second half of the input, which
// can begin in the middle of a line, so it may be accepted or refused.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto c = brask::utils::newBytesReader(text);
  if (!c.ok()) return 0;
  auto& cfg = **c;
  for (const auto& s : cfg.GetSecs()) {
    (void)cfg.GetString(s, "a");
    (void)cfg.GetInt(s, "a");
    (void)cfg.GetInt64(s, "b");
    (void)cfg.GetBool(s, "c");
    (void)cfg.GetSection(s);
  }
  (void)cfg.GetTopSecs();
  (void)cfg.OnConfigFileChanged(text.substr(size / 2));
  return 0;
}
