// The HTTP stack, xml and libiconv modules in a plain Lua state, driven by snippets; the parser
// wrapper and the native conversions directly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/luac/luac_adapter.h"
#include "luac_framework/luac/luac_export.h"
#include "luac_framework/luac/luac_http_stack.h"
#include "luac_framework/luac/luac_iconv.h"
#include "luac_framework/luac/luac_prelibs.h"
#include "luac_framework/luac/luac_xml.h"

namespace {

// Every result of a snippet as one text ("nil", "true", "n:3", "s:abc", "u").
std::vector<std::string> Run(const std::string& code) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  luac_loadprelibs(L);
  const int top = lua_gettop(L);
  luac_loadhttpstack(L);
  std::vector<std::string> out;
  if (lua_gettop(L) != top) out.push_back("<stack moved>");
  if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
    out.push_back(std::string("<error> ") + lua_tostring(L, -1));
    lua_close(L);
    return out;
  }
  for (int i = top + 1; i <= lua_gettop(L); ++i) {
    switch (lua_type(L, i)) {
      case LUA_TNIL:
        out.emplace_back("nil");
        break;
      case LUA_TBOOLEAN:
        out.emplace_back(lua_toboolean(L, i) ? "true" : "false");
        break;
      case LUA_TNUMBER: {
        char n[64];
        std::snprintf(n, sizeof n, "n:%.14g", lua_tonumber(L, i));
        out.emplace_back(n);
        break;
      }
      case LUA_TSTRING: {
        size_t len = 0;
        const char* s = lua_tolstring(L, i, &len);
        out.push_back("s:" + std::string(s, len));
        break;
      }
      default:
        out.emplace_back(luaL_typename(L, i));
    }
  }
  lua_close(L);
  return out;
}

struct Snippet {
  std::string code;
  std::vector<std::string> want;
};

void RunAll(const std::vector<Snippet>& snippets) {
  for (const Snippet& s : snippets) EXPECT_EQ(Run(s.code), s.want) << s.code;
}

const char kChunked[] =
    "'HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n3\\r\\nabc\\r\\n4\\r\\ndefg\\r\\n"
    "0\\r\\n\\r\\n'";

