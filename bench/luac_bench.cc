// Script-runtime benchmarks, one row per option, each against its bare counterpart in the same
// run (interleaved rounds, medians).
//   ninja luac_bench && ./bench/luac_bench [--engine|--http|--xml|--host] [rounds]   (no option:
//   all)
//   --engine: posts of one number to a counting message_handler on an engine thread, against a
//             mutex and condition-variable queue feeding a thread that calls the same handler
//             by lua_pcall. Goal: >= 0.5x its messages per second.
//   --http: the script parser's parse of a 16 KiB chunked answer fed in 1 KiB pieces, against
//           bare http_parser_execute over the same pieces keeping the body and handing it out
//           per answer. Goal: <= 3x. Two script rows: parse alone (each message taken and
//           released with its body, so that nothing piles up) and parse with the body taken out
//           as a buffer, as a script reading the answer does.
//   --xml: xml.encode of a text of about 100 kB made of 20,000 registered codes and plain words,
//          and xml.eval of its encoded form (decoding every code); then, with the table
//          emptied, one code of 40,000 bytes over a text of 40,000 bytes that it nearly matches
//          at every place (encode), and 20,000 '&' beside an encoded code of 20,000 bytes
//          (decode). Goal: each < 50 ms.
//   --host: a host library's C function called from a script loop as the guard registers it
//           (the library preloaded in a state an engine record names) against the same function
//           registered bare. Goal: <= 2x. Then package.loadlib of that library and a call of
//           its open function in a state holding 50,000 globals. Goal: <= 1 ms.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <http_parser.h>

#include "luac_framework/framework_init.h"
#include "luac_framework/lengine/leng.h"
#include "luac_framework/lloader/lmod_builder.h"
#include "luac_framework/luac/luac_adapter.h"
#include "luac_framework/luac/luac_add.h"
#include "luac_framework/luac/luac_export.h"
#include "luac_framework/luac/luac_http_stack.h"
#include "luac_framework/luac/luac_prelibs.h"
#include "luac_framework/luac/luac_xml.h"
#include "test/support/temp_dir.h"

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
  std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 16; ++i)
    answer += "400\r\n" + std::string(1024, static_cast<char>('a' + i)) + "\r\n";
  answer += "0\r\n\r\n";
  std::vector<std::string> pieces;
  for (size_t at = 0; at < answer.size(); at += 1024) pieces.push_back(answer.substr(at, 1024));
  return pieces;
}

// The bare side keeps each answer's body as it arrives and hands it out when the answer is
// complete (into a buffer reused across answers, the cheapest form for it), as the script side
// does with getbody.
std::string g_body;
size_t g_body_bytes = 0;
int KeepBody(http_parser*, const char* at, size_t n) {
  g_body.append(at, n);
  return 0;
}
int HandBodyOut(http_parser*) {
  g_body_bytes += g_body.size();
  g_body.clear();
  return 0;
}

double BareRound(const std::vector<std::string>& pieces, int messages) {
  http_parser_settings s{};
  s.on_body = KeepBody;
  s.on_message_complete = HandBodyOut;
  http_parser p;
  http_parser_init(&p, HTTP_BOTH);
  g_body_bytes = 0;
  const auto t0 = Clock::now();
  for (int k = 0; k < messages; ++k) {
    for (const std::string& piece : pieces) http_parser_execute(&p, &s, piece.data(), piece.size());
  }
  const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  if (HTTP_PARSER_ERRNO(&p) != HPE_OK || g_body_bytes != static_cast<size_t>(messages) * 16384) {
    std::fprintf(stderr, "bare: %s after %zu body bytes\n", http_errno_name(HTTP_PARSER_ERRNO(&p)),
                 g_body_bytes);
    std::exit(1);
  }
  return dt;
}

