// A host that embeds the runtime framework: opens libtessik.so by its bare name, as an
// application would, starts the framework, loads the built-in "dkjson" module and runs it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include "test/support/temp_dir.h"
}

namespace {

struct LmodHeader {
  char name[16];
  uint32_t bodyLength, codeSize, bodyHash;
  char description[9];
  uint32_t ver, v_sdk, stamp, flags;
};
// Must match the library's own layout member for member: the test reads code and codeLength
// straight from the returned pointer, so a changed size of engineName would shift both.
struct LmodEntry {
  LmodHeader* header;
  char engineName[80];
  char* code;
  uint32_t codeLength;
};

TEST(LuacHostTest, StartsLoadsAModuleAndStops) {
  // RTLD_NOW makes an unresolved symbol fail here instead of at a later call; RTLD_LOCAL keeps the
  // library's symbols out of global scope, so each function is fetched through the handle.
  void* lib = dlopen("libtessik.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto init = reinterpret_cast<int (*)(const char*, const char*, const char*, const char*)>(
      dlsym(lib, "luacFramework_Init"));
  auto uninit = reinterpret_cast<int (*)()>(dlsym(lib, "luacFramework_Uninit"));
  auto version = reinterpret_cast<const char* (*)()>(dlsym(lib, "luacFramework_GetVersion"));
  auto load =
      reinterpret_cast<LmodEntry* (*)(const char*, const char*, int*)>(dlsym(lib, "lmod_load"));
  auto release = reinterpret_cast<void (*)(LmodEntry*)>(dlsym(lib, "lmod_entry_release"));
  ASSERT_TRUE(init && uninit && version && load && release);

  const ::test::TempDir dir("luac_host");
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(init(dir.path().c_str(), nullptr, nullptr, nullptr), 0);
  EXPECT_STREQ(version(), "5.0.37.1181");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/helvor"));
  // Starts at -1 so that the 0 expected below proves load wrote it.
  int status = -1;
  LmodEntry* m = load("dkjson", nullptr, &status);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(status, 0);
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  // The explicit length means the code needs no terminating zero.
  ASSERT_EQ(luaL_loadbuffer(L, m->code, m->codeLength, "dkjson"), LUA_OK);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
  // Pops the single result kept by the pcall and names it for the next chunk.
  lua_setglobal(L, "json");
  ASSERT_EQ(luaL_dostring(L, "return json.encode({a=1})"), LUA_OK);
  // Compared before lua_close, which frees the string.
  EXPECT_STREQ(lua_tostring(L, -1), "{\"a\":1}");
  lua_close(L);
  release(m);
  EXPECT_EQ(uninit(), 0);
  dlclose(lib);
}

}  // namespace
