// The zlib coder module outside an engine: preloading, and a coder whose answers have nowhere
// to go (they are dropped and freed).
#include "luac_framework/lib/portable/3rd/zlib/luac_zlib.h"

#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "luac_framework/lib/common/rbuffer/luac_rbuffer.h"
#include "luac_framework/lib/portable/zarvo/zarvo_threadpool.h"
#include "luac_framework/luac/luac_adapter.h"

namespace {

TEST(LuacZlibTest, PreloadLeavesTheStackAndNeedsNoEngine) {
  ASSERT_EQ(ZarvoThreadPool_Init(), 0);
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  lua_pushinteger(L, 7);
  luac_loadzlibcodecs(L);
  EXPECT_EQ(lua_gettop(L), 1);
  EXPECT_EQ(lua_tointeger(L, 1), 7);
  luac_loadzlibcodecs(nullptr);
  // Without an engine the answers are dropped; stop still waits for the worker.
  const char* code =
      "local c, rc = zlib_coder.new(function() error('called') end, 'z')\n"
      "assert(c and rc == 0)\n"
      "for i = 1, 3 do assert(c:encode(string.rep('a', 1000 * i)) == 0) end\n"
      "assert(c:decode('not zlib') == 0)\n"
      "c:stop()\n"
      "assert(c:encode('x') == -1)\n"
      "local d = zlib_coder.new(function() end, 'collected')\n"
      "d:encode('left to the collector')\n";
  ASSERT_EQ(luaL_dostring(L, code), LUA_OK) << lua_tostring(L, -1);
  lua_close(L);
  EXPECT_EQ(ZarvoThreadPool_Uninit(), 0);
}

// Every readable byte of a buffer whose data wraps round its end goes into the request.
TEST(LuacZlibTest, InputTakesAllOfAWrappedBuffer) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  luaL_requiref(L, "rbuffer", luaopen_rbuffer, 1);
  rbuffer* buf = rbuffer_new(8);
  ASSERT_EQ(rbuffer_write(buf, "123456", 6), 6u);
  char sink[6];
  ASSERT_EQ(rbuffer_read(buf, sink, 4), 4u);
  ASSERT_EQ(rbuffer_write(buf, "abcdef", 6), 6u);  // "56ab" then "cdef" from the start
  uint32_t run = 0;
  rbuffer_get_rptr(buf, &run);
  ASSERT_EQ(run, 4u);
  luacAdapter* box = luacAdapter_NewL(L);
  luaL_setmetatable(L, "rbuffer_meta");
  luacAdapter_Box(box, LUAC_CLASS_RBUFFER, buf);
  const int at = lua_gettop(L);
  int code = 0;
  rbuffer* in = luac_zlib_input(L, at, &code);
  ASSERT_NE(in, nullptr);
  uint32_t n = 0;
  const uint8_t* p = rbuffer_get_rptr(in, &n);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), n), "56abcdef");
  EXPECT_EQ(rbuffer_datasize(buf), 8u);  // the given buffer is not consumed
  rbuffer_release(in);
  struct Case {
    const char* push;
    int code;
  };
  for (const Case& c : {Case{"return nil", -4}, Case{"return 5", -3}, Case{"return {}", -3},
                        Case{"return rbuffer.new(4)", -3}}) {
    SCOPED_TRACE(c.push);
    ASSERT_EQ(luaL_dostring(L, c.push), LUA_OK);
    EXPECT_EQ(luac_zlib_input(L, -1, &code), nullptr);
    EXPECT_EQ(code, c.code);
    lua_pop(L, 1);
  }
  EXPECT_EQ(luac_zlib_input(L, lua_gettop(L) + 1, &code), nullptr);
  EXPECT_EQ(code, -4);
  lua_close(L);
}

}  // namespace
