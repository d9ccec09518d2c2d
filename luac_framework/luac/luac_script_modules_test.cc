// The script modules "shell", "helper" and "logger" outside any engine: their tables, calls that
// must never raise, the injected tick, the device identifier, callback texts, and failed state
// allocations inside the functions that hold native memory (leaks show up under LeakSanitizer).
// Their behaviour inside engines is covered by the script tests beside this file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "luac_framework/lib/portable/zarvo/zarvo_sys.h"
#include "luac_framework/luac/luac_adapter.h"
#include "luac_framework/luac/luac_prelibs.h"
#include "luac_framework/luac/luac_shell.h"
#include "test/support/temp_dir.h"

namespace {
std::atomic<bool> g_inject{false};
std::atomic<uint32_t> g_tick{0};
std::string g_scratch;
}  // namespace

extern "C" {
uint32_t __real_ZarvoSys_GetTickCount(void);
uint32_t __wrap_ZarvoSys_GetTickCount(void) {
  return g_inject ? g_tick.load() : __real_ZarvoSys_GetTickCount();
}
// The device identifier's two files lie in a scratch directory.
const char* __wrap_ZarvoSysMarkerPath(void) {
  static std::string path;
  path = g_scratch + "/marker";
  return path.c_str();
}
int __wrap_ZarvoSysIdentifierPath(char* out, size_t size) {
  return std::snprintf(out, size, "%s/identifier", g_scratch.c_str());
}
}

namespace {

namespace fs = std::filesystem;

struct Heap {
  long fail_after = -1;  // growing allocations fail once this many more succeeded (-1: never)
};

void* TestAlloc(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* heap = static_cast<Heap*>(ud);
  if (nsize == 0) {
    std::free(ptr);
    return nullptr;
  }
  if (ptr == nullptr || nsize > osize) {
    if (heap->fail_after == 0) return nullptr;
    if (heap->fail_after > 0) --heap->fail_after;
  }
  return std::realloc(ptr, nsize);
}

lua_State* NewState(Heap* heap) {
  lua_State* L = lua_newstate(TestAlloc, heap);
  luaL_openlibs(L);
  EXPECT_EQ(luac_loadprelibs(L), 0);
  return L;
}

// Runs code and gives its results as texts ("nil", "true", "n:3", "s:abc", "u"), or the error.
std::vector<std::string> Eval(lua_State* L, const char* code) {
  const int base = lua_gettop(L);
  std::vector<std::string> out;
  if (luaL_loadstring(L, code) != LUA_OK || lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
    out.push_back(std::string("error: ") + lua_tostring(L, -1));
    lua_settop(L, base);
    return out;
  }
  char text[512];
  for (int at = base + 1; at <= lua_gettop(L); ++at) {
    switch (lua_type(L, at)) {
      case LUA_TNIL:
        std::snprintf(text, sizeof text, "nil");
        break;
      case LUA_TBOOLEAN:
        std::snprintf(text, sizeof text, "%s", lua_toboolean(L, at) ? "true" : "false");
        break;
      case LUA_TNUMBER:
        std::snprintf(text, sizeof text, "n:%.14g", lua_tonumber(L, at));
        break;
      case LUA_TSTRING:
        std::snprintf(text, sizeof text, "s:%s", lua_tostring(L, at));
        break;
      case LUA_TUSERDATA:
        std::snprintf(text, sizeof text, "u");
        break;
      default:
        std::snprintf(text, sizeof text, "%s", luaL_typename(L, at));
    }
    out.push_back(text);
  }
  lua_settop(L, base);
  return out;
}

// A state over a counting heap with the built-in modules, for each case; the injected tick and
// the scratch directory (process-wide) are put back after it.
class ScriptModulesTest : public ::testing::Test {
 protected:
  void SetUp() override { L_ = NewState(&heap_); }
  void TearDown() override {
    lua_close(L_);
    g_inject = false;
    g_scratch.clear();
  }
  Heap heap_;
  lua_State* L_ = nullptr;
};

const std::set<std::string> kShell = {
    "exit",         "start",     "postmessage", "regcb",           "callc",       "starttimer",
    "canceltimer",  "openenv",   "closeenv",    "setenv",          "getenv",      "rmenvkey",
    "querymacro",   "opencfg",   "closecfg",    "savecfg",         "getcfg",      "setcfg",
    "removecfg",    "updatecfg", "lmodinfo",    "updatelmodpatch", "time",        "millitime",
    "gettimeofday", "tick",      "localtime",   "mktime",          "ntpprocess",  "sysinfo",
    "sdkinfo",      "support",   "getmemfree",  "getcpuproctime",  "getcpuoccupy"};
const std::set<std::string> kHelper = {"dec2hex", "randstring", "md5string",
                                       "ipv",     "encrypt",    "decrypt"};
const std::set<std::string> kLogger = {"error", "warning", "trace", "info",       "verbose", "perf",
                                       "debug", "open",    "read",  "readcached", "dump"};

TEST_F(ScriptModulesTest, PlainTablesOfFunctions) {
  lua_State* L = L_;
  const struct {
    const char* global;
    const std::set<std::string>* names;
  } modules[] = {{"shell", &kShell}, {"helper", &kHelper}, {"logger", &kLogger}};
  for (const auto& m : modules) {
    SCOPED_TRACE(m.global);
    lua_getglobal(L, m.global);
    ASSERT_EQ(lua_type(L, -1), LUA_TTABLE);
    EXPECT_FALSE(lua_getmetatable(L, -1));
    std::set<std::string> got;
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
      EXPECT_EQ(lua_type(L, -1), LUA_TFUNCTION) << lua_tostring(L, -2);
      got.insert(lua_tostring(L, -2));
      lua_pop(L, 1);
    }
    EXPECT_EQ(got, *m.names);
    lua_pop(L, 1);
  }
}