double ScriptRound(lua_State* L, const char* round, int messages) {
  lua_getglobal(L, round);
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
                    "local p, pieces = http_parser.new(), pieces "
                    "function round(n) local len = 0 for k = 1, n do "
                    "for i = 1, #pieces do p:parse(pieces[i]) end "
                    "local m = p:get_a_message() local b = m:getbody() len = b:len() "
                    "b:release() m:release() end return len end "
                    "function parse_round(n) local len = 0 for k = 1, n do "
                    "for i = 1, #pieces do p:parse(pieces[i]) end "
                    "local m = p:get_a_message() len = m:completed() and 16384 or 0 "
                    "m:release() end return len end") != LUA_OK) {
    std::fprintf(stderr, "script: %s\n", lua_tostring(L, -1));
    return 1;
  }
  const int messages = 200;
  ScriptRound(L, "round", messages);
  ScriptRound(L, "parse_round", messages);
  BareRound(pieces, messages);
  std::vector<double> script, parse, bare;
  for (int r = 0; r < rounds; ++r) {
    script.push_back(ScriptRound(L, "round", messages));
    parse.push_back(ScriptRound(L, "parse_round", messages));
    bare.push_back(BareRound(pieces, messages));
  }
  lua_close(L);
  const double s = Median(script) / messages * 1e6;
  const double p = Median(parse) / messages * 1e6;
  const double b = Median(bare) / messages * 1e6;
  std::printf("http: parse of a 16 KiB chunked answer in 1 KiB pieces\n");
  std::printf("  script parse alone    %8.2f us/answer\n", p);
  std::printf("  script parse + body   %8.2f us/answer\n", s);
  std::printf("  bare http_parser      %8.2f us/answer\n", b);
  std::printf("  ratio, parse alone    %8.2fx (goal <= 3x)\n", p / b);
  std::printf("  ratio, parse + body   %8.2fx\n", s / b);
  return 0;
}

// ---- --xml ----

// The text's pieces: 20,000 codes "{i}" <-> "&ci;" and plain words between them.
const char kXmlSetup[] = R"lua(
local n = 20000
for i = 1, n do xml.registerCode('{' .. i .. '}', '&c' .. i .. ';') end
local plain, coded, seed = {}, {}, 7
while #plain < 18000 do
  seed = (seed * 1103515245 + 12345) % 2147483648
  local i = seed % n + 1
  if seed % 3 == 0 then plain[#plain + 1] = 'x' .. i coded[#coded + 1] = 'x' .. i
  else plain[#plain + 1] = '{' .. i .. '}' coded[#coded + 1] = '&c' .. i .. ';' end
end
text, want = table.concat(plain), table.concat(coded)
doc = '<r>' .. want .. '</r>'
function encode_round() return xml.encode(text) == want end
function decode_round() return xml.eval(doc)[1] == text end
)lua";

// One long code on each side, and texts that nearly match them everywhere.
const char kXmlLongSetup[] = R"lua(
local n = 40000
xml.registerCode(string.rep('a', n - 1) .. 'b', '&L;')
xml.registerCode('Q', string.rep('&', 19999) .. 'q')
long_text = string.rep('a', n)
amps = string.rep('&', 20000)
long_doc = '<r>' .. amps .. '</r>'
function long_encode_round() return xml.encode(long_text) == long_text end
function long_decode_round() return xml.eval(long_doc)[1] == amps end
)lua";

double XmlRound(lua_State* L, const char* round) {
  lua_getglobal(L, round);
  const auto t0 = Clock::now();
  if (lua_pcall(L, 0, 1, 0) != LUA_OK || !lua_toboolean(L, -1)) {
    std::fprintf(stderr, "xml: %s failed: %s\n", round,
                 lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "wrong result");
    std::exit(1);
  }
  const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  lua_pop(L, 1);
  return dt;
}

