-- The HTTP stack, xml and libiconv inside an engine: the stack opened through package.loadlib,
-- a built request parsed back, a chunked XML answer fed in small pieces, conversions.
local cbs = {}

local function check(cond, what)
  if not cond then error(what, 2) end
end

local function run()
  local open = package.loadlib("http_stack", "")
  check(type(open) == "function", "loadlib gives the stack's open function")
  open()

  local b = http_builder.new("POST /x HTTP/1.1")
  b:setheader("Host", "localhost")
  b:setheader("Content-Length", "8")
  b:setbody("<q>1</q>")
  local p = http_parser.new()
  check(p:parse(b:build()) == 1, "a built request parses back")
  local req = p:get_a_message()
  check(req:statuscode() == 0 and req:getheader("host") == "localhost", "request head")
  local body = tostring(req:getbody())
  check(body == "<q>1</q>", "request body: " .. tostring(body))

  local answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
    .. tostring(http_builder.build_a_chunk('<r a="1">caf'))
    .. tostring(http_builder.build_a_chunk("\195\169</r>"))
    .. tostring(http_builder.build_a_chunk(nil))
  p = http_parser.new() -- a parser keeps the kind of its first message
  local count = 0
  for at = 1, #answer, 5 do count = p:parse(answer:sub(at, at + 4)) end
  check(count == 1, "one answer listed")
  local m = p:get_a_message()
  check(m:completed() and m:chunked() and m:statuscode() == 200, "chunked answer complete")
  local LuaXml = require("LuaXml") -- xml.str, which eval's tables take as __tostring
  local t = xml.eval(tostring(m:getbody()))
  check(t[0] == "r" and t.a == "1" and t[1] == "caf\195\169", "xml of the answer")
  check(LuaXml == xml and tostring(t) == '<r a="1">caf&#195;&#169;</r>', "tostring: " .. tostring(t))

  local wide = libiconv.iconv_open("UTF-16LE", "UTF-8"):iconv(t[1])
  check(#wide == 8, "UTF-16LE bytes: " .. #wide)
  check(libiconv.iconv_open("UTF-8", "UTF-16LE"):iconv(wide) == t[1], "round trip")
  local part, code = libiconv.iconv_open("UTF-16LE", "UTF-8"):iconv("caf\195")
  check(#part == 6 and code == 3, "cut inside a sequence")
end

function message_handler(n, a, b)
  if n ~= 4103 then return end
  cbs[a] = b
  if cbs.out and cbs.done then
    local ok, err = pcall(run)
    if ok then cbs.done(true) else cbs.done(false, tostring(err)) end
  end
end
