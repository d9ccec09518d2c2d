-- Many sockets and timers at the framework's stop (beside the loopback peer's "port=P", the
-- params "engines=E,sockets=S,timers=T", by default 2, 150 and 100): this engine starts E - 1
-- copies of itself under other names; each engine opens S sockets to the peer, every other one
-- with the peer writing into it without end (a stream the script never reads) and the others
-- silent ("mode=stream" or "mode=silent": all of them so), and starts T timers not due before
-- the stop. Once every engine has all its sockets connected, done. The driver's stop must return
-- 0 in time (closing them is progress, not a hang), leave no thread or descriptor behind, and the
-- framework must start again.
local cbs = {}
local function item(key, default)
  return tonumber(shell.getcfg("user", "item", key) or "") or default
end
local engines, sockets, timers = item("engines", 2), item("sockets", 150), item("timers", 100)
local port = item("port")
-- "mode=stream" or "mode=silent" makes every socket so (a probe's choice).
local mode = shell.getcfg("user", "item", "mode") or "mixed"
local function streams(i)
  if mode == "stream" then return true elseif mode == "silent" then return false end
  return i % 2 == 0
end
local main = "stop_sockets"
local me
local held = {}
local ready = 0

local function fail(what)
  shell.postmessage(main, 8, me .. ": " .. what)
end

local function open_all()
  local connected = 0
  for i = 1, sockets do
    local obj, rc = zarvosoc.open("inet", "tcp", "", function(kind)
      if kind == 1 then
        connected = connected + 1
        if connected == sockets then shell.postmessage(main, 7) end
      elseif kind == 5 then
        fail("socket " .. i .. " failed")
      end
    end, me .. "_" .. i)
    if rc ~= 0 then return fail("open " .. i .. ": " .. tostring(rc)) end
    held[i] = obj
    obj:send(streams(i) and ("stream " .. me .. "_" .. i .. "\n") or "echo\n")
    if obj:connect("127.0.0.1", port) ~= 0 then return fail("connect " .. i) end
  end
  for i = 1, timers do shell.starttimer(600000, function() end, false, "t" .. i) end
end

function message_handler(n, a, b)
  if n == 4099 then
    me = a
    if me ~= main then open_all() end
  elseif n == 4103 then
    cbs[a] = b
    if a == "done" and me == main then
      for e = 2, engines do
        local rc = shell.start(main, "e" .. e)
        if rc ~= 0 then return cbs.done(false, "start e" .. e .. ": " .. tostring(rc)) end
      end
      open_all()
    end
  elseif n == 7 then
    ready = ready + 1
    if ready == engines then cbs.done(true) end
  elseif n == 8 then
    cbs.done(false, a)
  end
end