int Xml(int rounds) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  luac_loadprelibs(L);
  if (luaL_dostring(L, kXmlSetup) != LUA_OK) {
    std::fprintf(stderr, "xml: %s\n", lua_tostring(L, -1));
    return 1;
  }
  lua_getglobal(L, "text");
  const size_t text_len = lua_rawlen(L, -1);
  lua_getglobal(L, "want");
  const size_t coded_len = lua_rawlen(L, -1);
  lua_pop(L, 2);
  std::vector<double> enc, dec;
  for (int r = 0; r < rounds; ++r) {
    enc.push_back(XmlRound(L, "encode_round"));
    dec.push_back(XmlRound(L, "decode_round"));
  }
  lua_close(L);
  std::printf("xml: 20000 codes, a text of %zu bytes (%zu encoded)\n", text_len, coded_len);
  std::printf("  encode                %8.2f ms (goal < 50 ms)\n", Median(enc) * 1e3);
  std::printf("  eval (decode)         %8.2f ms (goal < 50 ms)\n", Median(dec) * 1e3);
  luac_xml_clearcodes();
  L = luaL_newstate();
  luaL_openlibs(L);
  luac_loadprelibs(L);
  if (luaL_dostring(L, kXmlLongSetup) != LUA_OK) {
    std::fprintf(stderr, "xml: %s\n", lua_tostring(L, -1));
    return 1;
  }
  enc.clear();
  dec.clear();
  for (int r = 0; r < rounds; ++r) {
    enc.push_back(XmlRound(L, "long_encode_round"));
    dec.push_back(XmlRound(L, "long_decode_round"));
  }
  lua_close(L);
  luac_xml_clearcodes();
  std::printf("xml: one long code on each side (40000 and 20000 bytes)\n");
  std::printf("  encode 40000 bytes    %8.2f ms (goal < 50 ms)\n", Median(enc) * 1e3);
  std::printf("  eval 20000 '&'        %8.2f ms (goal < 50 ms)\n", Median(dec) * 1e3);
  return 0;
}

// ---- --engine ----

// The handler both sides run: 4103 keeps the host callbacks (reporting -1 once "done" is
// there), 1 adds its number, 2 reports the sum and starts again.
const char kCounter[] = R"lua(
local cb = {}
local sum = 0
function message_handler(n, a, b)
  if n == 1 then sum = sum + a return end
  if n == 4103 then cb[a] = b if a == "done" then b(-1) end return end
  if n == 2 then cb.done(sum) sum = 0 end
end
)lua";

// What "done" reported last, waited on by the posting thread.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  double value = 0;
  void Report(double v) {
    std::lock_guard<std::mutex> lock(mu);
    set = true;
    value = v;
    cv.notify_all();
  }
  double Wait() {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [this] { return set; })) {
      std::fprintf(stderr, "engine: no answer\n");
      std::exit(1);
    }
    set = false;
    return value;
  }
};

Done g_done;

int EngineDone(void*, const char*, void* values, int count, void*) {
  const auto* v = static_cast<const luacRPCVar*>(values);
  g_done.Report(count >= 1 && v[0].type == LUA_TNUMBER ? v[0].v.n : -2);
  return 1;
}

int BareDone(lua_State* L) {
  g_done.Report(lua_tonumber(L, 1));
  return 0;
}

// The bare side: a thread with its own state, fed through a locked queue.
class BareEngine {
 public:
  BareEngine() : L_(luaL_newstate()) {
    luaL_openlibs(L_);
    if (luaL_dostring(L_, kCounter) != LUA_OK) {
      std::fprintf(stderr, "bare: %s\n", lua_tostring(L_, -1));
      std::exit(1);
    }
    lua_getglobal(L_, "message_handler");
    lua_pushinteger(L_, 4103);
    lua_pushliteral(L_, "done");
    lua_pushcfunction(L_, BareDone);
    lua_call(L_, 3, 0);
    g_done.Wait();
    thread_ = std::thread([this] { Run(); });
  }
  ~BareEngine() {
    Post(0, 0);
    thread_.join();
    lua_close(L_);
  }
  void Post(int n, double value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back({n, value});
    }
    cv_.notify_one();
  }

 private:
  struct Message {
    int n;
    double value;
  };
  void Run() {
    for (;;) {
      Message m;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        m = queue_.front();
        queue_.pop_front();
      }
      if (m.n == 0) return;
      lua_getglobal(L_, "message_handler");
      lua_pushinteger(L_, m.n);
      int args = 1;
      if (m.n == 1) {
        lua_pushnumber(L_, m.value);
        ++args;
      }
      if (lua_pcall(L_, args, 0, 0) != LUA_OK) {
        std::fprintf(stderr, "bare: %s\n", lua_tostring(L_, -1));
        std::exit(1);
      }
    }
  }
  lua_State* L_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> queue_;
  std::thread thread_;
};

