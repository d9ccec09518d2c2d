// The framework's interpreter: state memory, libraries, print, io, the package library, the
// native library registry and the native extension table.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "luac_framework/cfg_mgr.h"
#include "luac_framework/lengine/leng.h"
#include "luac_framework/lib/common/list/Qorvdict.h"
#include "luac_framework/lib/common/list/Qorvlist.h"
#include "luac_framework/lib/common/list/Qorvqueue.h"
#include "luac_framework/lib/common/logger/log_mgr.h"
#include "luac_framework/lib/common/rbuffer/rbuffer.h"
#include "luac_framework/lib/portable/zarvo/zarvo_file.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_string.h"
#include "luac_framework/lib/portable/zarvo/zarvo_sys.h"
#include "luac_framework/lib/portable/zarvo/zarvo_thread.h"
#include "luac_framework/lib/portable/zarvo/zarvo_threadpool.h"
#include "luac_framework/lloader/lmod_builder.h"
#include "luac_framework/lua/lua_add.h"
#include "luac_framework/lua/luac_lua.h"
#include "luac_framework/luac/luac.h"
#include "luac_framework/luac/luac_add.h"
#include "luac_framework/luac/luac_cleaner.h"
#include "luac_framework/luac/luac_adapter.h"
#include "luac_framework/luac/luac_export.h"
#include "luac_framework/luac/luac_logger.h"
#include "test/support/temp_dir.h"

// The memory layer calls of the states (linked with --wrap): live blocks counted.
extern "C" {
// The linker routes calls to these two functions to the __wrap_ versions, and the __real_ names
// reach the memory layer itself.
void* __real_ZarvoMemory_Realloc(void* ptr, uint32_t size);
void __real_ZarvoMemory_Free(void* ptr);
// Blocks gained minus blocks freed through the wrappers. Frees of blocks that came from elsewhere
// lower it too, so the tests compare it with an earlier reading, not with 0.
static long g_live = 0;
static uint32_t g_fail_from = UINT32_MAX;  // larger requests fail
// Only a new block raises the count: growing or shrinking an existing one leaves it alone. A
// refused request returns nullptr without touching ptr, as a failing realloc does, so the old
// block stays with its owner.
void* __wrap_ZarvoMemory_Realloc(void* ptr, uint32_t size) {
  void* p = size >= g_fail_from ? nullptr : __real_ZarvoMemory_Realloc(ptr, size);
  if (p != nullptr && ptr == nullptr) ++g_live;
  return p;
}
void __wrap_ZarvoMemory_Free(void* ptr) {
  if (ptr != nullptr) --g_live;
  __real_ZarvoMemory_Free(ptr);
}
}

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A scratch work directory "<dir>/helvor", the process logger writing to its ring (every
// module), and a state with the framework's libraries.
class LuaTest : public ::testing::Test {
 protected:
  // The directories come first, then the configuration with the log settings, then the logger and
  // the registry, and the state last. TearDown goes through them in reverse.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    ZarvoFsetworkdir(root_.c_str());
    ZarvoFsetlibdir(LUAC_EXT_DIR);
    work_ = root_ / "helvor";
    ASSERT_EQ(configMgr_Init(nullptr, "log_output=4,log_filter=-1,log_style=9,log_level=127"), 0);
    ASSERT_EQ(globalLogger_Init(nullptr, nullptr), 0);
    ASSERT_EQ(luac_add_init(), 0);
    luac_export_hooklua();
    L_ = luaL_newstate();
    ASSERT_NE(L_, nullptr);
    luaL_openlibs(L_);
    // Drops what starting up has logged, so that a test reads just its own lines.
    Ring();
  }
  void TearDown() override {
    // A test that closes the state itself sets L_ to nullptr, so that it is not closed twice here.
    // The state goes first because its finalizers and its libraries can still use what is shut
    // down next.
    if (L_ != nullptr) lua_close(L_);
    luac_add_uninit();
    globalLogger_Uninit();
    configMgr_Uninit();
  }
  // The process log's lines since the last call.
  std::string Ring() {
    // The reader hands over a buffer that is freed here after copying; nullptr becomes an empty
    // string. The free goes through the counting wrapper.
    uint32_t len = 0;
    char* data = logger_Read(globalLogger_GetInstance(), &len);
    std::string out = data != nullptr ? std::string(data, len) : "";
    ZarvoMemory_Free(data);
    return out;
  }
  // Runs code; the results as one text, each followed by "|"; "ERR:" and the message on an
  // error.
  std::string Run(const std::string& code) {
    // Values already on the stack stay below base and are left in place. The chunk name "=test"
    // makes messages start with "test:1:" for the first line. "return 1, nil" gives "1|nil|".
    const int base = lua_gettop(L_);
    if (luaL_loadbuffer(L_, code.data(), code.size(), "=test") != LUA_OK ||
        lua_pcall(L_, 0, LUA_MULTRET, 0) != LUA_OK) {
      std::string err = std::string("ERR:") + lua_tostring(L_, -1);
      lua_settop(L_, base);
      return err;
    }
    std::string out;
    for (int i = base + 1; i <= lua_gettop(L_); ++i) {
      // luaL_tolstring pushes the text it returns, and the loop's bound is the current top, so the
      // next line must pop it again; nil pushes nothing.
      out += lua_isnil(L_, i) ? "nil" : luaL_tolstring(L_, i, nullptr);
      if (!lua_isnil(L_, i)) lua_pop(L_, 1);
      out += "|";
    }
    lua_settop(L_, base);
    return out;
  }
  ::test::TempDir tmp_{"lua"};
  fs::path root_, work_;
  lua_State* L_ = nullptr;
};

