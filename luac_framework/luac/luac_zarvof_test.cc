// The "zarvof" module in a plain Lua state over a scratch work directory: read modes, lines,
// positions, closed objects, counts that reach outside the file, and wrapped byte buffers.
#include "luac_framework/luac/luac_zarvof.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "luac_framework/lib/common/rbuffer/luac_rbuffer.h"
#include "luac_framework/lib/portable/zarvo/zarvo_file.h"
#include "luac_framework/luac/luac_adapter.h"
#include "luac_framework/luac/luac_prelibs.h"
#include "test/support/temp_dir.h"

namespace {

// Runs Lua chunks against the module and judges them by the status of luaL_dostring; on failure
// the message Lua left on the stack is printed. The fixture gives each test its own Lua state and
// points the file layer at a temporary directory, so that a script path such as 't.bin' resolves
// there. One test walks a table of snippets that carry their own asserts, the other builds a byte
// buffer in C++ and hands it to a script as a global.
class ZarvofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    ZarvoFsetworkdir(dir_.c_str());
    L_ = luaL_newstate();
    luaL_openlibs(L_);
    ASSERT_EQ(luac_loadprelibs(L_), 0);
  }
  // lua_close collects what scripts left behind, and the objects' __gc closes their files before
  // tmp_ is destroyed.
  void TearDown() override { lua_close(L_); }
  ::test::TempDir tmp_{"zarvof_test"};
  std::string dir_;
  lua_State* L_ = nullptr;
};

// Each code text runs as a chunk of its own, so its locals end with it, while files it makes stay
// for later snippets.
struct Snippet {
  const char* what;
  const char* code;
};

// Each snippet asserts its own results; "f" is a new file holding "ab\0cd\nline2\n" (12 bytes).
constexpr Snippet kSnippets[] = {
    {"binary read gives a buffer of the bytes read",
     "local f = zarvof.open('t.bin', 'rb'); local b = f:read()\n"
     "assert(b:len() == 12 and tostring(b) == 'ab\\0cd\\nline2\\n')\n"
     "assert(f:read() == nil and f:read(3) == nil)"},
    {"text read ends at the first NUL",
     "local f = zarvof.open('t.bin', 'r'); assert(f:read() == 'ab'); f:seek(3, 0)\n"
     "assert(f:read(2) == 'cd')"},
    {"lines, size and end of file",
     "local f = zarvof.open('t.bin', 'r'); assert(f:size() == 12)\n"
     "assert(f:seek(3, 0) == 0 and f:gets(64) == 'cd\\n' and f:gets(3) == 'li')\n"
     "assert(f:gets(64) == 'ne2\\n' and not f:eof() and f:gets(64) == nil and f:eof())"},
    {"puts, write and flush add to the file",
     "local f = zarvof.open('n.txt', 'w+'); f:puts('one\\n'); f:write('two\\0x')\n"
     "f:write(rbuffer.new('!')); assert(f:flush() == 0 and f:size() == 10)\n"
     "f:seek(0, 0); assert(tostring(f:read(100)) == 'one\\ntwo')"},
    {"a closed object has no file",
     "local f = zarvof.open('t.bin', 'rb'); f:close(); f:close()\n"
     "assert(f:eof() == true and f:size() == 0 and f:flush() == -1 and f:seek(0, 0) == 0)\n"
     "assert(f:read() == nil and f:gets(10) == nil and select('#', f:read(4)) == 0)"},
    {"counts below 1 read nothing; large counts stop at the file's size",
     "local f = zarvof.open('t.bin', 'rb')\n"
     "for _, n in ipairs({0, -1, -2147483648, 0.5, 0/0}) do assert(f:read(n) == nil, n) end\n"
     "for _, n in ipairs({0, -1, -2147483649}) do assert(f:gets(n) == nil, n) end\n"
     "assert(f:read(2147483647):len() == 12); f:seek(0, 0)\n"
     "assert(f:read(4294967296):len() == 12); f:seek(0, 0)\n"
     "assert(f:gets(2147483648) == 'ab')"},
    {"an empty file reads nothing",
     "local f = zarvof.open('e.txt', 'w+'); assert(f:read() == nil and f:gets(5) == nil)"},
    {"seek takes 32-bit offsets",
     "local f = zarvof.open('t.bin', 'rb'); assert(f:seek(-1, 2) == 0 and tostring(f:read()) == "
     "'\\n')\n"
     "assert(f:seek(4294967296, 0) ~= 0)"},
    {"wrong arguments give no result",
     "assert(zarvof.open('missing/x', 'r') == nil and zarvof.open(1) == nil)\n"
     "assert(select('#', zarvof.open('t.bin')) == 0)\n"
     "local f = zarvof.open('t.bin', 'r'); assert(f.read(rbuffer.new('x')) == nil)\n"
     "assert(f.size({}) == 0 and f.eof(nil) == true)"},
    {"mkdir, rename and delete",
     "zarvof.mkdir('d', 0); local f = zarvof.open('d/x', 'w'); f:puts('1'); f:close()\n"
     "zarvof.rename('d/x', 'd/y'); assert(zarvof.open('d/x', 'r') == nil)\n"
     "assert(zarvof.open('d/y', 'r'):read() == '1'); zarvof.delete('d/y')\n"
     "assert(zarvof.open('d/y', 'r') == nil)"},
};