// Seconds to post `messages` numbers and have their sum reported.
double EngineRound(luaEngine* e, int messages) {
  luacRPCVar one{};
  one.type = LUA_TNUMBER;
  one.v.n = 1;
  const auto t0 = Clock::now();
  for (int i = 0; i < messages; ++i) {
    if (luaEngine_PostMessage(e, 1, 1, &one) != 0) {
      std::fprintf(stderr, "engine: post refused\n");
      std::exit(1);
    }
  }
  luaEngine_PostMessage(e, 2, 0, nullptr);
  const double sum = g_done.Wait();
  const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  if (sum != messages) {
    std::fprintf(stderr, "engine: sum %.0f of %d\n", sum, messages);
    std::exit(1);
  }
  return dt;
}

double BareEngineRound(BareEngine& b, int messages) {
  const auto t0 = Clock::now();
  for (int i = 0; i < messages; ++i) b.Post(1, 1);
  b.Post(2, 0);
  const double sum = g_done.Wait();
  const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  if (sum != messages) {
    std::fprintf(stderr, "bare: sum %.0f of %d\n", sum, messages);
    std::exit(1);
  }
  return dt;
}

int Engine(int rounds) {
  namespace fs = std::filesystem;
  const ::test::TempDir tmp("luac_bench");
  if (tmp.path().empty()) return 1;
  const fs::path dir = tmp.path();
  if (luacFramework_Init(dir.c_str(), nullptr, "missing.ini", nullptr) != 0) {
    std::fprintf(stderr, "engine: framework start failed\n");
    return 1;
  }
  lloader::LmodSpec spec;
  spec.name = "counter";
  spec.code = kCounter;
  const std::vector<uint8_t> image = lloader::BuildLmod(spec);
  luacFramework_Addlua("counter", image.data(), static_cast<uint32_t>(image.size()));
  luacFramework_RegisterCallBack("done", EngineDone, nullptr, nullptr);
  int status = -1;
  luaEngine* e = luaEngine_Start("counter", "bench_counter", 0, &status, 0);
  if (e == nullptr || g_done.Wait() != -1) {
    std::fprintf(stderr, "engine: start failed (%d)\n", status);
    return 1;
  }
  const int messages = 100000;
  {
    BareEngine bare;
    EngineRound(e, messages);
    BareEngineRound(bare, messages);
    std::vector<double> engine, direct;
    for (int r = 0; r < rounds; ++r) {
      engine.push_back(EngineRound(e, messages));
      direct.push_back(BareEngineRound(bare, messages));
    }
    const double en = messages / Median(engine);
    const double bn = messages / Median(direct);
    std::printf("engine: posts of one number to a counting message_handler\n");
    std::printf("  engine posts          %10.0f msg/s\n", en);
    std::printf("  locked queue + pcall  %10.0f msg/s\n", bn);
    std::printf("  ratio                 %10.2fx (goal >= 0.5x)\n", en / bn);
  }
  luaEngine_Stop_B(e);
  luacFramework_Uninit();
  return 0;
}

}  // namespace

// ---- --host ----

int g_host_args = 0;

int HostFn(lua_State* L) {
  g_host_args += lua_gettop(L);
  return 0;
}

