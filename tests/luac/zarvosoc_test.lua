-- zarvosoc in an engine against the loopback peer (fixture loopback_peer): events on the
-- engine thread, data, the peer closing or failing, close with events queued, the pool, UDP.
-- The peer's ports come as the "user" configuration (luac_run --params @FILE, written by the
-- fixture): items "port" and "closed_port".
local cbs = {}
local function check(cond, what)
  if not cond then
    cbs.done(false, what)
    error(what, 0)
  end
end

local function param_number(key)
  local n = tonumber(shell.getcfg("user", "item", key))
  check(n ~= nil, "no number in the params' " .. key)
  return n
end

local port, closed_port

local steps, at = {}, 0
local function step()
  at = at + 1
  if steps[at] == nil then return cbs.done(true) end
  steps[at]()
end

-- A socket whose events are recorded; event 3 reads everything there is into s.data, and
-- s.on (when set) sees each event after that.
local function sock(name, family, kind)
  local s = {events = {}, data = "", sent = 0}
  local obj, rc = zarvosoc.open(family or "inet", kind or "tcp", "", function(k, a, b, n)
    check(n == name, name .. ": event name " .. tostring(n))
    s.events[#s.events + 1] = {k = k, a = a, b = b}
    if k == 2 then s.sent = s.sent + a end
    if k == 1 or k == 3 or k == 4 then
      check(a == nil and b == nil, name .. ": event " .. k .. " carries nothing")
    end
    if k == 3 then
      while true do
        local buf = s.obj:recv()
        if buf == nil then break end
        s.data = s.data .. tostring(buf)
      end
    end
    if s.on then s.on(k, a, b) end
  end, name)
  check(obj ~= nil and rc == 0, "open " .. name .. ": " .. tostring(rc))
  s.obj = obj
  return s
end

local function count(s, kind)
  local n = 0
  for _, e in ipairs(s.events) do
    if e.k == kind then n = n + 1 end
  end
  return n
end

-- Connects s, sends text once connected and calls k when done(s) holds after an event.
local function exchange(s, host, text, done, k)
  s.on = function(kind)
    if kind == 1 then check(s.obj:send(text) == 0, "send queued") end
    if done(s) then
      s.on = nil
      k()
    end
  end
  check(s.obj:connect(host, port) == 0, "connect started")
end

local function got(want) return function(s) return #s.data >= #want end end

steps[#steps + 1] = function()
  port = param_number("port")
  closed_port = param_number("closed_port")
  local f = function() end
  local bad = {
    {"open with four arguments", {zarvosoc.open("inet", "tcp", "", f)}, 10106},
    {"open of type ssl", {zarvosoc.open("inet", "ssl", "", f, "x")}, 10106},
    {"open without a function", {zarvosoc.open("inet", "tcp", "", "f", "x")}, 10106},
    {"open with a number for family", {zarvosoc.open(1, "tcp", "", f, "x")}, 10106},
    {"tcppool_query with three arguments", {zarvosoc.tcppool_query("127.0.0.1", "1", f)}, 10106},
    {"tcppool_query with nothing pooled", {zarvosoc.tcppool_query("127.0.0.1", "9", f, "p")},
     10102},
  }
  for _, c in ipairs(bad) do
    check(c[2][1] == nil and c[2][2] == c[3], c[1] .. ": " .. tostring(c[2][2]))
  end
  check(zarvosoc.tcppool_alloc("inet", "127.0.0.1", "1") == 10106, "tcppool_alloc, 3 arguments")
  check(zarvosoc.tcpinfosupport() == false, "tcpinfosupport")
  check(zarvosoc.sslcert("pem") == 0 and zarvosoc.sslcert(1) == 10106, "sslcert")
  check(zarvosoc.sslcert() == 10106 and zarvosoc.sslcert("a", "b") == 10106, "sslcert count")
  local s = sock("args")
  check(select('#', s.obj:tcpinfo()) == 0, "tcpinfo gives nothing")
  check(s.obj:connect("localhost", port) == -1, "a host name without family")
  check(s.obj:connect(nil, port) == -1, "no host")
  check(s.obj:connect("127.0.0.1", port, "v9") == 10106, "unknown family: empty address")
  check(s.obj:send(rbuffer.new(8)) == -1, "an empty buffer is not sent")
  check(s.obj:send("") == -1 and s.obj:send(5) == -1 and s.obj:send() == -1, "nothing to send")
  s.obj:close()
  step()
end

-- Connected once, bytes sent reported, then the echo as byte buffers.
steps[#steps + 1] = function()
  local s = sock("echo")
  exchange(s, "127.0.0.1", "echo\nhello", got("hello"), function()
    check(s.events[1].k == 1 and s.events[1].a == nil and s.events[1].b == nil, "connected first")
    check(count(s, 1) == 1, "connected once")
    check(s.sent == 10, "bytes sent " .. s.sent)
    check(s.data == "hello", "echo " .. s.data)
    s.obj:close()
    step()
  end)
end

-- Embedded NUL bytes are sent; the peer counts the line.
steps[#steps + 1] = function()
  local s = sock("nul")
  exchange(s, "127.0.0.1", "count\na\0b\0c\n", got("5\n"), function()
    check(s.data == "5\n", "peer counted " .. s.data)
    s.obj:close()
    step()
  end)
end

-- A byte buffer is sent as a copy, in chunks to a slow reader, each chunk reported.
steps[#steps + 1] = function()
  local s = sock("slow")
  local payload = rbuffer.new("slow\n" .. string.rep("s", 300000) .. "\n")
  exchange(s, "127.0.0.1", payload, got("300000\n"), function()
    check(s.data == "300000\n", "slow peer counted " .. s.data)
    check(s.sent == 300006 and count(s, 2) >= 2, "chunks " .. count(s, 2) .. " " .. s.sent)
    for _, e in ipairs(s.events) do
      if e.k == 2 then check(e.a > 0 and e.b == nil, "a chunk's count") end
    end
    check(payload:len() == 300006, "the given buffer is not consumed")
    s.obj:close()
    step()
  end)
end

-- The peer closes: (4) comes after the last data.
steps[#steps + 1] = function()
  local s = sock("byebye")
  exchange(s, "127.0.0.1", "close\n", function(x) return count(x, 4) > 0 end, function()
    check(s.data == "bye", "last data " .. s.data)
    local last3, first4 = 0, nil
    for i, e in ipairs(s.events) do
      if e.k == 3 then last3 = i end
      if e.k == 4 and not first4 then first4 = i end
    end
    check(last3 > 0 and first4 > last3, "closed after the data")
    check(s.obj:recv() == nil, "nothing after the close")
    s.obj:close()
    step()
  end)
end

-- A port that refuses: (5, 10202, ECONNREFUSED).
steps[#steps + 1] = function()
  local s = sock("refused")
  s.on = function(k, a, b)
    check(k == 5 and a == 10202 and b == 111, "refused: " .. k .. " " .. tostring(a) .. " "
      .. tostring(b))
    s.obj:close()
    step()
  end
  local rc = s.obj:connect("127.0.0.1", closed_port)
  check(rc == 0 or rc == 10202, "connect to a refusing port: " .. rc)
end

-- "::1" without family connects over IPv6.
steps[#steps + 1] = function()
  local s = sock("six", "inet6")
  exchange(s, "::1", "echo\nv6", got("v6"), function()
    check(s.data == "v6" and count(s, 1) == 1, "IPv6 echo")
    s.obj:close()
    step()
  end)
end

-- close with events queued: the event function is not called for them; afterwards the object
-- has no socket. A later exchange on another socket shows that nothing came.
steps[#steps + 1] = function()
  local gone = sock("gone")
  gone.on = function(k)
    check(k == 1, "only the connect reached the script")
    check(gone.obj:send("echo\nlost") == 0, "send queued")
    gone.obj:close() -- the bytes-sent event of that send waits in the queue
    gone.on = function() check(false, "event after close") end
    check(gone.obj:send("x") == -1, "send after close")
    check(gone.obj:connect("127.0.0.1", port) == -1, "connect after close")
    check(gone.obj:recv() == nil, "recv after close")
    local after = sock("after")
    exchange(after, "127.0.0.1", "echo\nok", got("ok"), function()
      check(#gone.events == 1, "events after close: " .. #gone.events)
      after.obj:close()
      step()
    end)
  end
  check(gone.obj:connect("127.0.0.1", port) == 0, "connect")
end

-- UDP: a datagram and its echo.
steps[#steps + 1] = function()
  local s = sock("udp", "inet", "udp")
  exchange(s, "127.0.0.1", "ping", got("ping"), function()
    check(s.data == "ping" and s.sent == 4, "UDP echo " .. s.data)
    s.obj:close()
    step()
  end)
end

-- The pool: a connection allocated there is taken (once connected) for the same host and port
-- and then carries the script's events. An exchange on another socket gives it time to
-- connect; a query that finds it still connecting drops it, so the round starts again.
local function pooled(round)
  check(round <= 20, "the pooled connection never connected")
  local p = tostring(port)
  check(zarvosoc.tcppool_alloc("inet", "127.0.0.1", p, 0) == 0, "tcppool_alloc")
  local pace = sock("pace" .. round)
  exchange(pace, "127.0.0.1", "echo\n.", got("."), function()
    pace.obj:close()
    local s = {events = {}, data = "", sent = 0}
    local obj, rc = zarvosoc.tcppool_query("127.0.0.1", p, function(k, a, b, n)
      check(n == "pooled", "pooled event name")
      s.events[#s.events + 1] = {k = k}
      if k == 3 then
        local buf = s.obj:recv()
        while buf do
          s.data = s.data .. tostring(buf)
          buf = s.obj:recv()
        end
        if s.data == "hi" then
          s.obj:close()
          check(zarvosoc.tcppool_gc(0) == 0, "tcppool_gc(0) keeps nothing")
          check(select(2, zarvosoc.tcppool_query("127.0.0.1", p, print, "x")) == 10102,
            "nothing pooled after the query")
          step()
        end
      end
    end, "pooled")
    if obj == nil then
      check(rc == 10102, "tcppool_query: " .. tostring(rc))
      return pooled(round + 1)
    end
    check(rc == 0, "tcppool_query gives 0")
    s.obj = obj
    check(obj:send("echo\nhi") == 0, "send on the pooled connection")
  end)
end
steps[#steps + 1] = function() pooled(1) end

-- A peer that floods and then resets, and one that resets in the middle of a big send: the
-- socket fails with its code and the engine goes on.
steps[#steps + 1] = function()
  local s = sock("flood")
  exchange(s, "127.0.0.1", "flood 3000000\n", function(x) return count(x, 5) > 0 end, function()
    local e = s.events[#s.events]
    check(e.k == 5 and e.a == 10205, "flood ends failed: " .. e.k .. " " .. tostring(e.a))
    check(s.obj:recv() == nil, "a failed socket gives nothing")
    s.obj:close()
    step()
  end)
end

steps[#steps + 1] = function()
  local s = sock("midsend")
  local big = "reset\n" .. string.rep("r", 8 * 1024 * 1024)
  exchange(s, "127.0.0.1", big, function(x) return count(x, 5) > 0 end, function()
    local e = s.events[#s.events]
    check(e.k == 5 and (e.a == 10204 or e.a == 10205) and e.b ~= nil,
      "reset mid-send: " .. e.k .. " " .. tostring(e.a))
    check(count(s, 5) == 1, "failure reported once")
    s.obj:close()
    step()
  end)
end

function message_handler(n, a, b)
  if n == 4103 then
    cbs[a] = b
    if cbs.out and cbs.done then step() end
  end
  return n
end
