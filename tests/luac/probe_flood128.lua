-- Probe, not a test: 128 sockets flooded by the loopback peer while the script never reads.
-- Prints the process's VmRSS and VmHWM growth over the script's start once a second for 10 s and
-- the bytes the peer got out, then stops the streams, reads everything and checks that every
-- byte arrived in order. Run it on a Release build against a loopback peer started by hand:
--   build/release/tests/peers/loopback/loopback start /tmp/lb
--   LD_LIBRARY_PATH=<codec dir> taskset -c 2-5 build/release/tests/luac/luac_run --work /tmp/w \
--     --timeout 300 --params @/tmp/lb/params tests/luac/probe_flood128.lua
--   build/release/tests/peers/loopback/loopback stop /tmp/lb
-- (optional params: "port=P,sockets=N,seconds=S").
local cbs = {}
local function check(cond, what)
  if not cond then
    cbs.done(false, what)
    error(what, 0)
  end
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

local function status_kib()
  local f = io.open("/proc/self/status", "r")
  check(f ~= nil, "cannot read /proc/self/status")
  local text = f:read("*a")
  f:close()
  return tonumber(string.match(text, "VmRSS:%s*(%d+)")), tonumber(string.match(text, "VmHWM:%s*(%d+)"))
end

local port, count, seconds
local streams = {}
local ctl = {waiting = {}, text = ""}

local function ask(line, answer)
  ctl.waiting[#ctl.waiting + 1] = answer
  check(ctl.obj:send(line .. "\n") == 0, "control send")
end

local function open_control(k)
  ctl.obj = zarvosoc.open("inet", "tcp", "", function(kind, a)
    check(kind ~= 5, "control connection failed: " .. tostring(a))
    if kind == 1 then
      check(ctl.obj:send("ctl\n") == 0, "control mode")
      k()
    elseif kind == 3 then
      while true do
        local buf = ctl.obj:recv()
        if buf == nil then break end
        ctl.text = ctl.text .. tostring(buf)
      end
      while true do
        local line, rest = string.match(ctl.text, "^([^\n]*)\n(.*)$")
        if line == nil then break end
        ctl.text = rest
        table.remove(ctl.waiting, 1)(tonumber(line))
      end
    end
  end, "control")
  check(ctl.obj:connect("127.0.0.1", port) == 0, "control connect")
end

local finished = 0
local read_from
local function all_read()
  local bytes, in_order = 0, true
  for _, s in ipairs(streams) do
    bytes = bytes + s.got
    in_order = in_order and s.ok and s.got == s.total
  end
  local rss, hwm = status_kib()
  cbs.out(string.format("read afterwards: %d bytes of %d sockets in %.1f s, every byte in order: %s",
    bytes, count, (shell.millitime() - read_from) / 1000, tostring(in_order)))
  cbs.out(string.format("after reading: VmRSS %d KiB, VmHWM %d KiB", rss, hwm))
  check(in_order, "bytes lost or out of order")
  cbs.done(true)
end

local function stream(i)
  local s = {name = "p" .. i .. "_" .. tostring(shell.millitime()), got = 0, ok = true}
  function s.drain()
    while true do
      local buf = s.obj:recv()
      if buf == nil then break end
      local n = buf:len()
      s.ok = s.ok and tostring(buf) == pattern_at(s.got, n)
      s.got = s.got + n
    end
  end
  function s.finish()
    if s.closed and s.total ~= nil and not s.counted then
      s.counted = true
      finished = finished + 1
      if finished == count then all_read() end
    end
  end
  s.obj = zarvosoc.open("inet", "tcp", "", function(kind, a)
    check(kind ~= 5, s.name .. ": failed " .. tostring(a))
    if kind == 1 then check(s.obj:send("stream " .. s.name .. "\n") == 0, s.name .. ": mode") end
    if kind == 3 and s.reading then s.drain() end
    if kind == 4 then
      s.drain()
      s.closed = true
      s.finish()
    end
  end, s.name)
  check(s.obj:connect("127.0.0.1", port) == 0, s.name .. ": connect")
  return s
end

local function run()
  local rss0, hwm0 = status_kib()
  cbs.out(string.format("start: VmRSS %d KiB, VmHWM %d KiB; %d sockets, never read for %d s",
    rss0, hwm0, count, seconds))
  open_control(function()
    for i = 1, count do streams[i] = stream(i) end
    local t0, round = shell.millitime(), 0
    check(shell.starttimer(1000, function()
      round = round + 1
      local rss, hwm = status_kib()
      local sent, answered = 0, 0
      for _, s in ipairs(streams) do
        ask("state " .. s.name, function(n)
          sent, answered = sent + (n or 0), answered + 1
          if answered < count then return end
          cbs.out(string.format("t=%4.1f s  VmRSS +%d KiB  VmHWM +%d KiB  peer sent %d bytes",
            (shell.millitime() - t0) / 1000, rss - rss0, hwm - hwm0, sent))
        end)
      end
      if round < seconds then return end
      shell.canceltimer("sample")
      -- Stop the peer's streams (their whole lengths), then read everything.
      local stopped = 0
      for _, s in ipairs(streams) do
        ask("stop " .. s.name, function(n)
          check(n ~= nil and n >= 0, s.name .. ": stream length " .. tostring(n))
          s.total = n
          stopped = stopped + 1
          if stopped < count then return end
          read_from = shell.millitime()
          for _, r in ipairs(streams) do
            r.reading = true
            r.drain()
            r.finish()
          end
        end)
      end
    end, true, "sample") == 0, "sample timer")
  end)
end

function message_handler(n, a, b)
  if n == 4103 then
    cbs[a] = b
    if cbs.out and cbs.done then
      local function param(key) return tonumber(shell.getcfg("user", "item", key) or "") end
      port, count, seconds = param("port"), param("sockets") or 128, param("seconds") or 10
      check(port ~= nil, "no port in the params")
      run()
    end
  end
  return n
end