// A small host library: a global, and a table of three functions that it returns.
int HostLibOpen(lua_State* L) {
  lua_pushcfunction(L, HostFn);
  lua_setglobal(L, "guarded");
  lua_createtable(L, 0, 3);
  for (const char* name : {"a", "b", "c"}) {
    lua_pushcfunction(L, HostFn);
    lua_setfield(L, -2, name);
  }
  return 1;
}

double LuaSeconds(lua_State* L, const char* code) {
  const auto t0 = Clock::now();
  if (luaL_dostring(L, code) != LUA_OK) {
    std::fprintf(stderr, "script: %s\n", lua_tostring(L, -1));
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int Host(int rounds) {
  if (luac_add_init() != 0 || luac_add_addlib("bench_lib", HostLibOpen) != 0) return 1;
  luac_export_hooklua();
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  // An engine record whose thread the stop did not give up on: the guard's check runs in full.
  static luaEngineThread thread{};
  static luaEngine engine{};
  engine.thread = &thread;
  lua_pushlightuserdata(L, &engine);
  lua_setfield(L, LUA_REGISTRYINDEX, "lua_engine_env___");
  luac_add_preloadlibs(L);
  lua_pushcfunction(L, HostFn);
  lua_setglobal(L, "bare");
  const int calls = 2000000;
  const std::string loop =
      "local f, n = %s, " + std::to_string(calls) + " for i = 1, n do f(i) end";
  char bare_loop[160], guarded_loop[160];
  std::snprintf(bare_loop, sizeof bare_loop, loop.c_str(), "bare");
  std::snprintf(guarded_loop, sizeof guarded_loop, loop.c_str(), "guarded");
  std::vector<double> bare, guarded;
  LuaSeconds(L, bare_loop);
  LuaSeconds(L, guarded_loop);
  for (int r = 0; r < rounds; ++r) {
    bare.push_back(LuaSeconds(L, bare_loop) / calls * 1e9);
    guarded.push_back(LuaSeconds(L, guarded_loop) / calls * 1e9);
  }
  // package.loadlib and the open function beside 50,000 globals, 20 times a round.
  LuaSeconds(L, "for i = 1, 50000 do _G['g' .. i] = i end");
  std::vector<double> open;
  for (int r = 0; r < rounds; ++r) {
    open.push_back(LuaSeconds(L, "for k = 1, 20 do package.loadlib('bench_lib', '')() end") / 20 *
                   1e3);
  }
  lua_close(L);
  luac_add_uninit();
  if (g_host_args == 0) return 1;
  const double b = Median(bare), g = Median(guarded);
  std::printf("host: a host library's function called from a script loop\n");
  std::printf("  bare function         %8.2f ns/call\n", b);
  std::printf("  guarded function      %8.2f ns/call\n", g);
  std::printf("  ratio                 %8.2fx (goal <= 2x)\n", g / b);
  std::printf("  package.loadlib and open, 50,000 globals %8.3f ms (goal <= 1 ms)\n", Median(open));
  return 0;
}

int main(int argc, char** argv) {
  const char* option = argc >= 2 ? argv[1] : "";
  const bool all = argc < 2 || option[0] != '-';
  const int at = all ? 1 : 2;
  const int rounds = argc > at ? std::max(1, std::atoi(argv[at])) : 0;
  if (!all && std::strcmp(option, "--engine") != 0 && std::strcmp(option, "--http") != 0 &&
      std::strcmp(option, "--xml") != 0 && std::strcmp(option, "--host") != 0) {
    std::fprintf(stderr, "usage: %s [--engine|--http|--xml|--host] [rounds]\n", argv[0]);
    return 2;
  }
  int rc = 0;
  if (all || std::strcmp(option, "--engine") == 0) rc |= Engine(rounds != 0 ? rounds : 9);
  if (all || std::strcmp(option, "--http") == 0) rc |= Http(rounds != 0 ? rounds : 21);
  if (all || std::strcmp(option, "--xml") == 0) rc |= Xml(rounds != 0 ? rounds : 9);
  if (all || std::strcmp(option, "--host") == 0) rc |= Host(rounds != 0 ? rounds : 9);
  return rc;
}
