-- Script code that the stop's count hook never reaches, one case per run (params "case=NAME"):
-- a message handler of xpcall that loops (it runs with hooks off), a looping finalizer at the
-- state's close, in a full collection and in a step of the collector, and a pattern match that
-- backtracks for ever (it runs in C). The driver's stop must still return in time, with the code
-- that says it gave up on the engine's thread.
local cbs = {}
local case = shell.getcfg("user", "item", "case")

local function loop() while true do end end

local cases = {
  xpcall = function() xpcall(loop, loop) end,
  gc_collect = function()
    setmetatable({}, {__gc = loop})
    collectgarbage()
  end,
  gc_step = function()
    setmetatable({}, {__gc = loop})
    while true do local _ = {} end
  end,
  find = function() string.find(string.rep("a", 5000), string.rep(".-", 20) .. "b") end,
}

function message_handler(n, a, b)
  if n ~= 4103 then return end
  cbs[a] = b
  if a ~= "done" then return end
  if case == "gc_close" then
    held = setmetatable({}, {__gc = loop})
    cbs.done(true)
  elseif cases[case] then
    -- done is reported from the timer, so that the stop finds the case's code running.
    shell.starttimer(1, function() cbs.done(true) cases[case]() end, false, "held")
  else
    cbs.done(false, "no such case " .. tostring(case))
  end
end