TEST_F(ZarvofTest, Methods) {
  for (const Snippet& s : kSnippets) {
    SCOPED_TRACE(s.what);
    // Opening with 'wb' truncates t.bin, so each snippet starts from the same 12 bytes. The
    // doubled backslash leaves \0 for Lua to decode; a real NUL would end the C string and cut the
    // chunk short.
    const char* setup =
        "local f = zarvof.open('t.bin', 'wb'); f:write('ab\\0cd\\nline2\\n'); f:close()";
    ASSERT_EQ(luaL_dostring(L_, setup), LUA_OK) << lua_tostring(L_, -1);
    EXPECT_EQ(luaL_dostring(L_, s.code), LUA_OK) << lua_tostring(L_, -1);
    lua_settop(L_, 0);
    // With the stack emptied, a full collection closes files a snippet did not close itself, so
    // none is still open when the next setup rewrites t.bin.
    lua_gc(L_, LUA_GCCOLLECT, 0);
  }
}

// A byte buffer whose data wraps round its end is written whole and stays unconsumed.
TEST_F(ZarvofTest, WriteTakesAllOfAWrappedBuffer) {
  // Writing 6 bytes and reading 4 leaves "56" at offsets 4 and 5. The next 6 bytes then fill the
  // 8-byte buffer exactly: two up to its end, four from its start.
  rbuffer* buf = rbuffer_new(8);
  ASSERT_EQ(rbuffer_write(buf, "123456", 6), 6u);
  char sink[4];
  ASSERT_EQ(rbuffer_read(buf, sink, 4), 4u);
  ASSERT_EQ(rbuffer_write(buf, "abcdef", 6), 6u);  // "56ab", then "cdef" from the start
  luacAdapter* box = luacAdapter_NewL(L_);
  luaL_setmetatable(L_, "rbuffer_meta");
  // The box takes over buf, as in the module's own read, so the test does not release it.
  luacAdapter_Box(box, LUAC_CLASS_RBUFFER, buf);
  lua_setglobal(L_, "wrapped");
  // Write must store two runs of 4 bytes; stopping after the first would leave only '56ab'. The
  // length of 8 afterwards shows that writing did not move the read position.
  const char* code =
      "local f = zarvof.open('w.bin', 'wb+'); f:write(wrapped); f:flush()\n"
      "assert(wrapped:len() == 8); f:seek(0, 0)\n"
      "local got = f:read(); assert(tostring(got) == '56abcdef', tostring(got))";
  EXPECT_EQ(luaL_dostring(L_, code), LUA_OK) << lua_tostring(L_, -1);
}

}  // namespace
