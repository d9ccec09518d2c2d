-- Three engines on one thread at the stop, each using its grace: this engine (on the sixth
-- thread) starts 17 peers in a row, which fill every thread to three, the sixth and the twelfth
-- of them beside this one. Then it spins in a timer (reporting done from there). At the stop its
-- timer is interrupted after its grace, then its handler of the thread's exit (4101) loops until
-- its own grace is over, and so do those of the two peers beside it, one after the other: four
-- graces on one thread, and the last peer's close takes 0.3 s more. The stop must wait for all of
-- them and return 0 (--uninit-within).
local cbs = {}
local loaded = 0

local function spin()
  while true do
    pcall(function() while true do end end)
  end
end

function message_handler(n, a, b)
  if n == 4103 then
    cbs[a] = b
    if a == "done" then
      for i = 1, 17 do
        local rc = shell.start("stop_crowd_peer", "p" .. i)
        if rc ~= 0 then return cbs.done(false, "start p" .. i .. ": " .. tostring(rc)) end
      end
    end
  elseif n == 1 then
    loaded = loaded + 1
    if loaded == 17 then
      -- done is reported from the timer, so that the stop finds it spinning.
      shell.starttimer(1, function() cbs.done(true) spin() end, false, "spin")
    end
  elseif n == 4101 then
    while true do end
  end
end
