// Fuzz target: the HTTP parser wrapper and the script parser over arbitrary bytes, fed in two
// pieces, with a small body limit so that memory stays bounded.
#include <cstddef>
#include <cstdint>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "luac_framework/luac/luac_adapter.h"
#include "luac_framework/luac/luac_http_stack.h"
#include "luac_framework/luac/luac_prelibs.h"

namespace {

// Returns nonzero for a declared length above 1048576 bytes, and 0 up to and including it.
int Chunk(luac_http_parser* p) { return http_parser_get_content_length(p) > (1u << 20) ? 1 : 0; }
int Data(luac_http_parser*, const char*, size_t) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the split and the flags below, yet is also parsed as input. With size 10
  // and a first byte of 25 the cut is 25 % 11 = 3; either piece may be empty.
  const size_t cut = data[0] % (size + 1);
  const char* bytes = reinterpret_cast<const char*>(data);

  luac_http_parser* p = http_parser_new(nullptr);
  if (p == nullptr) return 0;
  luac_http_parser_init(p, (data[0] & 0x80) != 0 ? HTTP_REQUEST : HTTP_BOTH);
  if ((data[0] & 0x40) != 0) http_parser_on_body_when_chunked(p);
  luac_http_parser_settings s{};
  s.on_chunk_header = Chunk;
  s.on_chunk_data = Data;
  s.on_body = Data;
  s.on_header_field = Data;
  s.on_header_value = Data;
  const size_t n = luac_http_parser_execute(p, &s, bytes, cut);
  // A smaller count means the parser stopped early, so the second piece is fed only after the
  // first was fully consumed.
  if (n == cut) luac_http_parser_execute(p, &s, bytes + cut, size - cut);
  http_parser_release(p);

  // Built once and reused for every input; the compiled script stays on top of the stack.
  static lua_State* L = [] {
    luac_httpstack_setbodylimit(1u << 16);
    lua_State* state = luaL_newstate();
    luaL_openlibs(state);
    luac_loadprelibs(state);
    luac_loadhttpstack(state);
    luaL_loadstring(state,
                    "local a, b = ... local p = http_parser.new() p:parse(a) p:parse(b) "
                    "p:parse(nil) local m = p:get_a_message() while m do m:getheader('c') "
                    "m:getbody() m:get_a_chunk() m = p:get_a_message() end p:release() "
                    "http_parser.parseurl(a)");
    return state;
  }();
  // lua_pcall consumes the function it calls, so a copy is pushed.
  lua_pushvalue(L, -1);
  lua_pushlstring(L, bytes, cut);
  lua_pushlstring(L, bytes + cut, size - cut);
  // Popping the error message leaves the script on top for the next input.
  if (lua_pcall(L, 2, 0, 0) != LUA_OK) lua_pop(L, 1);
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}
