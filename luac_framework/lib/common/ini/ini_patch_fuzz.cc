// Random bytes patched into a store: no crash; the built text, patched into a new store, builds
// to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "luac_framework/lib/common/ini/ini.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  ini_store* s = ini_New(nullptr, "; head\n[a]\nk = v ;c\n\n[b]\nx: 1\n");
  if (s == nullptr) std::abort();
  ini_PatchN(s, reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
  if (size > 2) ini_Set(s, "a", "k", size % 2 ? "" : nullptr, size % 3 ? nullptr : "n");
  uint32_t len1 = 0;
  char* first = ini_Build(s, &len1);
  ini_Release(s);
  if (first == nullptr) std::abort();  // the head lines are never removed
  ini_store* again = ini_New(nullptr, first);
  uint32_t len2 = 0;
  char* second = ini_Build(again, &len2);
  if (second == nullptr || len1 != len2 || std::memcmp(first, second, len1) != 0) std::abort();
  ZarvoMemory_Free(first);
  ZarvoMemory_Free(second);
  ini_Release(again);
  return 0;
}
