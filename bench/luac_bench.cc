// Script-runtime benchmarks, one row per option, each against its bare counterpart in the same
// run (interleaved rounds, medians).
//   ninja luac_bench && ./bench/luac_bench --http [rounds]
//   --http: the script parser's parse of a 16 KiB chunked answer fed in 1 KiB pieces, against
//           bare http_parser_execute over the same pieces. Goal: <= 3x.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <http_parser.h>

#include "luac_framework/luac/luac_adapter.h"
#include "luac_framework/luac/luac_http_stack.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A 16 KiB body in 16 chunks of 1 KiB, as 1 KiB pieces of the whole answer. Both sides parse
// the answers one after another on one parser (a kept-alive connection); the script side also
// takes each message and its body out, as a script does.
std::vector<std::string> ChunkedPieces() {
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 16; ++i) answer += "400\r\n" + std::string(1024, static_cast<char>('a' + i)) + "\r\n";
  answer += "0\r\n\r\n";
  std::vector<std::string> pieces;
  for (size_t at = 0; at < answer.size(); at += 1024) pieces.push_back(answer.substr(at, 1024));
  return pieces;
}

size_t g_body_bytes = 0;
int CountBody(http_parser*, const char*, size_t n) {
  g_body_bytes += n;
  return 0;
}

double BareRound(const std::vector<std::string>& pieces, int messages) {
  http_parser_settings s{};
  s.on_body = CountBody;
  http_parser p;
  http_parser_init(&p, HTTP_BOTH);
  g_body_bytes = 0;
  const auto t0 = Clock::now();
  for (int k = 0; k < messages; ++k) {
    for (const std::string& piece : pieces) http_parser_execute(&p, &s, piece.data(), piece.size());
  }
  const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  if (HTTP_PARSER_ERRNO(&p) != HPE_OK || g_body_bytes != static_cast<size_t>(messages) * 16384) {
    std::fprintf(stderr, "bare: %s after %zu body bytes\n",
                 http_errno_name(HTTP_PARSER_ERRNO(&p)), g_body_bytes);
    std::exit(1);
  }
  return dt;
}

double ScriptRound(lua_State* L, int messages) {
  lua_getglobal(L, "round");
  lua_pushinteger(L, messages);
  const auto t0 = Clock::now();
  if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
    std::fprintf(stderr, "script: %s\n", lua_tostring(L, -1));
    std::exit(1);
  }
  const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  if (lua_tointeger(L, -1) != 16 * 1024) {
    std::fprintf(stderr, "script: body of %ld bytes\n", static_cast<long>(lua_tointeger(L, -1)));
    std::exit(1);
  }
  lua_pop(L, 1);
  return dt;
}

int Http(int rounds) {
  const std::vector<std::string> pieces = ChunkedPieces();
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  luac_loadprelibs(L);
  luac_loadhttpstack(L);
  lua_newtable(L);
  for (size_t i = 0; i < pieces.size(); ++i) {
    lua_pushlstring(L, pieces[i].data(), pieces[i].size());
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  lua_setglobal(L, "pieces");
  if (luaL_dostring(L,
                    "local p = http_parser.new() "
                    "function round(n) local len = 0 for k = 1, n do "
                    "for i = 1, #pieces do p:parse(pieces[i]) end "
                    "local m = p:get_a_message() local b = m:getbody() len = b:len() "
                    "b:release() m:release() end return len end") != LUA_OK) {
    std::fprintf(stderr, "script: %s\n", lua_tostring(L, -1));
    return 1;
  }
  const int messages = 200;
  ScriptRound(L, messages);
  BareRound(pieces, messages);
  std::vector<double> script, bare;
  for (int r = 0; r < rounds; ++r) {
    script.push_back(ScriptRound(L, messages));
    bare.push_back(BareRound(pieces, messages));
  }
  lua_close(L);
  const double s = Median(script) / messages * 1e6;
  const double b = Median(bare) / messages * 1e6;
  std::printf("http: parse of a 16 KiB chunked answer in 1 KiB pieces\n");
  std::printf("  script parse          %8.2f us/answer\n", s);
  std::printf("  bare http_parser      %8.2f us/answer\n", b);
  std::printf("  ratio                 %8.2fx (goal <= 3x)\n", s / b);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--http") == 0) {
    const int rounds = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 21;
    return Http(rounds);
  }
  std::fprintf(stderr, "usage: %s --http [rounds]\n", argv[0]);
  return 2;
}
