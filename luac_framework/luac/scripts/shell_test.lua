-- The shell module: engines and messages, callbacks, timers, environments, configurations,
-- module facts, clocks and system facts.
local t = require("script_check")
local check, eq, n = t.check, t.eq, t.n
local peer = "shell_peer"
local waiting = {} -- message number -> function(...) for messages that shell_peer sends back

local function engines(next_step)
  eq(shell.callc(), false, "callc")
  eq(shell.postmessage("e"), -1, "postmessage with a name only")
  eq(shell.postmessage(), -1, "postmessage without arguments")
  eq(shell.postmessage("nosuch", 1), 10107, "postmessage to an unknown engine")
  eq(n(shell.start()), 0, "start without a module")
  local rc, info = shell.start("nosuch_mod")
  eq(rc, 16001, "start of a missing module")
  eq(info, nil, "no facts of a missing module")
  for round = 1, 2 do -- the second start finds the engine running
    local code, facts = shell.start(peer)
    eq(code, 0, "start round " .. round)
    eq(type(facts), "table", "facts round " .. round)
    eq(facts.name, peer, "facts name")
    eq(type(facts.desc), "string", "facts desc")
    for _, k in ipairs({"ver", "v_sdk", "stamp"}) do eq(type(facts[k]), "number", "facts " .. k) end
  end
  local code, facts = shell.start("shell_test") -- this engine, by its own name
  eq(code, 0, "start of a running name")
  eq(facts.name, "shell_test", "own facts")
  next_step()
end

local function messages(next_step)
  local b = rbuffer.new("bb")
  waiting[78] = function(count, ...)
    eq(count, 6, "values posted")
    local a1, a2, a3, a4, a5, a6 = ...
    eq(a1, 1.5, "number value")
    eq(a2, "s", "string value")
    eq(a3, true, "boolean value")
    eq(a4, nil, "nil value")
    eq(tostring(a5), "bb", "byte buffer value")
    eq(a6, false, "false value")
    eq(n(...), 6, "values echoed")
    -- a name and a number without values
    eq(shell.postmessage(peer, 79), 0, "post without values")
  end
  waiting[80] = function(count, ...)
    eq(count, 0, "no values")
    eq(n(...), 0, "nothing echoed")
    next_step()
  end
  eq(shell.postmessage(peer, 77.9, 1.5, "s", true, nil, b, false), 0, "post with values")
  b:release() -- the message holds its own copy
end

local function callbacks(next_step)
  eq(shell.regcb(peer, "cb"), -1, "regcb without a function")
  eq(shell.regcb(peer), -1, "regcb without a name")
  eq(shell.regcb("nosuch", "cb", print), 10107, "regcb in an unknown engine")
  eq(shell.regcb(peer, "cb", function(...)
    eq(n(...), 5, "callback values")
    local a, b, c, d, e = ...
    eq(a, 1, "first value")
    eq(b, "x", "second value")
    eq(c, true, "third value")
    eq(tostring(d), "bb", "a byte buffer arrives as a copy")
    eq(e, 2.5, "last value")
    next_step()
  end), 0, "regcb")
end