TEST(HttpParserModuleTest, Messages) {
  const std::string chunked = kChunked;
  RunAll({
      // A head split inside a header name; listed once the head is complete.
      {"local p = http_parser.new() local a = p:parse('HTTP/1.1 200 OK\\r\\nConte') "
       "local b = p:parse('nt-Length: 5\\r\\n\\r\\n') local c = p:parse('hello') "
       "local m = p:get_a_message() return a, b, c, m:getheader('content-length'), "
       "m:getheader('content'), m:completed(), tostring(m:getbody()), m:statuscode(), "
       "select('#', p:get_a_message()), select('#', m:getheader('x-none'))",
       {"n:0", "n:1", "n:1", "s:5", "s:5", "true", "s:hello", "n:200", "n:0", "n:0"}},
      // Chunks of 3 and 4 bytes one by one, or as one body once completed.
      {"local p = http_parser.new() p:parse(" + chunked +
           ") local m = p:get_a_message() "
           "return m:chunked(), tostring(m:get_a_chunk()), tostring(m:get_a_chunk()), "
           "select('#', m:get_a_chunk())",
       {"true", "s:abc", "s:defg", "n:0"}},
      {"local p = http_parser.new() p:parse(" + chunked +
           ") local m = p:get_a_message() "
           "local b = m:getbody() return tostring(b), b:len(), select('#', m:getbody())",
       {"s:abcdefg", "n:7", "n:0"}},
      // A message taken out before its body: the rest reaches it when it is passed to parse.
      {"local p = http_parser.new() "
       "p:parse('HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n3\\r\\nab') "
       "local m = p:get_a_message() p:parse('c\\r\\n4\\r\\ndefg\\r\\n0\\r\\n\\r\\n', m) "
       "return m:completed(), tostring(m:getbody())",
       {"true", "s:abcdefg"}},
      // Without Content-Length: every piece is kept, end of input completes it.
      {"local p = http_parser.new() p:parse('HTTP/1.1 200 OK\\r\\n\\r\\nab') p:parse('cd') "
       "local m = p:get_a_message() local before = m:completed() p:parse(nil) "
       "return before, m:completed(), tostring(m:getbody()), m:shouldclose()",
       {"false", "false", "s:abcd", "true"}},
      {"local p = http_parser.new() p:parse('HTTP/1.1 200 OK\\r\\n\\r\\nab') p:parse('cd') "
       "p:parse(nil) local m = p:get_a_message() return m:completed(), tostring(m:getbody())",
       {"true", "s:abcd"}},
      // Many chunks, some taken while more arrive: the rest comes whole and in order.
      {"local p = http_parser.new() "
       "p:parse('HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n') "
       "local m = p:get_a_message() local got = {} for i = 1, 40 do "
       "local c = string.rep(string.char(64 + i % 26), i) "
       "p:parse(string.format('%x\\r\\n', i) .. c .. '\\r\\n', m) "
       "if i % 3 == 0 then got[#got + 1] = tostring(m:get_a_chunk()) end end "
       "p:parse('0\\r\\n\\r\\n', m) local rest = tostring(m:getbody()) "
       "return #got, got[1], got[13], m:completed(), #rest, rest:sub(1, 15)",
       {"n:13", "s:A", "s:MMMMMMMMMMMMM", "true", "n:729", "s:NNNNNNNNNNNNNNO"}},
      // A long body without Content-Length, in many pieces.
      {"local p = http_parser.new() p:parse('HTTP/1.1 200 OK\\r\\n\\r\\n') "
       "for i = 1, 40 do p:parse(string.rep(string.char(96 + i % 26), 1000)) end p:parse(nil) "
       "local b = tostring(p:get_a_message():getbody()) "
       "return #b, b:sub(1, 1), b:sub(1000, 1001), b:sub(-1)",
       {"n:40000", "s:a", "s:ab", "s:n"}},
      // A body taken before it is complete: the rest starts a new one.
      {"local p = http_parser.new() "
       "p:parse('HTTP/1.1 200 OK\\r\\nContent-Length: 6\\r\\n\\r\\nabc') "
       "local m = p:get_a_message() local first = tostring(m:getbody()) p:parse('def', m) "
       "return first, m:completed(), tostring(m:getbody())",
       {"s:abc", "true", "s:def"}},
      // A body given as a byte buffer (not consumed), a request.
      {"local p = http_parser.new() local b = rbuffer.new('GET /x HTTP/1.1\\r\\nHost: "
       "a\\r\\n\\r\\n') "
       "local n = p:parse(b) local m = p:get_a_message() "
       "return n, b:len(), m:statuscode(), m:shouldclose(), m:getheader('HOST'), m:completed()",
       {"n:1", "n:28", "n:0", "false", "s:a", "true"}},
      // Errors are named; a length past 32 bits is not cut down to a small one.
      {"local p = http_parser.new() "
       "return p:parse('HTTP/1.1 200 OK\\r\\nContent-Length: x\\r\\n\\r\\n')",
       {"n:0", "s:HPE_INVALID_CONTENT_LENGTH"}},
      {"local p = http_parser.new() "
       "return p:parse('HTTP/1.1 200 OK\\r\\nContent-Length: 4294967301\\r\\n\\r\\nhello')",
       {"n:0", "s:body limit (67108864 bytes) exceeded"}},
      // Wrong arguments give no result or feed nothing.
      {"local p = http_parser.new() return p:parse({}), select('#', p.parse(5)), "
       "select('#', p:get_a_message())",
       {"n:0", "n:0", "n:0"}},
      {"local p = http_parser.new() p:parse('HTTP/1.1 200 OK\\r\\nContent-Length: 1\\r\\n\\r\\n') "
       "p:release() return select('#', p:parse('x')), select('#', p:get_a_message())",
       {"n:0", "n:0"}},
      // Only a live parser is taken as one, whichever was used last.
      {"local p, q = http_parser.new(), http_parser.new() p:parse('HTTP/1.1 200 OK\\r\\n') "
       "q:parse('HTTP/1.1 204 No\\r\\n\\r\\n') local m = q:get_a_message() "
       "local r = {select('#', p.parse(m, 'x')), select('#', p.get_a_message(m))} "
       "p:parse('\\r\\n') p = nil collectgarbage() collectgarbage() local s = http_parser.new() "
       "r[3] = s:parse('HTTP/1.1 200 OK\\r\\n\\r\\n') r[4] = q:parse('HTTP/1.1 201 A\\r\\n\\r\\n') "
       "r[5] = s:get_a_message():statuscode() r[6] = q:get_a_message():statuscode() "
       "return table.unpack(r)",
       {"n:0", "n:0", "n:1", "n:1", "n:200", "n:201"}},
      // Many long headers split across pieces: names cut at 63 bytes, values at 1023.
      {"local p = http_parser.new() local head = 'HTTP/1.1 200 OK\\r\\n' "
       "for i = 1, 30 do head = head .. 'X-H' .. i .. ': ' .. string.rep(string.char(64 + i), 40) "
       ".. '\\r\\n' end head = head .. string.rep('n', 70) .. ': ' .. string.rep('v', 1100) "
       ".. '\\r\\nContent-Length: 0\\r\\n\\r\\n' "
       "for at = 1, #head, 7 do p:parse(head:sub(at, at + 6)) end local m = p:get_a_message() "
       "return m:getheader('x-h30'), m:getheader('X-H2'), #m:getheader(string.rep('N', 63)), "
       "select('#', m:getheader(string.rep('n', 64))), m:getheader('content-length'), "
       "m:completed()",
       {"s:" + std::string(40, '^'), "s:" + std::string(40, 'B'), "n:1023", "n:0", "s:0", "true"}},
  });
}

