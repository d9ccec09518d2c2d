// The built-in script modules "rbuffer" and "ini" in a plain Lua state, driven by snippets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "luac_framework/lib/common/ini/ini.h"
#include "luac_framework/lib/common/ini/ini_testing.h"
#include "luac_framework/lib/common/rbuffer/rbuffer.h"
#include "test/support/heap_spy.h"
#include "luac_framework/luac/luac.h"
#include "luac_framework/luac/luac_adapter.h"
#include "luac_framework/luac/luac_prelibs.h"

// The state's heap goes around the heap spy (which then sees only the native side), counted here
// and failing on demand.
extern "C" void* __real_realloc(void* ptr, std::size_t size);
extern "C" void __real_free(void* ptr);

namespace {

using zarvo::testing::HeapCall;
using zarvo::testing::HeapSpy;

struct LuaHeap {
  long live = 0;         // blocks held by the state
  long fail_after = -1;  // growing allocations fail once this many more succeeded (-1: never)
};

void* TestAlloc(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* heap = static_cast<LuaHeap*>(ud);
  if (nsize == 0) {
    if (ptr != nullptr) {
      __real_free(ptr);
      --heap->live;
    }
    return nullptr;
  }
  if (ptr == nullptr || nsize > osize) {
    if (heap->fail_after == 0) return nullptr;
    if (heap->fail_after > 0) --heap->fail_after;
  }
  void* p = __real_realloc(ptr, nsize);
  if (p != nullptr && ptr == nullptr) ++heap->live;
  return p;
}

// New blocks minus freed blocks among the recorded native heap calls.
int NativeLive(const HeapSpy& spy) {
  int live = 0;
  for (const HeapCall& c : spy.Calls()) {
    if (c.kind == HeapCall::kFree && c.ptr != nullptr) --live;
    if (c.kind != HeapCall::kFree && c.ptr == nullptr && c.result != nullptr) ++live;
  }
  return live;
}

lua_State* NewState(LuaHeap* heap) {
  lua_State* L = lua_newstate(TestAlloc, heap);
  luaL_openlibs(L);
  EXPECT_EQ(luac_loadprelibs(L), 0);
  return L;
}

// The values on the stack above base, one text each ("nil", "true", "n:3", "s:abc", "u"),
// written into fixed storage so that no heap call is made while the spy records.
struct Values {
  int count = 0;
  char text[8][512];
};
void Collect(lua_State* L, int base, Values* out) {
  out->count = lua_gettop(L) - base;
  for (int i = 0; i < out->count && i < 8; ++i) {
    const int at = base + 1 + i;
    char* t = out->text[i];
    switch (lua_type(L, at)) {
      case LUA_TNIL:
        std::snprintf(t, 512, "nil");
        break;
      case LUA_TBOOLEAN:
        std::snprintf(t, 512, "%s", lua_toboolean(L, at) ? "true" : "false");
        break;
      case LUA_TNUMBER:
        std::snprintf(t, 512, "n:%.14g", lua_tonumber(L, at));
        break;
      case LUA_TSTRING: {
        size_t len = 0;
        const char* s = lua_tolstring(L, at, &len);
        std::snprintf(t, 512, "s:%.*s", static_cast<int>(len < 500 ? len : 500), s);
        break;
      }
      case LUA_TUSERDATA:
        std::snprintf(t, 512, "u");
        break;
      default:
        std::snprintf(t, 512, "%s", lua_typename(L, lua_type(L, at)));
    }
  }
}

std::string Key(const std::string& name, const std::string& rest) {
  std::string line = name;
  if (line.size() < 32) line.append(32 - line.size(), ' ');
  return line + rest + "\r\n";
}

struct Snippet {
  const char* code;
  std::vector<std::string> want;
};

const std::string kExampleBuilt = "[net]\r\n" + Key("port", " = 80 ;web") + "\r\n; end\r\n";

const std::vector<Snippet>& Snippets() {
  static const std::vector<Snippet> snippets = {
      // rbuffer.new
      {"return rbuffer.new(16):len(), rbuffer.new(16):availspace()", {"n:0", "n:16"}},
      {"return rbuffer.new('abc'):len(), rbuffer.new('abc'):availspace()", {"n:3", "n:0"}},
      {"return rbuffer.new(3.9):availspace()", {"n:3"}},
      {"return select('#', rbuffer.new(''))", {"n:0"}},
      {"return select('#', rbuffer.new(0))", {"n:0"}},
      {"return select('#', rbuffer.new({}))", {"n:0"}},
      {"return select('#', rbuffer.new())", {"n:0"}},
      {"return select('#', rbuffer.new(-1))", {"n:0"}},
      {"return select('#', rbuffer.new(1/0))", {"n:0"}},
      {"return select('#', rbuffer.new(0/0))", {"n:0"}},
      {"return select('#', rbuffer.new(2^31))", {"n:0"}},
      // sub, append
      {"local b = rbuffer.new('abcd') local s = b:sub(1, 2) return tostring(s), b:len(), s:len()",
       {"s:bc", "n:4", "n:2"}},
      {"local b = rbuffer.new('abcd') return select('#', b:sub(1)), select('#', b:sub())",
       {"n:0", "n:0"}},
      {"local b = rbuffer.new(8) b:append(rbuffer.new('abcd')) return b:sub(4, 1):len(), "
       "select('#', b:sub(8, 1))",
       {"n:0", "n:0"}},
      {"local a = rbuffer.new(8) local b = rbuffer.new('xyz') return a:append(b), b:len(), "
       "tostring(a)",
       {"n:3", "n:3", "s:xyz"}},
      {"local a = rbuffer.new(2) return a:append(rbuffer.new('xyz')), tostring(a)",
       {"n:2", "s:xy"}},
      {"local a = rbuffer.new(8) return select('#', a:append(5)), select('#', a:append())",
       {"n:0", "n:0"}},
      // __add
      {"local a, b = rbuffer.new('ab'), rbuffer.new('cd') local c = a + b "
       "return tostring(c), a:len(), b:len(), rawequal(c, a), rawequal(c, b)",
       {"s:abcd", "n:0", "n:0", "false", "false"}},
      {"local a = rbuffer.new('ab') return rawequal(a + rbuffer.new(4), a), rawequal(a + 5, a)",
       {"true", "true"}},
      {"local a, b = rbuffer.new(4), rbuffer.new('cd') return rawequal(a + b, b), "
       "rawequal(5 + b, b)",
       {"true", "true"}},
      // __tostring, release
      {"return tostring(rbuffer.new(4))", {"nil"}},
      {"local b = rbuffer.new('ab') b:release() return select('#', b:len()), select('#', "
       "b:release())",
       {"n:0", "n:0"}},
      {"local b = rbuffer.new('ab') return select('#', b.len(5)), select('#', b.len({}))",
       {"n:0", "n:0"}},
      // ini.new and get
      {"local s = ini.new(nil, '[a]\\nk=v') return s:get('a', 'k')", {"s:v"}},
      {"local s = ini.new(nil, '[a]\\nk=v') return select('#', s:get('a', 'k', 'x')), "
       "select('#', s:get('a')), select('#', s:get('a', 'missing'))",
       {"n:0", "n:0", "n:0"}},
      {"return select('#', ini.new('')), select('#', ini.new('', '[a]')), "
       "select('#', ini.new(nil)), select('#', ini.new({}, '[a]')), select('#', ini.new(nil, {}))",
       {"n:0", "n:0", "n:0", "n:0", "n:0"}},
      {"local b = rbuffer.new('[a]\\nk=1') local s = ini.new('n', b) return s:get('a', 'k'), "
       "b:len()",
       {"s:1", "n:0"}},
      {"return ini.new(5, '[1]\\n2=3'):get(1, 2)", {"s:3"}},
      // set, remove, build
      {"local s = ini.new(nil, '') return s:set('a', 'k', 'w'), s:set('a', 'k'), "
       "s:set('a', nil, 'v'), s:get('a', 'k')",
       {"n:0", "n:-1", "n:-1", "s:w"}},
      {"local s = ini.new(nil, '') s:set('a', 'k', 'v', 'c') s:set('a', 'j', 'v', 'c', 'x') "
       "return s:build()",
       {"s:[a]\r\n" + Key("k", " = v ;c") + Key("j", " = v")}},
      {"local s = ini.new(nil, '[a]\\nk=1\\nj=2\\n[b]\\nx=1') s:remove('a', 'k') s:remove('b') "
       "return s:build()",
       {"s:[a]\r\n" + Key("j", " = 2")}},
      // The key only with exactly three values: four remove the whole section.
      {"local s = ini.new(nil, '[a]\\nk=1') s:remove('a', 'k', 'extra') return select('#', "
       "s:build())",
       {"n:0"}},
      {"local s = ini.new(nil, '[a]\\nk=1') s:remove() return select('#', s:build())", {"n:0"}},
      {"return ini.new(nil, '[net]\\nport=80 ;web\\n\\n; end'):build()", {"s:" + kExampleBuilt}},
      // patch
      {"local s = ini.new(nil, '') return s:patch('[a]\\nk=1'), s:get('a', 'k')", {"n:0", "s:1"}},
      {"local s, b = ini.new(nil, ''), rbuffer.new('[a]\\nk=2') return s:patch(b), b:len(), "
       "s:get('a', 'k')",
       {"n:0", "n:0", "s:2"}},
      {"local s, o = ini.new(nil, '[a]\\nk=1'), ini.new(nil, '[b]\\nx=2') "
       "return s:patch(o), s:get('b', 'x'), o:get('b', 'x'), o:build() == '[b]\\r\\n' .. "
       "string.format('%-32s', 'x') .. ' = 2\\r\\n'",
       {"n:0", "s:2", "s:2", "true"}},
      {"local s, o = ini.new(nil, ''), ini.new(nil, '') return s:patch(o)", {"n:-2"}},
      {"local s, b = ini.new(nil, ''), rbuffer.new('x') b:release() "
       "return s:patch(io.stdout), s:patch(b), s:patch({}), s:patch(), s:patch(5)",
       {"n:0", "n:0", "n:-3", "n:-3", "n:-3"}},
      {"local t = '[s]\\r\\nk' .. string.rep(' ', 31) .. ' = ' .. string.rep('x', 1048576) .. "
       "'\\r\\n' return ini.new(nil, t):build() == t",
       {"true"}},
  };
  return snippets;
}

// One snippet in a state of its own over a counting heap, watched by the heap spy: with fail >= 0
// the collector is stopped and growing allocations fail once that many more succeeded. The
// call's result, its values (when got is given) and the blocks of either heap still live once
// the state is closed.
struct StateRun {
  int rc, lua_live, native_live;
};
StateRun RunInState(const char* code, long fail, Values* got) {
  StateRun r{};
  LuaHeap heap;
  HeapSpy spy;
  lua_State* L = NewState(&heap);
  const int base = lua_gettop(L);
  r.rc = luaL_loadstring(L, code);
  if (r.rc == LUA_OK) {
    if (fail >= 0) {
      lua_gc(L, LUA_GCSTOP, 0);
      heap.fail_after = fail;
    }
    r.rc = lua_pcall(L, 0, LUA_MULTRET, 0);
    heap.fail_after = -1;
  }
  if (got != nullptr) Collect(L, base, got);
  lua_close(L);
  r.lua_live = static_cast<int>(heap.live);
  r.native_live = NativeLive(spy);
  return r;
}

TEST(LuacModulesTest, SnippetsInAPlainState) {
  for (const Snippet& s : Snippets()) {
    SCOPED_TRACE(s.code);
    Values got;
    const StateRun r = RunInState(s.code, -1, &got);
    ASSERT_EQ(r.rc, LUA_OK) << got.text[0];
    std::vector<std::string> values(got.text, got.text + got.count);
    EXPECT_EQ(values, s.want);
    EXPECT_EQ(r.lua_live, 0);
    EXPECT_EQ(r.native_live, 0);
  }
}

// Every growing allocation of the state fails in turn inside each snippet: a memory error at
// most, and both heaps balanced after the state is closed. The collector is stopped while
// allocations fail: the runtime drops a finalizer whose own call runs out of memory, which no
// module can prevent; lua_close runs every pending one.
TEST(LuacModulesTest, FailedStateAllocationsInsideEveryMethod) {
  int memory_errors = 0;
  for (const Snippet& s : Snippets()) {
    if (std::strstr(s.code, "1048576") != nullptr) continue;  // the big one costs too much
    SCOPED_TRACE(s.code);
    for (long fail = 0;; ++fail) {
      const StateRun r = RunInState(s.code, fail, nullptr);
      ASSERT_TRUE(r.rc == LUA_OK || r.rc == LUA_ERRMEM || r.rc == LUA_ERRRUN) << fail;
      ASSERT_EQ(r.lua_live, 0) << fail;
      ASSERT_EQ(r.native_live, 0) << fail;
      if (r.rc == LUA_OK) break;
      memory_errors += r.rc == LUA_ERRMEM;
      ASSERT_LT(fail, 5000);
    }
  }
  EXPECT_GT(memory_errors, 100);
}

TEST(LuacModulesTest, BoxesClassRowsAndLoading) {
  EXPECT_EQ(luac_loadprelibs(nullptr), -1);
  EXPECT_STREQ(luac_getmetaname(4), "rbuffer_meta");
  EXPECT_STREQ(luac_getmetaname(5), "ini_meta");
  EXPECT_EQ(luac_getmetaname(11), nullptr);

  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  ASSERT_EQ(luac_loadprelibs(L), 0);
  lua_getglobal(L, "rbuffer");
  EXPECT_EQ(lua_type(L, -1), LUA_TTABLE);
  lua_getglobal(L, "ini");
  EXPECT_EQ(lua_type(L, -1), LUA_TTABLE);
  lua_settop(L, 0);

  // A store named by a number; its box holds the store.
  ASSERT_EQ(luaL_dostring(L, "return ini.new(5, '[a]')"), LUA_OK);
  luacAdapter* box = lua_toluacadapter(L, -1, nullptr);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(luacAdapter_GetCLS(box), 5u);
  EXPECT_STREQ(ini_GetName(static_cast<ini_store*>(luacAdapter_GetCObj(box))), "5");
  lua_settop(L, 0);

  // Another library's userdata is no box; a box's payload follows it.
  ASSERT_EQ(luaL_dostring(L, "return io.stdout"), LUA_OK);
  void* payload = &payload;
  EXPECT_EQ(lua_toluacadapter(L, -1, &payload), nullptr);
  EXPECT_EQ(payload, nullptr);
  lua_settop(L, 0);
  luacAdapter* with = lua_newluacadapter(L, 24, &payload);
  ASSERT_NE(with, nullptr);
  EXPECT_EQ(payload, static_cast<void*>(with + 1));
  EXPECT_EQ(lua_toluacadapter(L, -1, &payload), with);
  EXPECT_EQ(payload, static_cast<void*>(with + 1));
  EXPECT_EQ(luacAdapter_GetCObj(with), nullptr);
  lua_settop(L, 0);

  // A buffer that another holder keeps survives the collection of its box.
  ASSERT_EQ(luaL_dostring(L, "return rbuffer.new('keep')"), LUA_OK);
  auto* buf = static_cast<rbuffer*>(luacAdapter_GetCObj(lua_toluacadapter(L, -1, nullptr)));
  ASSERT_NE(buf, nullptr);
  cOOPBase_AddReference(buf);
  lua_settop(L, 0);
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_EQ(rbuffer_datasize(buf), 4u);
  EXPECT_EQ(rbuffer_release(buf), 0u);
  lua_close(L);
}

}  // namespace
