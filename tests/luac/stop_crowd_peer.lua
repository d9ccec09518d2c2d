-- stop_crowd's peer: tells it that it is loaded; the two that share its thread (p6 and p12)
-- loop in their handler of the thread's exit (4101) until their grace is over.
local me

function message_handler(n, a)
  if n == 4099 then
    me = a
    shell.postmessage("stop_crowd", 1)
  elseif n == 4101 and (me == "p6" or me == "p12") then
    while true do end
  end
end