// Chunks are listed when their last bytes arrive, wherever the pieces cut the answer: inside a
// chunk's data, right after it (before its CR LF) or inside a size line.
TEST(HttpParserModuleTest, ChunksWhereverThePiecesEnd) {
  for (int size = 1; size <= 12; ++size) {
    const std::string code =
        "local a = 'HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n"
        "3\\r\\nabc\\r\\n4\\r\\ndefg\\r\\n1\\r\\nh\\r\\na\\r\\n0123456789\\r\\n"
        "0\\r\\n\\r\\n' local p = http_parser.new() local n = 0 for at = 1, #a, " +
        std::to_string(size) + " do n = p:parse(a:sub(at, at + " + std::to_string(size - 1) +
        ")) end local m = p:get_a_message() local got = {} for i = 1, 5 do "
        "got[i] = tostring((m:get_a_chunk())) end return n, m:completed(), table.concat(got, ',')";
    EXPECT_EQ(::Run(code), (std::vector<std::string>{"n:1", "true", "s:abc,defg,h,0123456789,nil"}))
        << "pieces of " << size;
  }
}

// A released object keeps its methods, which then give nothing, and its collection runs no
// finalizer (its metatable has none); a live one is still released when collected.
TEST(HttpParserModuleTest, ReleasedObjectsAnswerNothingAndNeedNoFinalizer) {
  RunAll({
      {"local b = rbuffer.new('xy') local live = getmetatable(b).__gc ~= nil b:release() "
       "local r = {live, getmetatable(b).__gc == nil, select('#', b:len()), "
       "select('#', b:sub(0, 1)), select('#', b:release())} b = nil collectgarbage() "
       "return table.unpack(r)",
       {"true", "true", "n:0", "n:0", "n:0"}},
      {"local p = http_parser.new() p:parse('HTTP/1.1 200 OK\\r\\nContent-Length: "
       "2\\r\\n\\r\\nok') "
       "local m = p:get_a_message() local b = m:getbody() m:release() p:release() "
       "local r = {getmetatable(m).__gc == nil, getmetatable(p).__gc == nil, "
       "select('#', m:getbody()), select('#', m:statuscode()), select('#', p:get_a_message()), "
       "select('#', p:parse('x')), tostring(b)} m, p = nil, nil collectgarbage() "
       "return table.unpack(r)",
       {"true", "true", "n:0", "n:0", "n:0", "n:0", "s:ok"}},
      {"local b = http_builder.new('GET / HTTP/1.1') b:release() "
       "return getmetatable(b).__gc == nil, select('#', b:build()), select('#', b:setheader('a', "
       "'b'))",
       {"true", "n:0", "n:0"}},
      // Released through another object's method: nothing happens to either.
      {"local p, m = http_parser.new(), nil p:parse('HTTP/1.1 204 No\\r\\n\\r\\n') "
       "m = p:get_a_message() p.release(m) m.release(p) "
       "return getmetatable(p).__gc ~= nil, getmetatable(m).__gc ~= nil, m:statuscode()",
       {"true", "true", "n:204"}},
  });
}

