-- Each engine's grace at the stop is its own: this engine starts seven peers one after another
-- (each once the one before it is loaded), so that they take their threads in a known order: a on
-- the fifth thread, four that only fill the threads 4 to 1, b on this engine's thread and c
-- beside a. Then it reports done and spins in a timer. At the stop, a and c (0.6 s each, one
-- after the other on one thread) and b (0.5 s, after this engine's loop was interrupted) run their
-- 4101 handlers to their end (--expect-out).
local cbs = {}
local peers = {"a", "fill1", "fill2", "fill3", "fill4", "b", "c"}
local started = 0

local function spin()
  while true do
    pcall(function() while true do end end)
  end
end

local function next_peer()
  if started == #peers then
    cbs.done(true)
    shell.starttimer(1, spin, false, "spin")
    return
  end
  started = started + 1
  local rc = shell.start("stop_grace_peer", peers[started])
  if rc ~= 0 then cbs.done(false, "start " .. peers[started] .. " " .. tostring(rc)) end
end

function message_handler(n, a, b)
  if n == 4103 then
    cbs[a] = b
    if a == "done" then next_peer() end
  elseif n == 1 then
    next_peer()
  end
end