local function timers(next_step)
  local f = function() end
  local misfits = {
    {10, f, true}, {10, f, true, "n", 1}, {"x", f, true, "n"}, {10, "f", true, "n"},
    {10, f, true, 5},
  }
  for i, m in ipairs(misfits) do
    eq(shell.starttimer(table.unpack(m, 1, #m)), -1, "starttimer misfit " .. i)
  end
  local rounds = 0
  eq(shell.starttimer(1, function(name)
    eq(name, "abc", "the timer's name")
    rounds = rounds + 1
    if rounds == 3 then
      shell.canceltimer("abc")
      -- a later one-shot timer sees no further round of the cancelled one
      eq(shell.starttimer(20, function(other)
        eq(other, "after", "one-shot name")
        eq(rounds, 3, "rounds after cancelling")
        next_step()
      end, false, "after"), 0, "one-shot timer")
    end
  end, true, "abc"), 0, "repeating timer")
end

-- Functions handed to starttimer and regcb are kept only while something can still call them:
-- weakly held copies show which ones remain after a full collection.
local function held_functions(next_step)
  local seen = setmetatable({}, {__mode = "k"})
  local function fresh() -- a new closure (its own upvalue), noted in seen
    local id = {}
    local f = function() return id end
    seen[f] = true
    return f
  end
  local function live()
    collectgarbage("collect")
    local count = 0
    for _ in pairs(seen) do count = count + 1 end
    return count
  end
  local hour = 3600000

  collectgarbage("collect")
  local before = collectgarbage("count")
  for i = 1, 10000 do
    eq(shell.starttimer(hour, fresh(), false, "c" .. i), 0, "start to cancel")
    shell.canceltimer("c" .. i)
  end
  eq(live(), 0, "cancelled timers keep no function")
  check(collectgarbage("count") - before < 512, "memory (KiB) after 10000 cancelled timers")

  local first = fresh()
  eq(shell.starttimer(hour, first, false, "same"), 0, "first start")
  for _ = 1, 1000 do shell.starttimer(hour, fresh(), false, "same") end
  eq(live(), 1, "a restart keeps only the first function")
  shell.starttimer(hour, first, false, "twin") -- one function, two timers
  shell.canceltimer("same")
  eq(live(), 1, "the other timer still holds the function")
  shell.canceltimer("twin")
  first = nil
  eq(live(), 0, "released with its last timer")
  eq(shell.starttimer(hour, fresh(), false, string.rep("n", 120)), 0, "a name too long to call")
  eq(live(), 0, "a text that names no function keeps nothing")

  for _ = 1, 1000 do shell.regcb("nosuch", "again", fresh()) end
  eq(live(), 0, "failed registrations keep nothing")
  for _ = 1, 1000 do shell.regcb(peer, "again", fresh()) end
  eq(live(), 1, "a registration again under its name replaces the function")
  local shared = fresh()
  shell.regcb(peer, "dup", shared)
  shell.regcb("shell_test", "dup", shared) -- the same name in another engine
  shell.regcb(peer, "dup", fresh())
  shared = nil
  eq(live(), 3, "still registered in the other engine")
  shell.regcb("shell_test", "dup", fresh())
  eq(live(), 3, "replaced in both engines")

  -- one-shot timers armed again in their own callback, then a repeating timer that cancels
  -- itself: each function goes once its timer is done
  local callbacks = live()
  local left = 200
  local function arm()
    local f
    f = function(name)
      eq(name, "rearm", "the re-armed timer's name")
      eq(live(), callbacks + 1, "only the firing timer's function is held")
      left = left - 1
      if left > 0 then return arm() end
      eq(shell.starttimer(1, function()
        shell.canceltimer("rep")
        eq(shell.starttimer(1, function()
          eq(live(), callbacks, "a one-shot and a cancelled repeating timer keep nothing")
          next_step()
        end, false, "after"), 0, "one-shot after the repeating timer")
      end, true, "rep"), 0, "repeating timer")
    end
    seen[f] = true
    eq(shell.starttimer(1, f, false, "rearm"), 0, "re-arm")
  end
  arm()
end

local function environments(next_step)
  eq(shell.openenv("t_env"), 0, "openenv")
  eq(shell.openenv("t_env", 8), 10121, "openenv twice")
  local values = {
    {"n", 3.7, 3}, {"neg", -3.7, -3}, {"big", 2 ^ 32 + 5, 5}, {"s", "text", "text"},
    {"yes", true, true}, {"no", false, false},
  }
  for _, v in ipairs(values) do
    shell.setenv("t_env", v[1], v[2])
    eq(shell.getenv("t_env", v[1]), v[3], "getenv " .. v[1])
  end
  shell.setenv("t_env", "gone", nil)
  eq(n(shell.getenv("t_env", "gone")), 0, "nil stores an empty object")
  eq(n(shell.getenv("t_env", "missing")), 0, "a missing key")

  local b = rbuffer.new(8)
  b:append(rbuffer.new("abc"))
  shell.setenv("t_env", "buf", b)
  b:append(rbuffer.new("xy"))
  local got = shell.getenv("t_env", "buf")
  eq(tostring(got), "abc", "the stored buffer is a copy")
  got:append(rbuffer.new("Q"))
  eq(tostring(shell.getenv("t_env", "buf")), "abc", "getenv gives a further copy")
  shell.setenv("t_env", "store", ini.new("n", "[s]\r\nk=v\r\n"))
  eq(n(shell.getenv("t_env", "store")), 0, "an INI store is not stored")
  shell.setenv("t_env", "tab", {})
  eq(n(shell.getenv("t_env", "tab")), 0, "a table is not stored")
  shell.setenv("t_env", "k4", 1, 2)
  eq(n(shell.getenv("t_env", "k4")), 0, "setenv with four arguments does nothing")
  eq(n(shell.getenv("t_env", "n", 1)), 0, "getenv with three arguments gives nothing")

  eq(shell.rmenvkey("t_env", "n"), 0, "rmenvkey")
  eq(shell.rmenvkey("t_env", "n"), 10116, "rmenvkey of a missing key")
  eq(n(shell.rmenvkey("t_env")), 0, "rmenvkey with one argument")
  eq(n(shell.getenv("t_env", "n")), 0, "removed")

  -- the two-argument forms use this engine's own environment
  shell.setenv("own", 5.9)
  eq(shell.getenv("own"), 5, "own number")
  shell.setenv("own_s", "x")
  eq(shell.getenv("own_s"), "x", "own string")
  shell.setenv("own_s", nil)
  eq(n(shell.getenv("own_s")), 0, "own nil replaces the value with an empty object")
  shell.setenv("own_b", b)
  eq(tostring(shell.getenv("own_b")), "abcxy", "own buffer copy")
  eq(n(shell.getenv("t_env", "own")), 0, "not in the named environment")
  shell.setenv("nosuch_env", "k", 1)
  eq(n(shell.getenv("nosuch_env", "k")), 0, "a missing environment")

  eq(shell.closeenv("t_env"), 0, "closeenv")
  eq(n(shell.getenv("t_env", "s")), 0, "closed")

  shell.setenv("macros", "m_on", true)
  shell.setenv("macros", "m_num", 1)
  shell.setenv("macros", "m_off", false)
  local macros = {{"m_on", true}, {"m_num", false}, {"m_off", false}, {"m_none", false}}
  for _, m in ipairs(macros) do eq(shell.querymacro(m[1]), m[2], "querymacro " .. m[1]) end
  next_step()
end

local function configurations(next_step)
  local name = "t.ini"
  eq(shell.opencfg(name, true), 0, "opencfg")
  eq(shell.setcfg(name, "s", "k", "v"), 0, "setcfg")
  shell.setcfg(name, "s", 7, 8)
  eq(shell.savecfg(name), 0, "savecfg")
  eq(shell.closecfg(name), 0, "closecfg")
  eq(n(shell.getcfg(name, "s", "k")), 0, "closed configuration")
  local f = io.open(name, "r")
  check(f ~= nil, "the file is under the work directory")
  check(f:read("*a"):find("k", 1, true) ~= nil, "the file holds the key")
  f:close()
  eq(shell.opencfg(name, true), 0, "opencfg again")
  eq(shell.getcfg(name, "s", "k"), "v", "round trip")
  eq(shell.getcfg(name, "s", "7"), "8", "numbers are taken as text")
  eq(shell.updatecfg(name, "[s]\r\nk2=w\r\n"), 0, "updatecfg with a text")
  eq(shell.getcfg(name, "s", "k2"), "w", "updated from a text")
  local b = rbuffer.new("[s]\r\nk3=z\r\n")
  local len = b:len()
  shell.updatecfg(name, b)
  eq(b:len(), len, "updatecfg leaves the buffer's length")
  eq(shell.getcfg(name, "s", "k3"), "z", "updated from a buffer")
  shell.updatecfg(name, t.wrapped("[t]\r\nk=1\r\n"))
  eq(shell.getcfg(name, "t", "k"), "1", "updated from a wrapped buffer")
  eq(shell.updatecfg(name, {}), 0, "updatecfg with a table")
  shell.removecfg(name, "s", "k")
  eq(n(shell.getcfg(name, "s", "k")), 0, "removed")
  eq(n(shell.getcfg("nosuch", "s", "k")), 0, "a missing configuration")
  next_step()
end

local function modules(next_step)
  eq(shell.lmodinfo("name"), "shell_test", "own module name")
  eq(shell.lmodinfo("id"), "shell_test", "own id")
  eq(type(shell.lmodinfo("desc")), "string", "own desc")
  for _, k in ipairs({"ver", "v_sdk", "stamp"}) do
    eq(type(shell.lmodinfo(k)), "number", "own " .. k)
  end
  eq(shell.lmodinfo("name", peer), peer, "another module")
  eq(shell.lmodinfo("id", peer), peer, "another module's id")
  local misfits = {{"x"}, {"name", "nosuch"}, {}, {"name", peer, 3}, {"x", peer}}
  for i, m in ipairs(misfits) do
    eq(n(shell.lmodinfo(table.unpack(m, 1, #m))), 0, "lmodinfo misfit " .. i)
  end
  eq(shell.updatelmodpatch("x"), -1, "updatelmodpatch of a text")
  eq(shell.updatelmodpatch(), -1, "updatelmodpatch of nothing")
  eq(shell.updatelmodpatch(rbuffer.new("no patch")), -1, "updatelmodpatch of garbage")
  next_step()
end

local function clocks(next_step)
  eq(n(shell.mktime(2020, 1, 2, 3, 4, 5)), 0, "mktime with six arguments")
  eq(n(shell.mktime(2020, 1, 2, 3, 4, 5, "x")), 0, "mktime with a text")
  local t1 = shell.time()
  local lt = shell.localtime()
  local t2 = shell.time()
  local y, mo, d, h, mi, s, ms = lt:match("^(%d%d%d%d)/(%d%d)/(%d%d) (%d%d):(%d%d):(%d%d) (%d%d%d)$")
  check(y ~= nil, "localtime format: " .. lt)
  local secs, us = shell.mktime(tonumber(y), tonumber(mo), tonumber(d), tonumber(h),
                                tonumber(mi), tonumber(s), tonumber(ms))
  check(t1 <= secs and secs <= t2, "localtime agrees with mktime to the second")
  eq(us, tonumber(ms) * 1000, "mktime's microseconds")
  local m = shell.millitime()
  check(m >= t1 * 1000 and m < (shell.time() + 1) * 1000, "millitime")
  local sec, usec = shell.gettimeofday()
  check(sec >= t1 and usec >= 0 and usec < 1000000, "gettimeofday")
  local tick = shell.tick()
  check(tick >= 0 and tick < 2 ^ 32 and tick == math.floor(tick), "tick")
  eq(n(shell.ntpprocess(5, 0, 1)), 0, "ntpprocess with three arguments")
  eq(n(shell.ntpprocess(5, 0)), 0, "ntpprocess")

  local sdk, stamp = shell.sdkinfo("version")
  eq(sdk, "5.0.37.1181", "sdk version")
  eq(stamp, 1344603293, "sdk stamp")
  eq(n(shell.sdkinfo("x")), 0, "sdkinfo of another key")
  local facts = {{"os", "Linux"}, {"ILP", "488"}, {"x", nil}}
  for _, f in ipairs(facts) do eq(shell.sysinfo(f[1]), f[2], "sysinfo " .. f[1]) end
  local supports = {{"shell", true}, {"helper", true}, {"string", true}, {"print", false},
                    {"nosuch", false}}
  for _, s in ipairs(supports) do eq(shell.support(s[1]), s[2], "support " .. s[1]) end
  eq(shell.getmemfree(), 0, "getmemfree")
  eq(shell.getcpuproctime(), 0, "getcpuproctime")
  eq(n(shell.getcpuoccupy()), 0, "getcpuoccupy")
  next_step()
end

local started = false
function message_handler(msg, ...)
  if msg == 4103 then
    if t.offer(...) and not started then
      started = true
      t.steps({engines, messages, callbacks, timers, held_functions, environments,
               configurations, modules, clocks})
    end
  elseif waiting[msg] then
    waiting[msg](...)
  end
end