TEST(HttpParserModuleTest, ParseUrl) {
  RunAll({
      {"return http_parser.parseurl('http://user@host/p?q=1#f')",
       {"s:http", "s:host", "nil", "s:/p", "s:q=1", "s:f", "s:user"}},
      {"return http_parser.parseurl('http://h:8080/')",
       {"s:http", "s:h", "s:8080", "s:/", "nil", "nil", "nil"}},
      {"return select('#', http_parser.parseurl('')), select('#', http_parser.parseurl('::')), "
       "select('#', http_parser.parseurl(5))",
       {"n:0", "n:0", "n:0"}},
  });
}

TEST(HttpBuilderModuleTest, ChunksAndMessages) {
  RunAll({
      {"local t = 'abcdefghijklmnopqrstuvwxyz' return tostring(http_builder.build_a_chunk(t)), "
       "tostring(http_builder.build_a_chunk(nil)), select('#', http_builder.build_a_chunk({}))",
       {"s:1a\r\nabcdefghijklmnopqrstuvwxyz\r\n", "s:0\r\n\r\n", "n:0"}},
      {"local b = rbuffer.new('xyz') local c = http_builder.build_a_chunk(b) "
       "return tostring(c), b:len()",
       {"s:3\r\nxyz\r\n", "n:0"}},
      {"local b = http_builder.new('GET / HTTP/1.1') b:setheader('Host', 'a') "
       "b:setheader('X', 1) b:setheader('Empty') b:setbody('hi') "
       "return tostring(b:build()), tostring(b:build()), select('#', b:setbody(''))",
       {"s:GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\nEmpty: \r\n\r\nhi", "s:\r\n", "n:0"}},
      {"local b = http_builder.new('') b:setheader('Host', 'a') local src = rbuffer.new('body') "
       "b:setbody(src) return tostring(b:build()), src:len(), tostring(b:build())",
       {"s:body", "n:4", "s:Host: a\r\n\r\n"}},
      // CR or LF in a header is refused, so a value cannot add headers or a body.
      {"local b = http_builder.new('GET / HTTP/1.1') "
       "local r1, why = b:setheader('X', 'a\\r\\nEvil: 1') local r2 = b:setheader('Y\\n', 'v') "
       "return r1, why, r2, tostring(b:build())",
       {"nil", "s:CR or LF in a header", "nil", "s:GET / HTTP/1.1\r\n\r\n"}},
      {"return select('#', http_builder.new()), select('#', http_builder.new({}))", {"n:0", "n:0"}},
      // A built request parses back.
      {"local b = http_builder.new('POST /u HTTP/1.1') b:setheader('Content-Length', '3') "
       "b:setbody('abc') local p = http_parser.new() local n = p:parse(b:build()) "
       "local m = p:get_a_message() return n, tostring(m:getbody())",
       {"n:1", "s:abc"}},
  });
}

// Records the wrapper's operations.
struct Events {
  std::string log;
};
Events* Ev(luac_http_parser* p) { return static_cast<Events*>(p->lib.data); }
int Begin(luac_http_parser* p) {
  Ev(p)->log += "M<";
  return 0;
}
int Header(luac_http_parser* p) {
  Ev(p)->log += "h" + std::to_string(http_parser_get_content_length(p)) + " ";
  return 0;
}
int Data(luac_http_parser* p, const char* at, size_t n) {
  Ev(p)->log += "d:" + std::string(at, n) + " ";
  return 0;
}
int Body(luac_http_parser* p, const char* at, size_t n) {
  Ev(p)->log += "b:" + std::string(at, n) + " ";
  return 0;
}
int Complete(luac_http_parser* p) {
  Ev(p)->log += "c ";
  return 0;
}
int Done(luac_http_parser* p) {
  Ev(p)->log += ">M";
  return 0;
}
int Head(luac_http_parser* p) {
  const uint64_t n = http_parser_get_content_length(p);
  Ev(p)->log += n == UINT64_MAX ? "H:none " : "H:" + std::to_string(n) + " ";
  return 0;
}