// Outside an engine, with the framework stopped, every function answers every argument list
// without a script error (Base64 of a table aside, which raises the argument error).
TEST_F(ScriptModulesTest, NoCallRaises) {
  lua_State* L = L_;
  const char* code =
      "local function args(...) return {n = select('#', ...), ...} end\n"
      "local lists = {args(), args('x'), args({}), args(1, 2), args('x', 'y', 'z'),"
      "               args(nil, 'x'), args(1, 2, 3, 4, 5, 6, 7, 8),"
      "               args(rbuffer.new('b'), rbuffer.new('c')), args('e', 'k', 1),"
      "               args(1, 2, 3, 4, 5, 6, 7)}\n"
      "local failed = {}\n"
      "for _, m in ipairs({'shell', 'helper', 'logger'}) do\n"
      "  for name, f in pairs(_G[m]) do\n"
      "    for i, args in ipairs(lists) do\n"
      "      local ok, err = pcall(f, table.unpack(args, 1, args.n))\n"
      "      if not ok then failed[#failed + 1] = m .. '.' .. name .. ' ' .. i .. ': ' .. err end\n"
      "    end\n"
      "  end\n"
      "end\n"
      "local ok = pcall(helper.encrypt, 'base64', {})\n"
      "return table.concat(failed, '; '), ok";
  EXPECT_EQ(Eval(L, code), (std::vector<std::string>{"s:", "false"}));
  // The functions that need an engine answer as the layers do without one.
  EXPECT_EQ(Eval(L,
                 "return shell.regcb('e', 'cb', print), shell.starttimer(1, print, true, 'n'),"
                 " shell.start('m'), shell.postmessage('e', 1)"),
            (std::vector<std::string>{"n:10106", "n:10106", "n:10106", "n:10106"}));
  EXPECT_EQ(Eval(L, "logger.open('x.log') return logger.read()"), std::vector<std::string>{});
}

TEST_F(ScriptModulesTest, TickWrapsAtTwoToThe32) {
  lua_State* L = L_;
  g_inject = true;  // TearDown puts the real tick back
  const struct {
    uint32_t tick;
    const char* want;
  } cases[] = {{0xffffffffu, "n:4294967295"}, {0, "n:0"}, {1, "n:1"}};
  for (const auto& c : cases) {
    g_tick = c.tick;
    EXPECT_EQ(Eval(L, "return shell.tick()"), std::vector<std::string>{c.want});
  }
}

