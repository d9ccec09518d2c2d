-- The framework's stop against scripts that never yield: once the two other engines are in
-- place, each on a thread of its own (stop_loop_peer loaded, whose 4101 handler never ends, and
-- stop_loop_load running its endless main chunk), this engine reports done and spins in a
-- timer, in a loop whose own pcall catches every error raised inside it. The driver's stop must
-- still return in time and leave no thread behind (--uninit-within), and the framework starts
-- again (--reinit).
local cbs = {}
local ready = {}

local function spin()
  cbs.done(true)
  while true do
    pcall(function() while true do end end)
  end
end

local function maybe_spin()
  if cbs.done and ready[1] and ready[2] then
    shell.starttimer(1, spin, false, "spin")
  end
end

function message_handler(n, a, b)
  if n == 4103 then
    cbs[a] = b
    if a == "done" then
      local rc = shell.start("stop_loop_peer")
      if rc ~= 0 then return cbs.done(false, "start stop_loop_peer " .. tostring(rc)) end
    end
    maybe_spin()
  elseif n == 1 or n == 2 then
    ready[n] = true
    -- The second peer starts once the first is loaded, so that each takes a thread of its own
    -- (a thread's count grows when a load is over) and each engine's grace runs beside the
    -- others'.
    if n == 1 then
      local rc = shell.start("stop_loop_load")
      if rc ~= 0 then return cbs.done(false, "start stop_loop_load " .. tostring(rc)) end
    end
    maybe_spin()
  end
end