std::string Drive(const std::string& bytes, bool chunk_mode) {
  luac_http_parser* p = http_parser_new(nullptr);
  EXPECT_NE(p, nullptr);
  Events ev;
  p->lib.data = &ev;
  luac_http_parser_init(p, HTTP_RESPONSE);
  EXPECT_EQ(p->lib.data, &ev);
  EXPECT_EQ(p->chunk_mode, 1u);
  if (!chunk_mode) http_parser_on_body_when_chunked(p);
  luac_http_parser_settings s{};
  s.on_message_begin = Begin;
  s.on_headers_complete = Head;
  s.on_chunk_header = Header;
  s.on_chunk_data = Data;
  s.on_chunk_complete = Complete;
  s.on_body = Body;
  s.on_message_complete = Done;
  const size_t parsed = luac_http_parser_execute(p, &s, bytes.data(), bytes.size());
  EXPECT_EQ(parsed, bytes.size());
  http_parser_release(p);
  return ev.log;
}

TEST(HttpParserWrapperTest, ChunkModes) {
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n";
  EXPECT_EQ(Drive(chunked, true), "M<H:none h3 d:abc c h4 d:defg c >M");
  EXPECT_EQ(Drive(chunked, false), "M<H:none h3 b:abc c h4 b:defg c h0 c >M");
  EXPECT_EQ(Drive("HTTP/1.1 200 OK\r\nContent-Length: 4294967301\r\n\r\nab", true),
            "M<H:4294967301 b:ab ");
  EXPECT_EQ(Drive("HTTP/1.1 204 No Content\r\n\r\n", true), "M<H:none >M");
  http_parser_release(nullptr);
}

TEST(HttpParserWrapperTest, BodyLimitStopsParsing) {
  const uint32_t saved = luac_httpstack_getbodylimit();
  EXPECT_EQ(saved, 64u << 20);
  luac_httpstack_setbodylimit(8);
  RunAll({
      {"local p = http_parser.new() p:parse('HTTP/1.1 200 OK\\r\\n\\r\\n12345') "
       "local n, err = p:parse('678901') local m = p:get_a_message() "
       "return n, err, m:getbody():len()",
       {"n:1", "s:body limit (8 bytes) exceeded", "n:5"}},
      {"local p = http_parser.new() "
       "return p:parse('HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n9\\r\\n')",
       {"n:1", "s:body limit (8 bytes) exceeded"}},
      {"local p = http_parser.new() "
       "return p:parse('HTTP/1.1 200 OK\\r\\nTransfer-Encoding: "
       "chunked\\r\\n\\r\\n8\\r\\n12345678\\r\\n')",
       {"n:1"}},
      // The chunks not yet taken count together against the limit.
      {"local p = http_parser.new() "
       "p:parse('HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n5\\r\\n12345\\r\\n') "
       "local m = p:get_a_message() local c = tostring(m:get_a_chunk()) "
       "local n2, e2 = p:parse('5\\r\\n67890\\r\\n', m) "
       "local n3, e3 = p:parse('5\\r\\nabcde\\r\\n', m) "
       "return c, n2, e2, n3, e3, tostring(m:get_a_chunk())",
       {"s:12345", "n:0", "nil", "n:0", "s:body limit (8 bytes) exceeded", "s:67890"}},
  });
  luac_httpstack_setbodylimit(saved);
}

// Messages nobody takes are bounded by count and, completed, by bytes: past either the parse
// stops with an error naming the limit, and a parser whose messages are taken goes on.
TEST(HttpParserWrapperTest, MessagesNotTakenAreBounded) {
  RunAll({
      {"local p = http_parser.new() "
       "local one = 'HTTP/1.1 200 OK\\r\\nContent-Length: 0\\r\\n\\r\\n' "
       "local n, err = p:parse(string.rep(one, 1100)) "
       "local n2, err2 = p:parse(one) local m = p:get_a_message() "
       "return n, err, n2, err2, m:completed(), select('#', p:parse(one))",
       {"n:1024", "s:message limit (1024 messages not taken) exceeded", "n:1024",
        "s:message limit (1024 messages not taken) exceeded", "true", "n:2"}},
      {"local p = http_parser.new() "
       "local one = 'HTTP/1.1 200 OK\\r\\nContent-Length: 0\\r\\n\\r\\n' "
       "local taken = 0 for i = 1, 3000 do local n, err = p:parse(one) "
       "if err or n ~= 1 then return i, err end "
       "if p:get_a_message() then taken = taken + 1 end end return taken",
       {"n:3000"}},
      {"local p = http_parser.new() local body = string.rep('x', 1048576) "
       "local one = 'HTTP/1.1 200 OK\\r\\nContent-Length: 1048576\\r\\n\\r\\n' .. body "
       "local n, err for i = 1, 70 do n, err = p:parse(one) if err then break end end "
       "return n, err",
       {"n:64", "s:message limit (67108864 bytes not taken) exceeded"}},
  });
}