TEST_F(ScriptModulesTest, DeviceIdentifier) {
  // The identifier is built, and its two files written, once per process: the scratch folder is
  // one for the whole program (it goes when the program ends), so that a repeated run of the case
  // finds the first run's files.
  static const ::test::TempDir dir("luac_script_modules");
  ASSERT_FALSE(dir.path().empty());
  g_scratch = dir.path();
  lua_State* L = L_;
  const std::vector<std::string> got = Eval(L, "return shell.sysinfo('dvc')");
  const char* id = ZarvoSys_GetDeviceID();
  if (id == nullptr) {
    EXPECT_EQ(got, std::vector<std::string>{});
  } else {
    EXPECT_EQ(got, std::vector<std::string>{std::string("s:") + id});
    EXPECT_EQ(std::string(id).rfind("helvor_mac=", 0), 0u) << id;
  }
  EXPECT_TRUE(fs::exists(g_scratch + "/marker"));
}

TEST_F(ScriptModulesTest, CallbackTexts) {
  const std::string tag60(60, 't'), key63(63, 'k');
  const struct {
    std::string tag, key, want;
  } cases[] = {
      {"abc", "luaCb=f1a2b", "5[abc]luaCb=f1a2b"},
      {"", "timercb_1f", "2[]timercb_1f"},
      {"l_engine_name", "k", "15[l_engine_name]k"},
      // cut at 127 characters and the terminator
      {tag60, key63, ("62[" + tag60 + "]" + key63).substr(0, 127)},
  };
  for (const auto& c : cases) {
    char text[LUAC_SHELL_TEXT_SIZE];
    const int len = luac_shell_cbtext(text, c.tag.c_str(), c.key.c_str());
    EXPECT_EQ(std::string(text), c.want);
    EXPECT_EQ(len, static_cast<int>(c.want.size()));
  }
}

// Every growing state allocation fails in turn inside calls that hold native memory: a memory
// error at most, and nothing of the native side left behind (LeakSanitizer). The collector is
// stopped while allocations fail: the runtime drops a finalizer whose own call runs out of
// memory, which no module can prevent; lua_close runs every pending one.
TEST_F(ScriptModulesTest, FailedStateAllocations) {
  const struct {
    const char* code;
    std::vector<std::string> want;
  } snippets[] = {
      {"return helper.encrypt('rc4', rbuffer.new('data'), 'key'):len(),"
       " helper.encrypt('xor', 'abc', 1):len()",
       {"n:4", "n:4"}},
      {"return helper.encrypt('base64', 'hello'), helper.decrypt('base64', 'aGVsbG8='),"
       " helper.encrypt('url', 'a b'), helper.decrypt('url', 'a%20b')",
       {"s:aGVsbG8=", "s:hello", "s:a%20b", "s:a b"}},
      {"return helper.md5string(rbuffer.new('abc')), helper.dec2hex(255), helper.ipv('::1')",
       {"s:900150983cd24fb0d6963f7d28e17f72", "s:FF", "s:v6"}},
      {"shell.setenv('e', 'k', rbuffer.new('x')) shell.setenv('k', rbuffer.new('x'))"
       " return shell.updatecfg('c', rbuffer.new('[s]')), shell.getenv('e', 'k')",
       {"n:0"}},
      {"logger.dump(rbuffer.new('abc')) logger.info('x', 1, true, {})"
       " return shell.localtime():len(), logger.readcached('c', 1)",
       {"n:23"}},
  };
  for (const auto& s : snippets) {
    SCOPED_TRACE(s.code);
    {
      Heap heap;
      lua_State* L = NewState(&heap);
      EXPECT_EQ(Eval(L, s.code), s.want);
      lua_close(L);
    }
    for (long fail = 0;; ++fail) {
      Heap heap;
      lua_State* L = NewState(&heap);
      int rc = luaL_loadstring(L, s.code);
      if (rc == LUA_OK) {
        lua_gc(L, LUA_GCSTOP, 0);
        heap.fail_after = fail;
        rc = lua_pcall(L, 0, LUA_MULTRET, 0);
        heap.fail_after = -1;
      }
      lua_close(L);
      ASSERT_TRUE(rc == LUA_OK || rc == LUA_ERRMEM) << fail;
      if (rc == LUA_OK) break;
      ASSERT_LT(fail, 5000);
    }
  }
}

}  // namespace