TEST_F(LuaTest, StatesUseTheMemoryLayerAndCloseBalanced) {
  lua_close(L_);
  L_ = nullptr;
  // Taken after the fixture's state is gone, so its blocks do not blur the comparison.
  const long before = g_live;
  lua_State* L = luaL_newstate();
  ASSERT_NE(L, nullptr);
  luaL_openlibs(L);
  ASSERT_EQ(luaL_dostring(L, "local t = {} for i = 1, 1000 do t[i] = tostring(i) end"), LUA_OK);
  EXPECT_GT(g_live, before);
  lua_close(L);
  EXPECT_EQ(g_live, before);
  // Exhausted memory is the interpreter's memory error.
  L = luaL_newstate();
  luaL_openlibs(L);
  // The result needs 4 * 1024 * 1024 = 4194304 bytes in one piece, above the limit of 1 << 20 =
  // 1048576 set next, while the small requests of the run still succeed. The chunk is loaded
  // before the limit applies.
  ASSERT_EQ(luaL_loadstring(L, "local s = string.rep('x', 4 * 1024 * 1024)"), LUA_OK);
  g_fail_from = 1 << 20;
  EXPECT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRMEM);
  // The limit is a global and would otherwise reach into later tests.
  g_fail_from = UINT32_MAX;
  lua_close(L);
  EXPECT_EQ(g_live, before);
  // size 0 frees and gives NULL
  void* p = luac_lua_alloc(nullptr, nullptr, 0, 16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(luac_lua_alloc(nullptr, p, 16, 0), nullptr);
}

TEST_F(LuaTest, OnlyTheFrameworksLibrariesAreOpen) {
  EXPECT_EQ(Run("return type(coroutine), type(os), type(debug)"), "nil|nil|nil|");
  EXPECT_EQ(Run("return type(_G), type(package), type(table), type(io), type(string), "
                "type(bit32), type(math)"),
            "table|table|table|table|table|table|table|");
  // next gives nil for an empty table, so this shows that no loader is preset in preload.
  EXPECT_EQ(Run("return next(package.preload), package.loaded._G == _G"), "nil|true|");
  // searchers, path and cpath belong to the standard package library and are absent here, as
  // require goes through the module loader instead of a search path.
  EXPECT_EQ(Run("return type(package.loadlib), type(package.searchpath), type(package.seeall), "
                "type(package.loaded.string), package.searchers, package.path, package.cpath"),
            "function|function|function|table|nil|nil|nil|");
  EXPECT_EQ(Run("return type(require), type(rerequire), type(unload)"),
            "function|function|function|");
  lua_getfield(L_, LUA_REGISTRYINDEX, "_CLIBS");
  EXPECT_EQ(lua_type(L_, -1), LUA_TTABLE);
  lua_pop(L_, 1);
}

