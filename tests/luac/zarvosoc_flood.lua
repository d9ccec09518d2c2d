-- zarvosoc against a loopback peer that streams as fast as it is read (fixture loopback_peer):
-- a socket the script leaves unread holds the peer back with bounded memory and hands over
-- every byte in order afterwards; a timer fires while the peer floods a socket that the script
-- drains. The peer's stream is told to stop over a control connection, which answers with the
-- stream's whole length.
local cbs = {}
local function check(cond, what)
  if not cond then
    cbs.done(false, what)
    error(what, 0)
  end
end

local port

local steps, at = {}, 0
local function step()
  at = at + 1
  if steps[at] == nil then return cbs.done(true) end
  steps[at]()
end

local pattern
do
  local t = {}
  for i = 0, 251 + 2048 do t[#t + 1] = string.char(i % 251) end
  pattern = table.concat(t)
end
local function pattern_at(offset, n)
  local from = offset % 251 + 1
  return string.sub(pattern, from, from + n - 1)
end

local function rss_kib()
  local f = io.open("/proc/self/status", "r")
  check(f ~= nil, "cannot read /proc/self/status")
  local text = f:read("*a")
  f:close()
  local kib = tonumber(string.match(text or "", "VmRSS:%s*(%d+)"))
  check(kib ~= nil, "no VmRSS")
  return kib
end

-- The peer's control connection: ask(line, k) sends a line and calls k with the number in the
-- answer line; one question at a time.
local function control(k)
  local c = {waiting = {}, text = ""}
  c.obj = zarvosoc.open("inet", "tcp", "", function(kind, a)
    check(kind ~= 5, "control connection failed: " .. tostring(a))
    if kind == 1 then
      check(c.obj:send("ctl\n") == 0, "control mode")
      k(c)
    elseif kind == 3 then
      while true do
        local buf = c.obj:recv()
        if buf == nil then break end
        c.text = c.text .. tostring(buf)
      end
      while true do
        local line, rest = string.match(c.text, "^([^\n]*)\n(.*)$")
        if line == nil then break end
        c.text = rest
        local answer = table.remove(c.waiting, 1)
        answer(tonumber(line))
      end
    end
  end, "control")
  function c.ask(line, answer)
    c.waiting[#c.waiting + 1] = answer
    check(c.obj:send(line .. "\n") == 0, "control send")
  end
  check(c.obj:connect("127.0.0.1", port) == 0, "control connect")
end

-- A socket on the peer's stream of that name. reading tells whether events 3 drain it; drain()
-- takes what has been received (checking the pattern). s.ended(total, k) calls k once both the
-- peer's close has come (event 4) and the stream's length is known (the stop's answer, which
-- may come before or after the close).
local function stream(name, reading)
  local s = {got = 0, ok = true, reading = reading, events3 = 0}
  local function finish()
    if s.closed and s.total ~= nil and s.k ~= nil then
      local k = s.k
      s.k = nil
      k()
    end
  end
  function s.ended(total, k)
    s.total, s.k = total, k
    finish()
  end
  function s.drain()
    while true do
      local buf = s.obj:recv()
      if buf == nil then break end
      local n = buf:len()
      s.ok = s.ok and tostring(buf) == pattern_at(s.got, n)
      s.got = s.got + n
    end
  end
  s.obj = zarvosoc.open("inet", "tcp", "", function(kind, a)
    check(kind ~= 5, name .. ": failed " .. tostring(a))
    if kind == 1 then check(s.obj:send("stream " .. name .. "\n") == 0, name .. ": mode") end
    if kind == 3 then
      s.events3 = s.events3 + 1
      if s.reading then s.drain() end
      if s.on_data then s.on_data() end
    end
    if kind == 4 then
      check(not s.closed, name .. ": closed twice")
      s.drain()
      s.closed = true
      finish()
    end
  end, name)
  check(s.obj:connect("127.0.0.1", port) == 0, name .. ": connect")
  return s
end

local held_limit = 64 * 1024 -- KiB the engine may grow while the peer is held back

-- Never read: the peer is held back (the bytes it got out stay put over three polls) before it
-- has sent 64 MiB, memory grows by less than 64 MiB, and reading afterwards gets every byte.
steps[#steps + 1] = function()
  local start_rss = rss_kib()
  local name = "held" .. tostring(shell.millitime())
  local s = stream(name, false)
  control(function(c)
    local last, same = -1, 0
    local polling = true
    local function stopped(total)
      check(total ~= nil and total > 0, "stream length " .. tostring(total))
      -- What was received before: the events 3 that told of it were let go.
      s.reading = true
      s.drain()
      s.ended(total, function()
        check(s.got == total and s.ok, "read afterwards " .. s.got .. " of " .. total ..
          " bytes, in order " .. tostring(s.ok))
        c.obj:close()
        s.obj:close()
        step()
      end)
    end
    local function poll()
      c.ask("state " .. name, function(sent)
        check(sent ~= nil and sent >= 0, "no stream " .. name)
        check(sent < 64 * 1024 * 1024, "the peer was not held back: " .. sent .. " bytes sent")
        same = sent == last and same + 1 or 0
        last = sent
        if sent >= 1024 * 1024 and same >= 3 then
          polling = false
          shell.canceltimer("poll")
          local grown = rss_kib() - start_rss
          cbs.out("held back after (bytes)", sent, "memory growth (KiB)", grown)
          check(grown < held_limit, "memory grew by " .. grown .. " KiB")
          c.ask("stop " .. name, stopped)
        end
      end)
    end
    check(shell.starttimer(20, function()
      if polling and #c.waiting == 0 then poll() end
    end, true, "poll") == 0, "poll timer")
  end)
end

-- Drained on every event while the peer floods: a 100 ms timer fires meanwhile, and the data
-- goes on flowing until the peer is told to stop; every byte arrives in order.
steps[#steps + 1] = function()
  local name = "flood" .. tostring(shell.millitime())
  local s = stream(name, true)
  s.on_data = function()
    s.on_data = nil
    local started = shell.tick()
    check(shell.starttimer(100, function()
      local late = shell.tick() - started
      local before = s.got
      cbs.out("100 ms timer under a flood fired after (ms)", late, "bytes so far", before)
      check(late < 2000, "timer fired after " .. late .. " ms")
      control(function(c)
        c.ask("stop " .. name, function(total)
          check(total ~= nil and total >= before, "stream length " .. tostring(total))
          s.ended(total, function()
            check(s.got == total and s.ok, "flood " .. s.got .. " of " .. total ..
              " bytes, in order " .. tostring(s.ok))
            c.obj:close()
            s.obj:close()
            step()
          end)
        end)
      end)
    end, false, "flood") == 0, "flood timer")
  end
end

function message_handler(n, a, b)
  if n == 4103 then
    cbs[a] = b
    if cbs.out and cbs.done then
      port = tonumber(shell.getcfg("user", "item", "port"))
      check(port ~= nil, "no port in the params")
      step()
    end
  end
  return n
end
