-- stop_crowd's peer: tells it that it is loaded; the two that share its thread (p6 and p12)
-- loop in their handler of the thread's exit (4101) until their grace is over, and p12's state
-- then takes 0.3 s more to close (a finalizer that works that long), so that the thread needs
-- more than four graces in all.
local me

function message_handler(n, a)
  if n == 4099 then
    me = a
    if me == "p12" then
      closing = setmetatable({}, {__gc = function()
        local from = shell.millitime()
        while shell.millitime() - from < 300 do end
      end})
    end
    shell.postmessage("stop_crowd", 1)
  elseif n == 4101 and (me == "p6" or me == "p12") then
    while true do end
  end
end
