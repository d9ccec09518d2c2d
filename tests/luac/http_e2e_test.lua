-- End to end: resolve "localhost", send a built request to the loopback HTTP peer, parse its
-- chunked answer, read the XML body, convert its text to UTF-16LE and hand the result to a
-- second engine (http_e2e_peer), which ends the run. The peer's record of the request must be
-- the request's bytes.
local cbs = {}
local peer = "http_e2e_peer"
local text = "caf\195\169 cr\195\168me"
local xml_body = '<msg lang="fr"><text>' .. text .. "</text><n>3</n></msg>"

local function check(cond, what)
  if not cond then
    cbs.done(false, what)
    error(what, 0)
  end
end

local function read_port()
  local port = tonumber(shell.getcfg("user", "item", "port")) -- from the fixture's params file
  check(port ~= nil, "no port in the params")
  return port
end

local function run()
  check(type(package.loadlib("http_stack", "")) == "function", "http_stack library")
  require("LuaXml")
  local port = read_port()
  local b = http_builder.new("POST /chunked?size=5 HTTP/1.1")
  -- in name order: the peer keeps headers by name, so its record is then these very bytes
  b:setheader("Content-Length", tostring(#xml_body))
  b:setheader("Content-Type", "text/xml")
  b:setheader("Host", "localhost")
  b:setbody(xml_body)
  local request = tostring(b:build())
  local parser = http_parser.new()
  local answers = {} -- the answers, in order: the chunked echo, then the peer's record
  local current
  local sock, query

  local function on_answer(m)
    answers[#answers + 1] = m
    if #answers == 1 then
      check(m:statuscode() == 200 and m:chunked(), "chunked answer")
      check(m:getheader("content-type") == "text/xml", "answer type")
      local body = tostring(m:getbody())
      check(body == xml_body, "answer body: " .. body)
      local t = xml.eval(body)
      check(t[0] == "msg" and t.lang == "fr" and t[1][0] == "text", "xml tree")
      check(t[1][1] == text and t[2][1] == "3", "xml texts")
      check(tostring(t[1]) == "<text>caf&#195;&#169; cr&#195;&#168;me</text>", "xml.str")
      local wide, code = libiconv.iconv_open("UTF-16LE", "UTF-8"):iconv(t[1][1])
      check(code == nil and #wide == 20, "converted to UTF-16LE")
      answers.wide = wide
      check(sock:send("GET /last HTTP/1.1\r\nHost: localhost\r\n\r\n") == 0, "ask for the record")
    else
      check(m:statuscode() == 200 and not m:chunked(), "record answer")
      check(tostring(m:getbody()) == request, "the peer received the request's bytes")
      sock:close()
      query:close()
      local rc = shell.start(peer)
      check(rc == 0, "second engine: " .. tostring(rc))
      local buf = rbuffer.new(answers.wide)
      check(shell.postmessage(peer, 77, buf, #answers.wide) == 0, "posted to the second engine")
      buf:release()
    end
  end

  local function on_socket(kind, a, bb)
    check(kind ~= 5, "socket failed: " .. tostring(a) .. " " .. tostring(bb))
    if kind == 1 then
      check(sock:send(request) == 0, "request sent")
    elseif kind == 3 then
      local piece = sock:recv()
      while piece do
        local n, err = parser:parse(piece, current)
        check(err == nil, "parse error " .. tostring(err))
        if current == nil and n > 0 then current = parser:get_a_message() end
        while current ~= nil and current:completed() do
          local done = current
          current = parser:get_a_message()
          on_answer(done)
        end
        piece = sock:recv()
      end
    end
  end

  query = zarvoadns.gethostbyname("localhost", function(code, family, address)
    check(code == 0, "localhost resolved: " .. tostring(code))
    sock = zarvosoc.open(family == "v6" and "inet6" or "inet", "tcp", "", on_socket, "http")
    check(sock ~= nil, "socket opened")
    check(sock:connect(address, port, family) == 0, "connect")
  end, "resolve")
end

function message_handler(n, a, b)
  if n == 4103 then
    cbs[a] = b
    if cbs.out and cbs.done and not cbs.started then
      cbs.started = true
      run()
    end
  end
  return n
end
