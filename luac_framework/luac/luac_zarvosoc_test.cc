// The "zarvosoc" module outside any engine: events posted by engine name find no engine and
// are dropped (and freed), and the object still closes cleanly.
#include "luac_framework/luac/luac_zarvosoc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "luac_framework/lib/portable/zarvo/zarvo_socket.h"
#include "luac_framework/lib/portable/zarvo/zarvo_threadpool.h"
#include "luac_framework/luac/luac_adapter.h"
#include "luac_framework/luac/luac_prelibs.h"

namespace {

TEST(ZarvosocTest, EventsForNoEngineAreDropped) {
  ASSERT_EQ(ZarvoThreadPool_Init(), 0);
  ASSERT_EQ(ZarvoSocketMgr_Init(), 0);
  // Bound and not listening: connecting there is refused.
  const int held = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));

  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  ASSERT_EQ(luac_loadprelibs(L), 0);
  const std::string code =
      "local s, rc = zarvosoc.open('inet', 'tcp', '', function() error('called') end, 'e')\n"
      "assert(s and rc == 0)\n"
      "local c = s:connect('127.0.0.1', " +
      port +
      ")\n"
      "assert(c == 0 or c == 10202, c)\n"
      "s:send('queued before the refusal')\n"
      "s:close()\n"
      "zarvosoc.open('inet', 'udp', '', print, 'left to the collector')\n";
  EXPECT_EQ(luaL_dostring(L, code.c_str()), LUA_OK) << lua_tostring(L, -1);
  lua_close(L);
  close(held);
  EXPECT_EQ(ZarvoSocketMgr_Uninit(), 0);
  EXPECT_EQ(ZarvoThreadPool_Uninit(), 0);
}

}  // namespace