// The code table is process-wide: each case starts with an empty one and leaves none behind.
class XmlModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { luac_xml_clearcodes(); }
  void TearDown() override { luac_xml_clearcodes(); }
};

TEST_F(XmlModuleTest, EvalEncodeAndCodes) {
  RunAll({
      {"local t = xml.eval('a<b x=\"1\">hi<c/>yo</b>') "
       "return t[0], t.x, t[1], t[2][0], t[3], #t, getmetatable(t).__index == xml",
       {"s:b", "s:1", "s:hi", "s:c", "s:yo", "n:3", "true"}},
      {"local t = xml.eval('<?xml version=\"1.0\"?><!-- note --><r k=\\'v w\\'>x <i a=\"2\"/> "
       "y</r>') "
       "return t[0], t.k, t[1], t[2].a, t[3]",
       {"s:r", "s:v w", "s:x", "s:2", "s:y"}},
      {"return xml.eval('<r><![CDATA[a<b]]></r>')[1], xml.eval('<r>&#065;&#066;</r>')[1]",
       {"s:a<b", "s:AB"}},
      // A malformed "&#" is kept with the rest of the text; an empty CDATA section is skipped.
      {"return xml.eval('<r>a&#x41;b</r>')[1], xml.eval('<r><![CDATA[]]>x</r>')[1]",
       {"s:a&#x41;b", "s:x"}},
      {"return xml.eval('<a/><b/>')[0], select('#', xml.eval('no element')), "
       "select('#', xml.eval(''))",
       {"s:a", "n:0", "n:0"}},
      {"return xml.encode('caf\\233'), select('#', xml.encode('a', 'b')), "
       "pcall(xml.encode, {})",
       {"s:caf&#233;", "n:0", "false",
        "s:bad argument #1 to 'xml.encode' (string expected, got table)"}},
      {"xml.str = function(t) return 'S:' .. t[0] end return tostring(xml.eval('<q/>'))",
       {"s:S:q"}},
      {"return select('#', xml.eval(string.rep('<a>', 1001))), "
       "xml.eval(string.rep('<a>', 1000))[0]",
       {"n:0", "s:a"}},
      {"return pcall(xml.load, '/nonexistent/x.xml')",
       {"false", "s:LuaXml ERROR: \"/nonexistent/x.xml\" file error or file not found!"}},
  });
  // The code table outlives the states: a code registered in one is known in the next.
  RunAll({
      {"xml.registerCode('&', '&amp;') local ok, err = pcall(xml.registerCode, '&', '&x;') "
       "return ok, err, xml.encode('a&b'), xml.eval('<r t=\"1&amp;2\">a&amp;b</r>')[1]",
       {"false", "s:LuaXml ERROR: code already exists.", "s:a&amp;b", "s:a&b"}},
      {"return xml.eval('<r t=\"1&amp;2\"/>').t, pcall(xml.registerCode, 1)",
       {"s:1&2", "false",
        "s:bad argument #2 to 'xml.registerCode' (string expected, got no value)"}},
  });
}

// The codes apply in one pass: an encoded or decoded text is never coded again by another
// code; where several codes match at one place, the order of registration decides.
TEST_F(XmlModuleTest, CodesApplyInOnePass) {
  RunAll({
      {"xml.registerCode('<', '&lt;') xml.registerCode('&', '&amp;') "
       "return xml.encode('<&b'), xml.eval('<r>&amp;lt;&lt;</r>')[1]",
       {"s:&lt;&amp;b", "s:&lt;<"}},
      // Encode: the first registered of the matching decoded texts; decode: the last registered
      // of equal encoded texts.
      {"xml.registerCode('a', '1') xml.registerCode('ab', '2') xml.registerCode('cd', '3') "
       "xml.registerCode('c', '4') xml.registerCode('x', '&q;') xml.registerCode('y', '&q;') "
       "return xml.encode('ab'), xml.encode('cd'), xml.encode('c'), xml.eval('<r>&q;</r>')[1]",
       {"s:1b", "s:3", "s:4", "s:y"}},
      // Bytes from 128 up, in the text or in an encoded text; "&#ddd;" decodes first.
      {"xml.registerCode('\\1', 'e\\233') return xml.encode('\\1\\200'), "
       "xml.eval('<r>&#038;amp;&#060;</r>')[1]",
       {"s:e&#233;&#200;", "s:&<"}},
  });
}

