// Random containers and patches through the loader's checks and tables: no crash, nothing
// allocated past the code-size cap.
#include <cstddef>
#include <cstdint>

#include "luac_framework/lloader/lloader.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    lua_add_init();
    lua_dynadd_init();
    luaLoader_Init();
    return true;
  }();
  (void)ready;
  if (size > (1u << 20)) return 0;
  const uint32_t n = static_cast<uint32_t>(size);
  ZarvoMemory_DebugFree(__FILE__, __LINE__, check_lmodbin("f", data, n));
  if (lua_add_addlmod("f", data, n) == 0) {
    int status = 0;
    lmod_entry_release(lmod_load("f", nullptr, &status));
    lua_add_dellmod("f");
  }
  update_lmodpatch(data, n);
  lua_dynadd_clear();
  return 0;
}
