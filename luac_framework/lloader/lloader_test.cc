/*
 * Compiles Lua source, wraps it in containers or patches with the builder, puts these in a module
 * table or on disk, then loads them by name and runs them in a fresh Lua state. The test modules
 * return a text naming their source, so a result shows which table or file answered. Failures are
 * told apart by the status and the logged line, so the log ring is emptied before a step whose
 * lines matter. Broken images are good ones changed at known byte offsets, which ties these tests
 * to the container and patch layouts.
 */
#include "luac_framework/lloader/lloader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "luac_framework/env_mgr.h"
#include "test/support/log_ring.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lloader/lmod_builder.h"
#include "luac_framework/lloader/lmod_format.h"
#include "luac_framework/luac/luac_xml.h"

namespace {

namespace fs = std::filesystem;
using lloader::BuildLmod;
using lloader::BuildPatch;
using lloader::LmodSpec;
using zarvo::testing::LogRing;
using Bytes = std::vector<uint8_t>;

// A compile failure marks the test as failed but still returns the empty string, so the caller
// goes on with an empty chunk.
std::string Compile(const std::string& src) {
  std::string error;
  std::string code = lloader::CompileLua(src, "t", &error);
  EXPECT_FALSE(code.empty()) << error;
  return code;
}

// A container of a chunk that returns text.
Bytes Module(const std::string& name, const std::string& text, uint32_t flags = 0) {
  LmodSpec spec;
  spec.name = name;
  // The text goes between single quotes as it is, so it must not hold a quote, a backslash or a
  // line break.
  spec.code = Compile("return '" + text + "'");
  spec.flags = flags;
  return BuildLmod(spec);
}

// Runs a loaded module's code in a plain state; its first result as text.
std::string RunChunk(const lmod_entry* m, const std::string& then = "") {
  // Without then, the chunk's own result is the answer. With then, that result becomes the global
  // M and the text returned by the second script is the answer, which lets a test call into a
  // module that returns a table.
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  std::string out = "<error>";
  if (luaL_loadbuffer(L, m->code, m->codeLength, m->engineName) == LUA_OK &&
      lua_pcall(L, 0, 1, 0) == LUA_OK) {
    if (then.empty()) {
      // lua_tostring gives null for a table, nil or boolean, and a std::string must not be built
      // from null.
      out = lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "<not text>";
    } else {
      lua_setglobal(L, "M");
      if (luaL_dostring(L, then.c_str()) == LUA_OK && lua_tostring(L, -1) != nullptr) {
        out = lua_tostring(L, -1);
      }
    }
  } else if (lua_tostring(L, -1) != nullptr) {
    out = std::string("<error> ") + lua_tostring(L, -1);
  }
  // The text was copied into out before this point, because strings from lua_tostring belong to
  // the state and end with it.
  lua_close(L);
  return out;
}

class LoaderTest : public ::testing::Test {
 protected:
  // The order matters: the "system" environment is open before lua_dynadd_init, since applying a
  // patch records its version there, and the loader's lock comes last because the start-up patch
  // is applied without it. The final Take drops the start-up lines.
  void SetUp() override {
    work_ = ZarvoFgetworkdir();
    ASSERT_EQ(envMgr_Init(), 0);
    envMgr_Open("system", 64);
    LOGGER_LLOADER_INDEX = globalLogger_RegisterModule("LLOADER");
    ASSERT_EQ(lua_add_init(), 0);
    ASSERT_EQ(lua_dynadd_init(), 0);
    ASSERT_EQ(luaLoader_Init(), 0);
    log_.Take();
  }
  void TearDown() override {
    luaLoader_Uninit();
    lua_dynadd_uninit();
    lua_add_uninit();
    envMgr_Uninit();
  }
  void Disk(const std::string& file, const Bytes& data, mode_t mode = 0644) {
    const fs::path p = fs::path(work_) / file;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its mode is set.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    // Creation is subject to the umask, and rewriting an existing file keeps its old mode, so the
    // mode is set explicitly. The default 0644 passes the loader's check on write permission.
    chmod(p.c_str(), mode);
  }
  // Loads name; its code's first result, or "<status N>".
  std::string Load(const char* name) {
    // Starts at a value that is no expected status, so "<status -1>" would show that lmod_load
    // failed without setting one.
    int status = -1;
    lmod_entry* m = lmod_load(name, nullptr, &status);
    if (m == nullptr) return "<status " + std::to_string(status) + ">";
    std::string out = RunChunk(m);
    lmod_entry_release(m);
    return out;
  }
  LogRing log_;
  std::string work_;
};

TEST(LmodFormatTest, HashVersionAndLittleEndian) {
  // Worked by hand: h starts at length 1, then 1 ^ (0 + 32 + 97) = 1 ^ 129 = 128. With length 0
  // the loop does not run and the hash is 0.
  EXPECT_EQ(JSHash_V("a", 1), 128u);
  EXPECT_EQ(JSHash_V("", 0), 0u);
  // The parts land as 5 << 28, 0 << 24, 37 (0x25) << 16 and 1181 (0x49D), which together are
  // 0x5025049D.
  EXPECT_EQ(lmod_pack_version(5, 0, 37, 1181), 0x5025049Du);
  const uint8_t le[] = {0x34, 0x12, 0x78, 0x56};
  EXPECT_EQ(littleend_touint16(le), 0x1234u);
  EXPECT_EQ(littleend_touint32(le), 0x56781234u);
  EXPECT_STREQ(LMOD_SDK_VERSION_TEXT, "5.0.37.1181");
}

TEST_F(LoaderTest, BuiltInDkjsonEncodes) {
  int status = -1;
  lmod_entry* m = lmod_load("dkjson", nullptr, &status);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(m->engineName, "dkjson");
  // The code block is one byte longer than codeSize, and that extra byte must be zero.
  EXPECT_EQ(m->code[m->header->codeSize], '\0');
  EXPECT_EQ(RunChunk(m, "return M.encode({a=1})"), "{\"a\":1}");
  lmod_entry_release(m);
  // A patch that brings its own "dkjson" does not replace the built-in one.
  const Bytes patch = BuildPatch("5.0.37.1181.1", {{"dkjson", Module("dkjson", "fake")}});
  ASSERT_EQ(update_lmodpatch(patch.data(), static_cast<uint32_t>(patch.size())), 0);
  m = lmod_load("dkjson", "engine1", &status);
  ASSERT_NE(m, nullptr);
  // A given engine name is kept in the entry in place of the module name, which is used when the
  // argument is null, as in the first load.
  EXPECT_STREQ(m->engineName, "engine1");
  EXPECT_EQ(RunChunk(m, "return M.encode({a=1})"), "{\"a\":1}");
  lmod_entry_release(m);
}

// The built-in "LuaXml" adds xml.str to the native xml table: element tables render back.
TEST_F(LoaderTest, BuiltInLuaXmlRenders) {
  int status = -1;
  lmod_entry* m = lmod_load("LuaXml", nullptr, &status);
  ASSERT_NE(m, nullptr);
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  // The native half must be opened first: the script adds its functions to the xml table that this
  // call creates.
  luaopen_LuaXML_lib(L);
  lua_pop(L, 1);
  ASSERT_EQ(luaL_loadbuffer(L, m->code, m->codeLength, m->engineName), LUA_OK);
  // luaL_loadbuffer has already turned the bytes into a function inside L, so the entry can go
  // before the chunk runs.
  lmod_entry_release(m);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << lua_tostring(L, -1);
  lua_pop(L, 1);
  // The attributes are given as y, x and must come back sorted as x, y. Lua's \233 is a single
  // byte that is rendered as the character reference &#233;, and elements without content are
  // written in the short form.
  ASSERT_EQ(luaL_dostring(L,
                          "local t = xml.eval('<a y=\"2\" x=\"1\">t\\233<b/>u</a>') "
                          "return tostring(t), xml.str('<'), xml.str({[0] = 'e'})"),
            LUA_OK)
      << lua_tostring(L, -1);
  EXPECT_STREQ(lua_tostring(L, -3), "<a x=\"1\" y=\"2\">t&#233;<b/>u</a>");
  EXPECT_STREQ(lua_tostring(L, -2), "<");
  EXPECT_STREQ(lua_tostring(L, -1), "<e/>");
  lua_close(L);
}

TEST_F(LoaderTest, EveryBodyFormLoads) {
  // The SDK check passes in the last form because the builder's default vSdk equals the version
  // the loader compares with.
  const uint32_t forms[] = {0, LMOD_FLAG_RC4, LMOD_FLAG_ZLIB, LMOD_FLAG_RC4 | LMOD_FLAG_ZLIB,
                            LMOD_FLAG_SDK_CHECK | LMOD_FLAG_RC4 | LMOD_FLAG_ZLIB};
  for (uint32_t flags : forms) {
    SCOPED_TRACE(flags);
    const Bytes image = Module("m", "form" + std::to_string(flags), flags);
    // The same name is added again in each round, so the load must see the newest image and not
    // the one from the round before.
    ASSERT_EQ(lua_add_addlmod("m", image.data(), static_cast<uint32_t>(image.size())), 0);
    EXPECT_EQ(Load("m"), "form" + std::to_string(flags));
  }
  // An RC4 body is not readable as it is stored.
  LmodSpec spec;
  spec.name = "s";
  // This is not Lua source, which does no harm here: the container is only searched for the text
  // and never loaded.
  spec.code = "plain secret text";
  spec.flags = LMOD_FLAG_RC4;
  const Bytes image = BuildLmod(spec);
  EXPECT_EQ(std::search(image.begin(), image.end(), spec.code.begin(), spec.code.end()),
            image.end());
}

// The same name sits in three places with different texts. Taking away the dynamic entry, then the
// additional one, uncovers the next source each time.
TEST_F(LoaderTest, TablesAreSearchedInOrder) {
  const Bytes add = Module("m", "additional");
  ASSERT_EQ(lua_add_addlmod("m", add.data(), static_cast<uint32_t>(add.size())), 0);
  Disk("m.lmod", Module("m", "disk"));
  const Bytes patch = BuildPatch("5.0.37.1181.2", {{"m", Module("m", "dynamic")}});
  ASSERT_EQ(update_lmodpatch(patch.data(), static_cast<uint32_t>(patch.size())), 0);
  EXPECT_EQ(Load("m"), "dynamic");
  ASSERT_EQ(lua_dynadd_dellmod("m"), 0);
  EXPECT_EQ(Load("m"), "additional");
  ASSERT_EQ(lua_add_dellmod("m"), 0);
  EXPECT_EQ(Load("m"), "disk");

  // A dynamic module failing its checks is removed; the next load looks further.
  Bytes bad = Module("m", "broken");
  // The body is the last part of a container, so changing the final byte breaks the body hash and
  // leaves the header intact.
  bad.back() ^= 0x55;
  // The patch's own hashes are computed over the already broken module, so the patch is accepted
  // and the fault shows only when the module is loaded.
  const Bytes bad_patch = BuildPatch("5.0.37.1181.3", {{"m", bad}});
  ASSERT_EQ(update_lmodpatch(bad_patch.data(), static_cast<uint32_t>(bad_patch.size())), 0);
  log_.Take();
  // The failing load does not fall through to m.lmod on disk, although that file is good; it only
  // removes the dynamic entry.
  EXPECT_EQ(Load("m"), "<status 16001>");
  const std::string text = log_.Take();
  EXPECT_NE(text.find("check lmod failed!"), std::string::npos) << text;
  EXPECT_EQ(lua_dynadd_loadlmod("m"), nullptr);
  EXPECT_EQ(Load("m"), "disk");
  EXPECT_EQ(Load(nullptr), "<status 10106>");
}

Bytes Truncated(Bytes b, size_t n) {
  // n must not exceed the size, or resize would pad with zeros instead of cutting.
  b.resize(n);
  return b;
}

TEST_F(LoaderTest, BrokenContainersNameTheirFault) {
  const Bytes good = Module("a", "ok");
  // The header starts at offset 10, after 4 bytes of magic, 2 of masked header length and 4 of
  // header hash; the body follows it directly.
  const size_t header_end = 10 + (littleend_touint16(good.data() + 4) ^ LMOD_HEADER_LEN_MASK);
  Bytes bad_magic = good;
  bad_magic[3] = 'X';
  Bytes bad_header = good;
  // Offset 12 is the lowest byte of the stored body length, behind "a" and its zero. The header
  // hash must catch the change before that length is used.
  bad_header[12] ^= 1;
  Bytes bad_body = good;
  bad_body[header_end + 2] ^= 1;
  LmodSpec sdk;
  sdk.name = "a";
  sdk.code = Compile("return 1");
  sdk.flags = LMOD_FLAG_SDK_CHECK;
  sdk.vSdk = 0x50260000u;
  LmodSpec crypt = sdk;
  // Replacing the flags drops the SDK check inherited from sdk, so only the cipher version can be
  // at fault.
  crypt.flags = LMOD_FLAG_RC4;
  crypt.cryptVersion = 2;
  LmodSpec plain_long = sdk;  // a plain body longer than code size + 1
  plain_long.flags = 0;
  // Allows a plain body of 3 bytes at most, while a binary Lua chunk has 4 bytes of signature
  // alone.
  plain_long.codeSize = 2;
  LmodSpec wrap = plain_long;
  // Adding 1 to this in 32 bits gives 0, so it covers the edge of the comparison with code size +
  // 1.
  wrap.codeSize = 0xffffffffLL;
  LmodSpec huge = plain_long;
  huge.flags = LMOD_FLAG_ZLIB;
  // One byte over the cap. The zlib flag keeps the plain-body length rule out of play.
  huge.codeSize = (64 << 20) + 1;
  LmodSpec inflates = plain_long;  // inflates past its code size
  inflates.flags = LMOD_FLAG_ZLIB;
  inflates.code = std::string(5000, 'z');
  // The 5000 bytes compress to a valid body with matching hashes, so the fault can only show while
  // inflating into the claimed 100 bytes.
  inflates.codeSize = 100;
  const struct {
    const char* what;
    Bytes image;
    const char* line;
  } cases[] = {
      {"empty", {}, "no magic number!"},
      {"three bytes", Truncated(good, 3), "no magic number!"},
      {"magic", bad_magic, "invalid magic number!"},
      {"no length", Truncated(good, 5), "incomplete header!"},
      {"no hash", Truncated(good, 8), "incomplete header!"},
      {"short header", Truncated(good, header_end - 1), "incomplete header!"},
      {"header hash", bad_header, "corrupted header!"},
      {"short body", Truncated(good, good.size() - 1), "incomplete bin!"},
      {"body hash", bad_body, "corrupted bin!"},
      {"other name", Module("b", "x"), "unexpected lmod! a, b"},
      {"sdk", BuildLmod(sdk), "uncompatible sdk version! 5.0.37.1181, 5.0.38.0"},
      {"crypt", BuildLmod(crypt), "uncompatible crypt version! 2, 1"},
      {"plain too long", BuildLmod(plain_long), "corrupted header!"},
      {"code size wraps", BuildLmod(wrap), "corrupted header!"},
      {"code size cap", BuildLmod(huge), "corrupted header!"},
      {"inflates past", BuildLmod(inflates), "load a.lmod(a) failed!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Disk("a.lmod", c.image);
    EXPECT_EQ(Load("a"), "<status 16001>");
    const std::string text = log_.Take();
    EXPECT_NE(text.find(std::string("[ERR] LLOADER    ") + c.line), std::string::npos) << text;
    // That image passes the container checks and fails later, while its body is unpacked, so the
    // "not found!" line is not required for it.
    if (std::string(c.what) != "inflates past") {
      EXPECT_NE(text.find("not found!"), std::string::npos);
    }
  }
  // Every truncation of a good container fails cleanly.
  for (size_t n = 0; n < good.size(); ++n) {
    lmod_header* h = check_lmodbin("a", good.data(), static_cast<uint32_t>(n));
    EXPECT_EQ(h, nullptr) << n;
    // Frees the header in case a cut image is wrongly accepted, since the expectation above does
    // not stop the loop.
    ZarvoMemory_DebugFree("t.c", 1, h);
  }
  log_.Take();
}

// A name that would leave the work directory, or name a hidden or absolute file, is refused
// before any table or file is looked at. Where the file layer would find it, a container of that
// name waits on disk (loaded before the refusal existed).
TEST_F(LoaderTest, ModuleNamesStayInTheWorkDirectory) {
  fs::create_directories(fs::path(work_) / "sub");
  const struct {
    const char* name;
    const char* file;  // where the name's container would be read, or nullptr
  } refused[] = {
      {"../up", "../up.lmod"}, {"sub/m", "sub/m.lmod"}, {"sub\\m", "sub\\m.lmod"},
      {"\\m", "\\m.lmod"},     {"./m", "m.lmod"},       {".hid", ".hid.lmod"},
      {"..", nullptr},         {"", ".lmod"},           {"abspath:m", nullptr},
      {"/m", nullptr},         {"/tmp/m", nullptr},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // The container carries the same name that is asked for, so a name mismatch cannot be what
    // stops the load.
    if (c.file != nullptr) Disk(c.file, Module(c.name, "outside"));
    log_.Take();
    EXPECT_EQ(Load(c.name), "<status 16001>");
    const std::string text = log_.Take();
    EXPECT_NE(text.find("module name refused! " + std::string(c.name)), std::string::npos) << text;
    EXPECT_EQ(text.find("entry"), std::string::npos) << text;  // no table or file looked at
  }
  // Names of the usual form load as before: from disk, with a dot inside, and built in.
  Disk("m.lmod", Module("m", "disk"));
  Disk("my.mod.lmod", Module("my.mod", "dotted"));
  EXPECT_EQ(Load("m"), "disk");
  EXPECT_EQ(Load("my.mod"), "dotted");
  for (const char* builtin : {"dkjson", "LuaXml"}) {
    int status = -1;
    lmod_entry* m = lmod_load(builtin, nullptr, &status);
    EXPECT_NE(m, nullptr) << builtin;
    EXPECT_EQ(status, 0) << builtin;
    lmod_entry_release(m);
  }
}

TEST_F(LoaderTest, FilesOthersMayWriteAreRefused) {
  Disk("w.lmod", Module("w", "writable"), 0666);
  EXPECT_EQ(Load("w"), "<status 16001>");
  EXPECT_NE(log_.Take().find("unsafe file " + work_ + "/w.lmod"), std::string::npos);
  // The bytes stay the same and only the mode changes, which proves that the mode alone caused the
  // refusal.
  chmod((work_ + "/w.lmod").c_str(), 0600);
  EXPECT_EQ(Load("w"), "writable");
}

TEST_F(LoaderTest, PatchChecksAndRecords) {
  const auto apply = [](const Bytes& p) {
    return update_lmodpatch(p.data(), static_cast<uint32_t>(p.size()));
  };
  // A patch version needs a further part behind the SDK version: the bare "5.0.37.1181" is refused
  // although it is equal, and so is a version for 5.0.36.
  EXPECT_EQ(apply(BuildPatch("5.0.37.1181", {{"p", Module("p", "x")}})), -1);
  EXPECT_NE(log_.Take().find("uncompatible sdk version! 5.0.37.1181, 5.0.37.1181"),
            std::string::npos);
  EXPECT_EQ(apply(BuildPatch("5.0.36.1181.7", {})), -1);

  const Bytes good = BuildPatch("5.0.37.1181.7", {{"p", Module("p", "patched")}});
  ASSERT_EQ(apply(good), 0);
  EXPECT_EQ(Load("p"), "patched");
  // A successful patch leaves its version text in the "system" environment; the value obtained
  // here has to be released.
  envItemVal* lver = envMgr_GetVal("system", "lver");
  ASSERT_NE(lver, nullptr);
  EXPECT_STREQ(lver->v.str, "5.0.37.1181.7");
  envItemVal_Release(lver);

  // A patch starts with 6 bytes of magic, 2 of header length and 4 of header hash, so its header
  // begins at offset 12. Unlike in a container, the length is stored without a mask.
  const size_t h_len = littleend_touint16(good.data() + 6);
  Bytes bad_header = good;
  bad_header[13] ^= 1;
  Bytes bad_modules = good;
  bad_modules.back() ^= 1;
  const struct {
    const char* what;
    Bytes data;
    const char* line;
  } cases[] = {
      {"empty", {}, "no magic number!"},
      {"magic", Bytes(good.begin() + 1, good.end()), "invalid magic number!"},
      {"no hash", Truncated(good, 10), "incomplete header1!"},
      {"short header", Truncated(good, 12 + h_len - 1), "incomplete header2!"},
      {"header hash", bad_header, "corrupted header!"},
      {"short modules", Truncated(good, good.size() - 1), "incomplete lmods!"},
      {"modules hash", bad_modules, "corrupted lmods!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(apply(c.data), -1);
    EXPECT_NE(log_.Take().find(c.line), std::string::npos);
  }
  // Each of the three calls has exactly one argument at zero or null, so each condition is tested
  // by itself.
  EXPECT_EQ(luaEngine_UpdateLmodPatch(0, good.data(), static_cast<uint32_t>(good.size())),
            ZARVO_ERROR_INVALID_PARA);
  EXPECT_EQ(luaEngine_UpdateLmodPatch(1, nullptr, 5), ZARVO_ERROR_INVALID_PARA);
  EXPECT_EQ(luaEngine_UpdateLmodPatch(1, good.data(), 0), ZARVO_ERROR_INVALID_PARA);
}

TEST_F(LoaderTest, StoredPatchAtStart) {
  // SetUp has already made the table, so it is taken down first to let lua_dynadd_init go through
  // a start again, now with a patch on disk.
  lua_dynadd_uninit();
  Bytes patch = BuildPatch("5.0.37.1181.9", {{"q", Module("q", "stored")}});
  Disk("lmod.patch", patch, 0600);
  ASSERT_EQ(lua_dynadd_init(), 0);
  EXPECT_EQ(Load("q"), "stored");
  EXPECT_TRUE(fs::exists(work_ + "/lmod.patch"));  // kept, applied again at every start

  lua_dynadd_uninit();
  // Changes the last module byte, so the hash over the module area no longer matches.
  patch.back() ^= 1;
  Disk("lmod.patch", patch, 0600);
  ASSERT_EQ(lua_dynadd_init(), 0);
  EXPECT_FALSE(fs::exists(work_ + "/lmod.patch"));  // corrupt: deleted
  EXPECT_EQ(Load("q"), "<status 16001>");
}

TEST_F(LoaderTest, ARecordPastTheAreaEndsTheWalk) {
  // Two records; the second claims more bytes than the area holds (the area's hash still
  // matches, as a writer that miscounted would produce).
  Bytes patch =
      BuildPatch("5.0.37.1181.4", {{"r1", Module("r1", "one")}, {"r2", Module("r2", "two")}});
  const size_t h_len = littleend_touint16(patch.data() + 6);
  const size_t area = 12 + h_len;
  // The second record's length field sits right after its name.
  const Bytes first = Module("r1", "one");
  // Skips the first record: 1 tag byte, "r1" with its zero (3 bytes), 4 length bytes and the
  // image. The image is built again just for its size.
  const size_t second = area + 1 + 3 + 4 + first.size();
  const size_t len_at = second + 1 + 3;
  lmod_put32(patch.data() + len_at, 0x7fffffff);
  const uint32_t m_len = static_cast<uint32_t>(patch.size() - area);
  uint8_t* hdr = patch.data() + 12;
  const size_t ver_end = std::strlen(reinterpret_cast<char*>(hdr)) + 1;
  // Behind the version text come 2 bytes of module count and 4 of area length, so the area hash
  // sits 6 bytes further on.
  lmod_put32(hdr + ver_end + 6, lmod_jshash(patch.data() + area, m_len));
  // Must come after the area hash is written, because the header hash covers that field too.
  lmod_put32(patch.data() + 8, lmod_jshash(hdr, static_cast<uint32_t>(h_len)));
  // The patch still counts as applied: the record before the bad one is kept and the walk ends
  // there.
  ASSERT_EQ(update_lmodpatch(patch.data(), static_cast<uint32_t>(patch.size())), 0);
  EXPECT_EQ(Load("r1"), "one");
  EXPECT_EQ(Load("r2"), "<status 16001>");
}

}  // namespace
