-- zarvosoc against the loopback peer (fixture loopback_peer): the peer's close is told once,
-- after the data and not again on later recv() calls; event functions of closed or collected
-- sockets leave the engine's memory.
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

-- Byte i of the peer's pattern is i % 251.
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

-- A socket that asks the peer for text once connected and drains on events 3 and 4; kinds
-- holds its events but 2, in order; each later drain must find nothing.
local function drainer(name, text, on_close)
  local s = {kinds = {}, got = 0, ok = true, late = 0}
  local function drain()
    while true do
      local buf = s.obj:recv()
      if buf == nil then break end
      local n = buf:len()
      if s.closed then s.late = s.late + n end
      s.ok = s.ok and tostring(buf) == pattern_at(s.got, n)
      s.got = s.got + n
    end
  end
  s.obj = zarvosoc.open("inet", "tcp", "", function(kind)
    if kind ~= 2 then s.kinds[#s.kinds + 1] = kind end
    if kind == 1 then check(s.obj:send(text) == 0, name .. ": send queued") end
    if kind == 3 or kind == 4 then drain() end
    if kind == 4 and not s.closed then
      s.closed = true
      -- Later calls after the close: nothing, and (checked later) no further event.
      check(s.obj:recv() == nil and s.obj:recv() == nil, name .. ": data after the close")
      on_close(s)
    end
  end, name)
  check(s.obj ~= nil, "open " .. name)
  check(s.obj:connect("127.0.0.1", port) == 0, name .. ": connect started")
  return s
end

-- Calls k once an echo on a new socket has come back: by then any event posted for other
-- sockets before it has been run.
local function after_round_trip(k)
  local e
  e = zarvosoc.open("inet", "tcp", "", function(kind)
    if kind == 1 then e:send("echo\nrt") end
    if kind == 3 and e:recv() ~= nil then
      e:close()
      k()
    end
  end, "round trip")
  check(e:connect("127.0.0.1", port) == 0, "round trip connect")
end

local function kinds_text(kinds)
  local shown = table.concat(kinds, ",", 1, math.min(#kinds, 12))
  return #kinds > 12 and shown .. ",... (" .. #kinds .. " in all)" or shown
end

-- The peer sends n bytes and closes: the events but 2 are exactly 1, 3, 4 (10 bytes and 5000
-- bytes both arrive in one read pass), every byte arrives in order, and the close is told once
-- however often recv() is called after it.
local close_cases = {
  {name = "ten bytes", bytes = 10},
  {name = "five thousand", bytes = 5000},
}
for _, c in ipairs(close_cases) do
  steps[#steps + 1] = function()
    drainer(c.name, "send " .. c.bytes .. "\n", function(s)
      after_round_trip(function()
        check(kinds_text(s.kinds) == "1,3,4", c.name .. ": events " .. kinds_text(s.kinds))
        check(s.got == c.bytes and s.ok, c.name .. ": got " .. s.got .. " bytes, in order " ..
          tostring(s.ok))
        check(s.late == 0, c.name .. ": data after the close")
        check(s.obj:recv() == nil, c.name .. ": recv after the close")
        s.obj:close()
        step()
      end)
    end)
  end
end

-- Event functions of closed sockets, of sockets left to the collector and of sockets that
-- failed to connect leave the registry: a new closure per socket leaves the memory flat.
local function lua_kb()
  collectgarbage("collect")
  collectgarbage("collect")
  return collectgarbage("count")
end

steps[#steps + 1] = function()
  local function churn(n)
    for i = 1, n do
      local s = zarvosoc.open("inet", "tcp", "", function() return i end, "churn")
      check(s ~= nil, "open " .. i)
      if i % 2 == 0 then s:close() end -- the others go with the collector
    end
  end
  churn(200)
  local before = lua_kb()
  churn(6000)
  local grown = lua_kb() - before
  cbs.out("registry growth after 6000 sockets (KiB)", grown)
  check(grown < 100, "6000 sockets left " .. grown .. " KiB behind")
  step()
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