// 20,000 codes over a text of about 100 kB: every code found, in encode and decode alike.
TEST_F(XmlModuleTest, ManyCodesCodeTheWholeText) {
  RunAll({
      {"local n = 20000 for i = 1, n do xml.registerCode('{' .. i .. '}', '&c' .. i .. ';') end "
       "local plain, coded, seed = {}, {}, 7 "
       "while #plain < 18000 do seed = (seed * 1103515245 + 12345) % 2147483648 "
       "  local i = seed % n + 1 "
       "  if seed % 3 == 0 then plain[#plain + 1] = 'x' .. i coded[#coded + 1] = 'x' .. i "
       "  else plain[#plain + 1] = '{' .. i .. '}' coded[#coded + 1] = '&c' .. i .. ';' end "
       "end "
       "local text, want = table.concat(plain), table.concat(coded) "
       "return #text > 90000, xml.encode(text) == want, xml.eval('<r>' .. want .. '</r>')[1] == "
       "text",
       {"true", "true", "true"}},
  });
}

// The table takes a bounded number of codes; the next registration is refused, the table
// keeps working.
TEST_F(XmlModuleTest, TheCodeTableIsBounded) {
  RunAll({
      {"for i = 1, " + std::to_string(XML_MAX_CODES) +
           " do xml.registerCode('#' .. i, '&' .. i) end "
           "local ok, err = pcall(xml.registerCode, 'one more', 'x') "
           "local dup_ok, dup = pcall(xml.registerCode, '#1', 'x') "
           "return ok, err, dup_ok, dup, xml.encode('#1 #9'), xml.encode('one more')",
       {"false", "s:LuaXml ERROR: too many codes (at most " + std::to_string(XML_MAX_CODES) + ").",
        "false", "s:LuaXml ERROR: code already exists.", "s:&1 &9", "s:one more"}},
  });
}

// The table's texts are bounded in bytes: a code past the bound is refused (the table keeps
// working), also one code of more bytes than the bound; clearing the table frees the room.
TEST_F(XmlModuleTest, TheCodeTableIsBoundedInBytes) {
  const std::string half = std::to_string(XML_MAX_CODE_BYTES / 2);
  const std::string refused =
      "s:LuaXml ERROR: too many code bytes (at most " + std::to_string(XML_MAX_CODE_BYTES) + ").";
  RunAll({
      {"local ok, err = pcall(xml.registerCode, string.rep('a', " +
           std::to_string(XML_MAX_CODE_BYTES) + "), 'x') return ok, err",
       {"false", refused}},
      {"xml.registerCode(string.rep('b', " + half +
           " - 1), 'B') "
           "local ok, err = pcall(xml.registerCode, string.rep('c', " +
           half +
           "), 'C') "
           "xml.registerCode('c', 'C') "
           "return ok, err, xml.encode('c' .. string.rep('b', " +
           half + " - 1))",
       {"false", refused, "s:CB"}},
  });
  luac_xml_clearcodes();
  RunAll({{"xml.registerCode(string.rep('c', " + half + "), 'C') return 1", {"n:1"}}});
}

// One long code over a text of its length that nearly matches it everywhere, encoded and
// decoded: a place that a code does not begin at costs no walk along the code (this took
// seconds when each place walked the code's prefix). Codes that overlap and nest still take
// the first (encode) or last (decode) registered one beginning at each place.
TEST_F(XmlModuleTest, LongCodesCostTheirLengthOnce) {
  RunAll({
      {"local n = 40000 local code = string.rep('a', n - 1) .. 'b' "
       "xml.registerCode(code, '&L;') xml.registerCode('&', '&amp;') "
       "local text = string.rep('a', n) "
       "local coded = string.rep('&', 20000) "
       "return xml.encode(text) == text, xml.encode('a' .. code) == 'a&L;', "
       "xml.eval('<r>' .. string.rep('a', n - 1) .. '&L;</r>')[1] == string.rep('a', n - 1) .. "
       "code, "
       "xml.eval('<r>' .. string.rep('&amp;', 20000) .. '</r>')[1] == coded",
       {"true", "true", "true", "true"}},
      {"xml.registerCode('abcd', '1') xml.registerCode('bc', '2') xml.registerCode('abce', '3') "
       "xml.registerCode('cd', '4') xml.registerCode('abcdef', '5') "
       "return xml.encode('abcdefabcexbcdabc'), xml.eval('<r>x1y22</r>')[1]",
       {"s:1ef3x2da2", "s:xabcdybcbc"}},
  });
}