TEST_F(LuaTest, PrintWritesOneInfoLine) {
  // Nothing reaches standard output.
  std::fflush(stdout);
  // Descriptor 1 is pointed at a file during the call and put back from the saved copy. The flush
  // before keeps earlier output out of the file; the one after pushes out what print might have
  // buffered, before the descriptor changes back.
  const int saved = dup(1);
  const std::string out_file = (root_ / "stdout.txt").string();
  const int fd = open(out_file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  dup2(fd, 1);
  const std::string printed = Run("print(nil, true, 1.5, 'x')");
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(fd);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(Slurp(out_file), "");
  // The first 25 characters are not compared. Then come the level, the chunk, the line and the
  // arguments, with two spaces after each value, the last one included.
  EXPECT_EQ(Ring().substr(25), "[INF] [test:1:nil  true  1.5  x  ]\r\n");
  EXPECT_EQ(Run("print()"), "");
  EXPECT_EQ(Ring(), "");
  EXPECT_EQ(Run("\nprint(1e20, 0.1, {}, print)"), "");
  const std::string line = Ring();
  EXPECT_NE(line.find("[test:2:1e+20  0.1  table("), std::string::npos) << line;
  EXPECT_NE(line.find(") func("), std::string::npos) << line;
  EXPECT_EQ(Run("print(coroutine)"), "");  // nil
  EXPECT_NE(Ring().find(":nil  ]"), std::string::npos);
  // Long lines are cut (the text at 1023 characters, the log line too).
  EXPECT_EQ(Run("print(string.rep('y', 5000))"), "");
  const std::string cut = Ring();
  // The whole line comes to 1025 characters although 5000 were printed; the search below shows
  // that the text is cut, not dropped.
  EXPECT_EQ(cut.size(), 1025u);
  EXPECT_NE(cut.find(std::string(900, 'y')), std::string::npos);

  // Without a running script function: "?" and 0; every level 0 to 6, nothing at 7.
  lua_settop(L_, 0);
  lua_pushstring(L_, "direct");
  for (int level = 0; level <= 7; ++level) luac_logger_print(L_, level);
  const std::string direct = Ring();
  EXPECT_NE(direct.find("[ERR] [?:0:direct  ]"), std::string::npos) << direct;
  EXPECT_NE(direct.find("[DBG] [?:0:direct  ]"), std::string::npos) << direct;
  int lines = 0;
  for (size_t at = 0; (at = direct.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  EXPECT_EQ(lines, 7);
  lua_settop(L_, 0);
}

TEST_F(LuaTest, IoOpensThroughTheFileLayer) {
  // The file is placed in work_ and opened by its bare name, which shows that names are resolved
  // against the work directory and not the process's current one.
  std::ofstream(work_ / "a.txt") << "line1\nline2\n";
  EXPECT_EQ(Run("local f = io.open('a.txt') local t = f:read('*a') f:close() return t"),
            "line1\nline2\n|");
  EXPECT_EQ(Run("local f = io.open('./a.txt', 'r+b') local t = f:read('*l') f:close() return t"),
            "line1|");
  // Each mode fails at a different spot: a '+' after the 'b', a second 'b', an unknown first
  // letter, no letter at all, and a second '+'.
  for (const char* mode : {"rb+", "rbb", "x", "", "r++"}) {
    SCOPED_TRACE(mode);
    const std::string got = Run(std::string("return io.open('a.txt', '") + mode + "')");
    EXPECT_NE(got.find("invalid mode"), std::string::npos) << got;
  }
  EXPECT_EQ(Run("local f = io.open('b.txt', 'w') f:write('out') f:close()"), "");
  EXPECT_EQ(Slurp(work_ / "b.txt"), "out");
  EXPECT_EQ(Run("local n = 0 for l in io.lines('a.txt') do n = n + 1 end return n"), "2|");
  EXPECT_EQ(Run("io.input('a.txt') return io.read('*l')"), "line1|");
  // The close writes out the buffer; without it the file could still be empty when it is read
  // below.
  EXPECT_EQ(Run("io.output('c.txt') io.write('c') io.output():close()"), "");
  EXPECT_EQ(Slurp(work_ / "c.txt"), "c");
  // The message carries the name as the script gave it, not the resolved path. lines and input
  // raise an error, while io.open further down returns nil and a message.
  EXPECT_EQ(Run("return io.lines('missing.txt')"),
            "ERR:test:1: cannot open file 'missing.txt' (No such file or directory)");
  EXPECT_EQ(Run("return io.input('missing.txt')"),
            "ERR:test:1: cannot open file 'missing.txt' (No such file or directory)");
  EXPECT_EQ(Run("local f, e = io.open('missing.txt') return f, e ~= nil"), "nil|true|");
}

TEST_F(LuaTest, RequireRecordsAndUnload) {
  ASSERT_EQ(lua_add_init(), 0);
  // No module of that name has been added, so the loader finds nothing and require reports the
  // not-found status as its second result.
  EXPECT_EQ(Run("return require('nothere')"), "nil|16001|nil|");
  // A record already stored is returned with status 0, without loading.
  EXPECT_EQ(Run("local r = {['return'] = 'R'} package.loaded.m = r "
                "local a, s, rec = require('m') return a, s, rec == r"),
            "R|0|true|");
  EXPECT_EQ(Run("unload('m') return package.loaded.m"), "nil|");
  // Had the stored record been used, the result would be 1 with status 0. The 16001 shows that
  // rerequire drops the record before it loads.
  EXPECT_EQ(Run("package.loaded.m = {['return'] = 1} return rerequire('m')"), "nil|16001|nil|");
  lua_add_uninit();
  EXPECT_EQ(Run("local t = {} package.seeall(t) return t.print == print"), "true|");
  std::ofstream(root_ / "mod.lua") << "";
  EXPECT_EQ(Run("return package.searchpath('mod', '" + root_.string() + "/?.lua')"),
            root_.string() + "/mod.lua|");
  EXPECT_EQ(Run("local p, e = package.searchpath('a.b', '/nonexistent/?.x') return p, e"),
            "nil|\n\tno file '/nonexistent/a/b.x'|");
}

// Modules held by the host (the additional table): container images kept alive here.
std::vector<std::vector<uint8_t>>& Images() {
  // The additional table keeps a pointer to the image and does not copy it, so the bytes must stay
  // in place for as long as the entry. When the outer vector grows, its inner vectors are moved
  // and keep their buffers, so earlier pointers hold.
  static std::vector<std::vector<uint8_t>> images;
  return images;
}
// Returns void because the ASSERT macros need it. A failure ends this function but not the test
// that called it.
void AddModule(const std::string& name, const std::string& code) {
  lloader::LmodSpec spec;
  spec.name = name;
  spec.code = code;
  // Longer than the 8 characters that a record keeps, so the test can see "a long d".
  spec.description = "a long description";
  spec.ver = 7;
  Images().push_back(lloader::BuildLmod(spec));
  ASSERT_FALSE(Images().back().empty());
  ASSERT_EQ(lua_add_addlmod(name.c_str(), Images().back().data(),
                            static_cast<uint32_t>(Images().back().size())),
            0);
}

TEST_F(LuaTest, RequireLoadsThroughTheModuleLoader) {
  ASSERT_EQ(lua_add_init(), 0);
  // Counts its own runs in a global and returns its two arguments, both of which are the module's
  // name.
  AddModule("m", "count = (count or 0) + 1 local a, b = ... return {a = a, b = b}");
  AddModule("quiet", "x = 1");
  AddModule("broken", "this is not lua");
  AddModule("fails", "error('boom')");
  EXPECT_EQ(Run("local r, s, rec = require('m') "
                "return r.a, r.b, s, rec.name, rec.desc, rec.ver, rec['return'] == r, count"),
            "m|m|0|m|a long d|7|true|1|");
  // A second require returns the stored result and record without loading.
  EXPECT_EQ(Run("local r1, _, rec1 = require('m') local r2, s, rec2 = require('m') "
                "return rawequal(r1, r2), s, rawequal(rec1, rec2), count"),
            "true|0|true|1|");
  EXPECT_EQ(Run("rerequire('m') return count"), "2|");
  EXPECT_EQ(Run("local r, s = require('quiet') return r, s"), "true|0|");
  EXPECT_EQ(Run("return require('missing')"), "nil|16001|nil|");
  EXPECT_EQ(Run("return require('a_name_over_15_chars')"), "nil|16001|nil|");
  // Names that leave the work directory are refused, though a container of that name waits
  // where the file layer would find it.
  {
    lloader::LmodSpec spec;
    spec.name = "../up";
    spec.code = "up = true";
    const std::vector<uint8_t> image = lloader::BuildLmod(spec);
    std::ofstream(root_ / "up.lmod", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    for (const char* name : {"../up", "/etc/passwd", "abspath:up", ".up"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(Run(std::string("return require('") + name + "')"), "nil|16001|nil|");
      EXPECT_EQ(Run(std::string("return rerequire('") + name + "')"), "nil|16001|nil|");
    }
    EXPECT_EQ(Run("return up"), "nil|");
  }
  Ring();
  EXPECT_EQ(Run("return require('broken')"), "nil|16003|nil|");
  EXPECT_NE(Ring().find("[ERR] [test:1:broken  "), std::string::npos);
  // A failed run is not stored: the next require runs it again.
  const std::string failed =
      Run("local r, s, rec = require('fails') return s, r ~= nil, "
          "package.loaded.fails");
  // Status 2 is LUA_ERRRUN. The first result is the handler's message, and nothing is left under
  // package.loaded.
  EXPECT_EQ(failed, "2|true|nil|");
  EXPECT_EQ(Run("local _, s = require('fails') return s"), "2|");
  // The built-in module, compiled, ciphered and compressed.
  EXPECT_EQ(Run("local json, s = require('dkjson') return json.encode({a = 1}), s"),
            "{\"a\":1}|0|");
  lua_add_uninit();
}

// The two functions add 1 and 10, so the total tells which of them ran and how often: 11 means
// each ran once, 20 would mean RegisteredB twice.
int g_registered_calls = 0;
int RegisteredA(lua_State* L) {
  g_registered_calls += 1;
  lua_pushstring(L, "A");
  return 1;
}
int RegisteredB(lua_State* L) {
  g_registered_calls += 10;
  lua_pushstring(L, "B");
  return 1;
}

TEST_F(LuaTest, LoadlibOpensNativeExtensionsAndTheRegistry) {
  // The fixture reaches the framework through the table: each load calls luac_InitDLL first.
  EXPECT_EQ(Run("local f = package.loadlib('libluac_ext.so', 'luac_ext_hello') return f()"),
            "hello|1|");
  EXPECT_EQ(Run("local f = package.loadlib('libluac_ext.so', 'luac_ext_hello') return f()"),
            "hello|2|");
  const std::string missing = Run("return package.loadlib('libluac_ext.so', 'nothere')");
  EXPECT_NE(missing.find("nothere"), std::string::npos);
  EXPECT_EQ(missing.substr(0, 4), "nil|");
  EXPECT_EQ(missing.substr(missing.size() - 5), "init|");
  EXPECT_EQ(Run("return package.loadlib('libluac_ext.so', '*')"), "true|");

  // A library that does not open: the host's registration under its last component.
  EXPECT_EQ(luac_add_addlib("reg.so", RegisteredA), 0);
  EXPECT_EQ(luac_add_addlib("reg.so", RegisteredB), 0);
  EXPECT_EQ(luac_add_loadlib("reg.so"), RegisteredB);
  // loadlib drops the directories and asks the registry for "reg.so".
  EXPECT_EQ(Run("return package.loadlib('no/such/dir/reg.so', 'anything')()"), "B|");
  g_registered_calls = 0;
  luac_add_preloadlibs(L_);
  // Preloading ran both registrations, 1 + 10, though the lookup by name finds just the later one.
  EXPECT_EQ(g_registered_calls, 11);
  EXPECT_EQ(lua_gettop(L_), 0);

  // Closing the state closes the libraries it opened.
  lua_close(L_);
  L_ = nullptr;
  // RTLD_NOLOAD opens nothing and returns nullptr unless the library is in memory already, so this
  // proves that the state's _CLIBS finalizer has closed it.
  EXPECT_EQ(dlopen(LUAC_EXT_DIR "libluac_ext.so", RTLD_NOW | RTLD_NOLOAD), nullptr);
  L_ = luaL_newstate();
  luaL_openlibs(L_);

  const std::string none = Run("return package.loadlib('nothere.so', 'f')");
  EXPECT_EQ(none.substr(0, 4), "nil|");
  // With a function name even a library that fails to open ends in "init", because the lookup of a
  // registered function is what failed last; with '*' there is no such lookup and the result is
  // "open".
  EXPECT_EQ(none.substr(none.size() - 5), "init|");
  const std::string star = Run("return package.loadlib('nothere.so', '*')");
  EXPECT_EQ(star.substr(0, 4), "nil|");
  EXPECT_EQ(star.substr(star.size() - 5), "open|");
  // 2048 times "d/" is 4096 characters, above the 512 of loadlib's path buffer, so the request is
  // refused instead of being cut.
  const std::string long_path =
      Run("return package.loadlib(string.rep('d/', 2048) .. 'libluac_ext.so', 'luac_ext_hello')");
  EXPECT_EQ(long_path.substr(0, 4), "nil|");
  EXPECT_EQ(luac_add_addlib(nullptr, RegisteredA), ZARVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(luac_add_loadlib("other"), nullptr);
}

// A host library registering in every place an open function may: globals (one new, one
// replacing a global of the script's), a metatable in the registry, package.loaded and the table
// it returns, closures with a few upvalues and with more than the guard keeps in place, a
// function holding the globals table it was given (it sets a global later through it), and that
// table handed out as a field. Every
// call of its functions is counted; the open function notes whether the thread was inside the
// host while it ran.
int g_guard_calls = 0;
// Set by the test while its thread record exists, and nullptr otherwise; GuardOpen looks at it to
// learn whether it runs inside the host.
luaEngineThread* g_guard_thread = nullptr;
// -1 stands for not known: the open function has not run or had no thread to look at.
int g_open_in_host = -1;

// The call is counted before the argument check, so a call that raises counts as well.
int GuardCheck(lua_State* L) {
  ++g_guard_calls;
  lua_pushinteger(L, luaL_checkinteger(L, 1) * 2);
  return 1;
}
int GuardMethod(lua_State* L) {
  ++g_guard_calls;
  luaL_checkudata(L, 1, "guard.obj");
  lua_pushstring(L, "m");
  return 1;
}
int GuardNew(lua_State* L) {
  ++g_guard_calls;
  lua_newuserdata(L, 1);
  luaL_setmetatable(L, "guard.obj");
  return 1;
}
// The sum of its upvalues and its number of arguments.
int GuardSum(lua_State* L) {
  ++g_guard_calls;
  lua_Integer sum = 0;
  // Stops at the first upvalue that is not a number. An index past the last upvalue has no number
  // type, so the loop needs no count, and a wrapper that shifted the upvalues would change the
  // sum.
  for (int i = 1; lua_type(L, lua_upvalueindex(i)) == LUA_TNUMBER; ++i)
    sum += lua_tointeger(L, lua_upvalueindex(i));
  lua_pushinteger(L, sum);
  // The sum is on the stack by now, hence the - 1: two arguments plus the sum give a top of 3 and
  // a result of 2.
  lua_pushinteger(L, lua_gettop(L) - 1);
  return 2;
}
int GuardSetLater(lua_State* L) {
  ++g_guard_calls;
  lua_pushstring(L, "set");
  // Upvalue 1 is the globals table that GuardOpen stored, so this sets a global long after the
  // opening.
  lua_setfield(L, lua_upvalueindex(1), "later");
  return 0;
}
void PushSum(lua_State* L, int upvalues) {
  // Gives the upvalues 1 to n: 2 of them add up to 3, 10 of them to 55.
  for (int i = 1; i <= upvalues; ++i) lua_pushinteger(L, i);
  lua_pushcclosure(L, GuardSum, upvalues);
}
int GuardOpen(lua_State* L) {
  // Read first, while the function runs, because the field is back at 0 once the opening is over.
  g_open_in_host = g_guard_thread != nullptr ? g_guard_thread->inHost : -1;
  lua_pushcfunction(L, GuardCheck);
  lua_setglobal(L, "check");
  lua_pushcfunction(L, GuardCheck);
  lua_setglobal(L, "replaced");
  // The metatable is kept in the registry under this name, where GuardNew and GuardMethod look it
  // up. Its __index is a table with the method m.
  luaL_newmetatable(L, "guard.obj");
  lua_newtable(L);
  lua_pushcfunction(L, GuardMethod);
  lua_setfield(L, -2, "m");
  lua_setfield(L, -2, "__index");
  lua_pop(L, 1);
  lua_newtable(L);
  lua_pushcfunction(L, GuardNew);
  lua_setfield(L, -2, "new");
  PushSum(L, 2);
  lua_setfield(L, -2, "up2");
  PushSum(L, 10);
  lua_setfield(L, -2, "up10");
  lua_pushglobaltable(L);
  lua_pushcclosure(L, GuardSetLater, 1);
  lua_setfield(L, -2, "setlater");
  lua_pushglobaltable(L);
  lua_setfield(L, -2, "env");
  lua_getglobal(L, "_G");  // the globals reached by name: as a global and in package.loaded
  lua_pushcfunction(L, GuardCheck);
  lua_setfield(L, -2, "via_g");
  lua_pop(L, 1);
  luaL_getsubtable(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, -1, "_G");
  lua_pushcfunction(L, GuardCheck);
  lua_setfield(L, -2, "via_loaded");
  lua_pop(L, 2);
  luaL_getsubtable(L, LUA_REGISTRYINDEX, "_LOADED");
  // The library table lies below _LOADED at -2. It is stored there and also returned, so scripts
  // reach it both ways.
  lua_pushvalue(L, -2);
  lua_setfield(L, -2, "guard");
  lua_pop(L, 1);
  return 1;
}
// Sets a global, then raises.
int RaisingOpen(lua_State* L) {
  lua_pushstring(L, "before");
  lua_setglobal(L, "raised");
  // The global set above is not undone by the error; the test relies on finding it.
  return luaL_error(L, "open failed");
}

TEST_F(LuaTest, HostLibrariesAreGuardedWithoutChangingWhatTheyDo) {
  // The same library opened bare in a state of its own and guarded in the fixture's, which an
  // engine record names (its thread not given up).
  // The engines' log module, as the framework registers it (a failed open is logged there).
  struct LogModule {
    int saved = LOGGER_LENGINE_INDEX;
    LogModule() { LOGGER_LENGINE_INDEX = globalLogger_RegisterModule("LENGINE"); }
    // Puts the index back when the test ends, also when an ASSERT leaves early.
    ~LogModule() { LOGGER_LENGINE_INDEX = saved; }
  } log_module;
  luaEngineThread thread{};
  luaEngine engine{};
  engine.thread = &thread;
  g_guard_thread = &thread;
  lua_State* bare = luaL_newstate();
  luaL_openlibs(bare);
  for (lua_State* L : {bare, L_}) {
    // Both states start with this global, so that the open function replaces a value the script
    // had already set.
    lua_pushinteger(L, 1);
    lua_setglobal(L, "replaced");
  }
  // Called directly, without the registry, so the result shows what the library does on its own.
  lua_pushcfunction(bare, GuardOpen);
  lua_call(bare, 0, 0);
  lua_pushlightuserdata(L_, &engine);
  // The registry entry leads from the state to the engine and so to the thread whose inHost and
  // abandoned fields the test reads and sets.
  lua_setfield(L_, LUA_REGISTRYINDEX, "lua_engine_env___");
  // Registered first so that its failure comes before guard.so is opened; the second must open all
  // the same.
  ASSERT_EQ(luac_add_addlib("raising.so", RaisingOpen), 0);
  ASSERT_EQ(luac_add_addlib("guard.so", GuardOpen), 0);
  // The call in the other state has already written this, so it is reset before the guarded
  // opening.
  g_open_in_host = -1;
  luac_add_preloadlibs(L_);  // the first fails (logged), the second opens
  EXPECT_EQ(lua_gettop(L_), 0);
  EXPECT_EQ(g_open_in_host, 1);
  EXPECT_EQ(thread.inHost, 0);
  EXPECT_NE(Ring().find("host library 0 failed to open: open failed"), std::string::npos);

  // Run in both states, and the state without the guard supplies the expected text. Errors are
  // compared too, since Run returns them as text.
  const char* const kCases[] = {
      "return check(21)",
      "return check('x')",
      "return replaced(4)",
      "local o = package.loaded.guard.new() return o:m()",
      "local o = package.loaded.guard.new() return o.m(1)",
      "local t = {m = getmetatable(package.loaded.guard.new()).__index.m} return t:m()",
      "return package.loaded.guard.up2('a')",
      "return package.loaded.guard.up10('a', 'b')",
      "package.loaded.guard.setlater() return later",
      "local env = package.loaded.guard.env return env.type(env), rawequal(env.type, type)",
      "return via_g(1), via_loaded(2), rawequal(_G, package.loaded._G), rawequal(_G._G, _G)",
  };
  lua_State* const guarded = L_;
  for (const char* code : kCases) {
    SCOPED_TRACE(code);
    // Run works on L_, so the two states take turns there. L_ must end up as the guarded state,
    // which TearDown closes.
    L_ = bare;
    const std::string want = Run(code);
    L_ = guarded;
    EXPECT_EQ(Run(code), want);
  }
  L_ = guarded;
  // Equal results could both be wrong, so this one is fixed in full: the message names 'check' and
  // the script's line.
  EXPECT_EQ(Run("return check('x')"),
            "ERR:test:1: bad argument #1 to 'check' (number expected, got string)");
  EXPECT_NE(Run(kCases[5]).find("calling 'm' on bad self"), std::string::npos);
  EXPECT_EQ(Run("return package.loaded.guard.up10('a', 'b')"), "55|2|");
  lua_close(bare);

  // package.loadlib hands out the same opener each time; a failing open function leaves the
  // thread outside the host, and its error and its globals as they were.
  EXPECT_EQ(Run("return package.loadlib('raising.so', '') == package.loadlib('raising.so', '')"),
            "true|");
  EXPECT_EQ(Run("return pcall(package.loadlib('raising.so', ''))"), "false|open failed|");
  EXPECT_EQ(thread.inHost, 0);
  EXPECT_EQ(Run("return raised, rawequal(_G, _ENV)"), "before|true|");
  // up2 returns two values, but in the middle of a list Lua keeps the first, 1 + 2 = 3; check(1)
  // adds 2.
  EXPECT_EQ(Run("local lib = package.loadlib('guard.so', '')() return lib.up2(), check(1)"),
            "3|2|");

  // Once the stop gives up on the thread, none of them runs, however it was opened.
  const std::string object = Run("obj = package.loaded.guard.new() return type(obj)");
  EXPECT_EQ(object, "userdata|");
  thread.abandoned = 1;
  g_guard_calls = 0;
  for (const char* code :
       {"return check(21)", "return replaced(4)", "return obj:m()", "return via_g(1)",
        "return via_loaded(1)", "return package.loaded.guard.new()",
        "return package.loaded.guard.up2()", "return package.loaded.guard.up10()",
        "return package.loadlib('guard.so', '')()"}) {
    SCOPED_TRACE(code);
    // An empty text means that the call returned no values and raised no error.
    EXPECT_EQ(Run(code), "");
  }
  EXPECT_EQ(g_guard_calls, 0);
  // The interpreter's own functions, which the library handed out with the globals, still run.
  EXPECT_EQ(Run("return package.loaded.guard.env.type(1), type(1)"), "number|number|");
  // The thread record is local to this test, so the pointer must not outlive it.
  g_guard_thread = nullptr;
}

struct CleanupLog {
  std::vector<int> ran;  // written on the cleaner thread, read after luacCleaner_Stop
};
void Note(void* data) {
  auto* n = static_cast<std::pair<CleanupLog*, int>*>(data);
  n->first->ran.push_back(n->second);
}

TEST_F(LuaTest, CleanerRunsRequestsInOrderAndStopWaitsForThem) {
  ASSERT_EQ(ZarvoThreadPool_Init(), 0);
  EXPECT_EQ(luacCleaner_Stop(), 0);  // never ran
  CleanupLog log;
  std::vector<std::pair<CleanupLog*, int>> notes;
  // The vector is filled before an address is handed out, since growth would move the pairs.
  for (int i = 0; i < 20; ++i) notes.emplace_back(&log, i);
  for (auto& n : notes) EXPECT_EQ(luacCleaner_CleanUP(Note, &n, "note"), 0);
  EXPECT_EQ(luacCleaner_CleanUP(nullptr, nullptr, "x"), ZARVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(luacCleaner_CleanUP(Note, &notes[0], nullptr), ZARVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(luacCleaner_Stop(), 0);
  std::vector<int> want(20);
  for (int i = 0; i < 20; ++i) want[i] = i;
  // Compared after the stop, which waits for the 20 requests; the order must be that of the calls.
  EXPECT_EQ(log.ran, want);
  const std::string lines = Ring();
  EXPECT_NE(lines.find("[TRC] note [Start] ("), std::string::npos) << lines.substr(0, 400);
  EXPECT_NE(lines.find("[TRC] note [End]"), std::string::npos);
  EXPECT_NE(lines.find("luacCleaner_Stop() [out] 0"), std::string::npos);
  // A second round starts the thread again.
  EXPECT_EQ(luacCleaner_CleanUP(Note, &notes[1], "again"), 0);
  EXPECT_EQ(luacCleaner_Stop(), 0);
  EXPECT_EQ(log.ran.size(), 21u);
  EXPECT_EQ(ZarvoThreadPool_Uninit(), 0);
}

// Casts the function to the table's common pointer type and prints its name when the comparison
// fails.
#define AT(group, pos, fn) \
  EXPECT_EQ(g_luac_export_apis[group][pos], reinterpret_cast<luac_export_fn>(&(fn))) << #fn

TEST(LuacExportTest, EveryFilledPositionHoldsItsFunction) {
  EXPECT_EQ(g_luac_import_apis[0], static_cast<const void*>(g_luac_export_apis));
  for (int g = 11; g < LUAC_EXPORT_GROUPS; ++g) EXPECT_EQ(g_luac_export_apis[g], nullptr) << g;
  // Libraries call through the table by group and position, so moving an entry would make them
  // call another function. The pairs below pin that layout.
  AT(0, 0, ZarvoMemory_Alloc);
  AT(0, 1, ZarvoMemory_Realloc);
  AT(0, 2, ZarvoMemory_Free);
  AT(0, 3, ZarvoMemory_DebugAlloc);
  AT(0, 4, ZarvoMemory_DebugRealloc);
  AT(0, 5, ZarvoMemory_DebugFree);
  AT(0, 6, ZarvoMemory_Dup);
  AT(0, 7, ZarvoMemory_Dump);
  AT(1, 0, ZarvoSnprintf);
  AT(1, 1, ZarvoFgetworkdir);
  AT(1, 2, ZarvoFgetfullPath);
  AT(1, 3, ZarvoFopen);
  AT(1, 4, ZarvoFclose);
  AT(1, 5, ZarvoFsize);
  AT(1, 6, ZarvoFread);
  AT(1, 7, ZarvoFwrite);
  AT(1, 8, ZarvoFflush);
  AT(1, 9, ZarvoFmkdir);
  AT(1, 10, ZarvoFrename);
  AT(1, 11, ZarvoFdelete);
  AT(1, 12, ZarvoFseek);
  AT(1, 13, ZarvoFmkdirs);
  AT(2, 0, ZarvoStricmp);
  AT(2, 1, ZarvoStrnicmp);
  AT(2, 2, ZarvoStrnstr);
  AT(2, 3, ZarvoStrstrip);
  AT(2, 4, ZarvoItoa);
  AT(2, 5, ZarvoStrlcpy);
  AT(2, 6, ZarvoStrsncpy);
  AT(2, 7, ZarvoStrdup);
  AT(2, 8, ZarvoStrGetKVPairVal);
  AT(2, 9, ZarvoStrSplit);
  AT(3, 0, ZarvoSys_GetProcessID);
  AT(3, 1, ZarvoSys_GetThreadID);
  AT(3, 2, ZarvoSys_GetTime);
  AT(3, 3, ZarvoSys_GetLocalTime);
  AT(3, 4, ZarvoSys_GetTickCount);
  AT(3, 5, ZarvoSys_GetOSType);
  AT(3, 6, ZarvoSys_GetDeviceID);
  AT(3, 7, ZarvoSys_GetDataModel);
  AT(3, 8, ZarvoSys_SleepMS);
  AT(4, 0, native_mutex_create);
  AT(4, 1, native_mutex_destroy);
  AT(4, 2, native_mutex_take);
  AT(4, 3, native_mutex_given);
  AT(4, 4, native_event_create);
  AT(4, 5, native_event_destroy);
  AT(4, 6, native_event_wait);
  AT(4, 7, native_event_set);
  AT(4, 8, TQueMessage_New);
  AT(4, 9, TQueMessage_Release);
  AT(4, 10, ZarvoThreadPool_Alloc);
  AT(4, 11, ZarvoThreadPool_Free);
  AT(4, 12, ZarvoThreadPool_Self);
  AT(4, 13, ZarvoThreadPool_ContextOf);
  AT(4, 14, ZarvoThread_WaitMessages);
  AT(4, 15, ZarvoThread_PostMessage);
  AT(4, 16, ZarvoThread_GetJobName);
  AT(5, 0, logger_Open);
  AT(5, 1, logger_Close);
  AT(5, 2, logger_SetModuleFilter);
  AT(5, 3, logger_RegisterModule);
  AT(5, 4, logger_Print);
  AT(5, 5, logger_Dump);
  AT(5, 6, globalLogger_GetInstance);
  AT(5, 7, globalLogger_RegisterModule);
  // The place in this array is the position in group 6, so the order here is part of the check.
  const luac_export_fn lua_api[] = {reinterpret_cast<luac_export_fn>(&lua_absindex),
                                    reinterpret_cast<luac_export_fn>(&lua_gettop),
                                    reinterpret_cast<luac_export_fn>(&lua_settop),
                                    reinterpret_cast<luac_export_fn>(&lua_pushvalue),
                                    reinterpret_cast<luac_export_fn>(&lua_remove),
                                    reinterpret_cast<luac_export_fn>(&lua_insert),
                                    reinterpret_cast<luac_export_fn>(&lua_replace),
                                    reinterpret_cast<luac_export_fn>(&lua_copy),
                                    reinterpret_cast<luac_export_fn>(&lua_checkstack),
                                    reinterpret_cast<luac_export_fn>(&lua_xmove),
                                    reinterpret_cast<luac_export_fn>(&lua_isnumber),
                                    reinterpret_cast<luac_export_fn>(&lua_isstring),
                                    reinterpret_cast<luac_export_fn>(&lua_iscfunction),
                                    reinterpret_cast<luac_export_fn>(&lua_isuserdata),
                                    reinterpret_cast<luac_export_fn>(&lua_type),
                                    reinterpret_cast<luac_export_fn>(&lua_typename),
                                    reinterpret_cast<luac_export_fn>(&lua_tonumberx),
                                    reinterpret_cast<luac_export_fn>(&lua_tointegerx),
                                    reinterpret_cast<luac_export_fn>(&lua_tounsignedx),
                                    reinterpret_cast<luac_export_fn>(&lua_toboolean),
                                    reinterpret_cast<luac_export_fn>(&lua_tolstring),
                                    reinterpret_cast<luac_export_fn>(&lua_rawlen),
                                    reinterpret_cast<luac_export_fn>(&lua_tocfunction),
                                    reinterpret_cast<luac_export_fn>(&lua_touserdata),
                                    reinterpret_cast<luac_export_fn>(&lua_tothread),
                                    reinterpret_cast<luac_export_fn>(&lua_topointer),
                                    reinterpret_cast<luac_export_fn>(&lua_pushnil),
                                    reinterpret_cast<luac_export_fn>(&lua_pushnumber),
                                    reinterpret_cast<luac_export_fn>(&lua_pushinteger),
                                    reinterpret_cast<luac_export_fn>(&lua_pushunsigned),
                                    reinterpret_cast<luac_export_fn>(&lua_pushlstring),
                                    reinterpret_cast<luac_export_fn>(&lua_pushstring),
                                    reinterpret_cast<luac_export_fn>(&lua_pushvfstring),
                                    reinterpret_cast<luac_export_fn>(&lua_pushfstring),
                                    reinterpret_cast<luac_export_fn>(&lua_pushcclosure),
                                    reinterpret_cast<luac_export_fn>(&lua_pushboolean),
                                    reinterpret_cast<luac_export_fn>(&lua_pushlightuserdata),
                                    reinterpret_cast<luac_export_fn>(&lua_pushthread),
                                    reinterpret_cast<luac_export_fn>(&lua_getglobal),
                                    reinterpret_cast<luac_export_fn>(&lua_gettable),
                                    reinterpret_cast<luac_export_fn>(&lua_getfield),
                                    reinterpret_cast<luac_export_fn>(&lua_rawget),
                                    reinterpret_cast<luac_export_fn>(&lua_rawgeti),
                                    reinterpret_cast<luac_export_fn>(&lua_rawgetp),
                                    reinterpret_cast<luac_export_fn>(&lua_createtable),
                                    reinterpret_cast<luac_export_fn>(&lua_newuserdata),
                                    reinterpret_cast<luac_export_fn>(&lua_getmetatable),
                                    reinterpret_cast<luac_export_fn>(&lua_getuservalue),
                                    reinterpret_cast<luac_export_fn>(&lua_setglobal),
                                    reinterpret_cast<luac_export_fn>(&lua_settable),
                                    reinterpret_cast<luac_export_fn>(&lua_setfield),
                                    reinterpret_cast<luac_export_fn>(&lua_rawset),
                                    reinterpret_cast<luac_export_fn>(&lua_rawseti),
                                    reinterpret_cast<luac_export_fn>(&lua_rawsetp),
                                    reinterpret_cast<luac_export_fn>(&lua_setmetatable),
                                    reinterpret_cast<luac_export_fn>(&lua_setuservalue)};
  for (int i = 0; i < 56; ++i) EXPECT_EQ(g_luac_export_apis[6][i], lua_api[i]) << i;
  // These positions are checked just for being filled; some are used further down through their
  // macro forms.
  for (int i = 56; i <= 74; ++i) EXPECT_NE(g_luac_export_apis[6][i], nullptr) << i;
  AT(6, 73, luaL_checkversion_);
  AT(6, 75, luaL_getmetafield);
  AT(6, 94, luaL_where);
  AT(6, 95, luaL_error);
  AT(6, 101, luaL_loadfilex);
  AT(6, 103, luaL_loadbufferx);
  AT(6, 105, luaL_newstate);
  AT(6, 111, luaL_requiref);
  AT(6, 112, lua_newluacadapter);
  AT(6, 113, lua_toluacadapter);
  AT(7, 10, cOOPCallback_Init);
  AT(7, 11, cOOPCallBack_Try);
  AT(7, 12, cOOPBase_AddReference);
  AT(7, 13, cOOPBase_Release);
  AT(7, 14, cOOPBase_Query);
  AT(7, 15, luacAdapter_NewL);
  AT(7, 16, luacAdapter_ReleaseL);
  AT(7, 17, luacAdapter_Box);
  AT(7, 18, luacAdapter_Unbox);
  AT(7, 19, luacAdapter_GetCLS);
  AT(7, 20, luacAdapter_GetCObj);
  // These positions must stay empty, so that the later ones keep their numbers.
  for (int i : {2, 3, 4, 5, 6, 7, 8, 9}) EXPECT_EQ(g_luac_export_apis[7][i], nullptr) << i;
  AT(8, 0, rbuffer_new);
  AT(8, 8, rbuffer_write);
  AT(8, 13, rbuffer_read);
  AT(8, 16, rbuffer_append);
  AT(9, 0, Qorvlist_new);
  AT(9, 19, Qorvlist_search);
  AT(9, 24, Qorvq_new);
  AT(9, 31, Qorvq_empty);
  AT(9, 36, Qorvdict_new);
  AT(9, 42, Qorvdict_remove);
  for (int i : {20, 21, 22, 23, 32, 33, 34, 35}) EXPECT_EQ(g_luac_export_apis[9][i], nullptr) << i;

  // The macro forms behave as the macros.
  lua_State* L = luaL_newstate();
  using PushLiteral = const char* (*)(lua_State*, const char*);
  using ToNumber = lua_Number (*)(lua_State*, int);
  using IsNoneOrNil = int (*)(lua_State*, int);
  using CheckVersion = void (*)(lua_State*);
  // Pushes "12.5" as the one value on the stack; position 56 converts it to 12.5, and position 69
  // answers 1 for index 5, where there is nothing.
  reinterpret_cast<PushLiteral>(g_luac_export_apis[6][70])(L, "12.5");
  EXPECT_EQ(reinterpret_cast<ToNumber>(g_luac_export_apis[6][56])(L, -1), 12.5);
  EXPECT_EQ(reinterpret_cast<IsNoneOrNil>(g_luac_export_apis[6][69])(L, 5), 1);
  reinterpret_cast<CheckVersion>(g_luac_export_apis[6][74])(L);  // version 502: no error
  lua_close(L);
}

}  // namespace
