-- stop_grace's peer: tells it that it is loaded; its handler of the thread's exit (4101) works
-- for as long as its engine name says (a and c 0.6 s, b 0.5 s, others not at all), then reports
-- its end through "out".
local cbs = {}
local me
local work = {a = 600, b = 500, c = 600}

function message_handler(n, a, b)
  if n == 4099 then
    me = a
    shell.postmessage("stop_grace", 1)
  elseif n == 4103 then
    cbs[a] = b
  elseif n == 4101 and work[me] then
    local from = shell.millitime()
    while shell.millitime() - from < work[me] do end
    cbs.out("4101 end " .. me)
  end
end