TEST_F(XmlModuleTest, TokenizerMarkers) {
  const std::string text = "<a k=\"1 2\">t <b/></a>";
  Tokenizer* t = Tokenizer_new(text.data(), text.size());
  std::vector<std::string> tokens;
  while (const char* tok = Tokenizer_next(t)) tokens.emplace_back(tok);
  Tokenizer_delete(t);
  const std::vector<std::string> want = {"\x1C", "a", "k=\"1 2\"", "\x1D", "t",
                                         "\x1C", "b", "\x1B",      "\x1B"};
  EXPECT_EQ(tokens, want);
}

TEST(IconvModuleTest, Converters) {
  RunAll({
      {"return select('#', libiconv.iconv_open('NO-SUCH-SET', 'UTF-8'))", {"n:0"}},
      {"local c = libiconv.iconv_open('UTF-16LE', 'UTF-8') local r = {c:iconv(string.rep('a', "
       "1000))} local d = libiconv.iconv_open('UTF-16', 'UTF-8') "
       "return #r, #r[1], #d:iconv(string.rep('a', 1000))",
       {"n:1", "n:2000", "n:2002"}},
      {"local c = libiconv.iconv_open('UTF-16LE', 'UTF-8') local a, e = c:iconv('ab\\195') "
       "local b, f = c:iconv('ab\\255cd') return #a, e, #b, f, c:iconv('\\195\\169') == '\\233\\0'",
       {"n:4", "n:3", "n:4", "n:2", "true"}},
      {"local c = libiconv.iconv_open('UTF-8', 'ISO-8859-1') c:iconv_close() c:iconv_close() "
       "return c:iconv('x')",
       {"s:", "n:5"}},
      {"local c = libiconv.iconv_open('UTF-8', 'UTF-8') return pcall(c.iconv, c, {})",
       {"false", "s:bad argument #2 to '?' (string expected, got table)"}},
      // Left to the collector: __gc gives the descriptor back (the leak check sees it).
      {"libiconv.iconv_open('UTF-8', 'UTF-16LE') collectgarbage() return 1", {"n:1"}},
  });
}

TEST(IconvNativeTest, WideTexts) {
  uint32_t len = 99;
  int err = -1;
  auto* wide = static_cast<uint16_t*>(mbs2wcs("ab", "UTF-8", "UTF-16LE", &len, &err));
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(wide[0], 'a');
  EXPECT_EQ(wide[1], 'b');
  EXPECT_EQ(wide[2], 0);
  EXPECT_EQ(get_wcs_len(wide), 4u);
  auto* narrow = static_cast<char*>(wcs2mbs(wide, "UTF-16LE", "UTF-8", &len, &err));
  ASSERT_NE(narrow, nullptr);
  EXPECT_EQ(len, 2u);
  EXPECT_STREQ(narrow, "ab");
  ZarvoMemory_Free(narrow);
  ZarvoMemory_Free(wide);
  EXPECT_EQ(mbs2wcs("ab", "UTF-8", "NO-SUCH-SET", &len, &err), nullptr);
  EXPECT_NE(err, 0);
  EXPECT_EQ(mbs2wcs("a\xff", "UTF-8", "UTF-16LE", &len, &err), nullptr);
  EXPECT_EQ(err, EILSEQ);
  EXPECT_EQ(mbs2wcs(nullptr, "UTF-8", "UTF-16LE", nullptr, nullptr), nullptr);
  EXPECT_EQ(get_wcs_len(nullptr), 0u);
  // Published to native extensions as group 10.
  EXPECT_EQ(g_luac_export_apis[10][0], reinterpret_cast<luac_export_fn>(get_wcs_len));
  EXPECT_EQ(g_luac_export_apis[10][1], reinterpret_cast<luac_export_fn>(mbs2wcs));
  EXPECT_EQ(g_luac_export_apis[10][2], reinterpret_cast<luac_export_fn>(wcs2mbs));
}

}  // namespace
