-- Code held in a host callback at the thread's exit, which the stop cannot interrupt: the stop
-- gives up on the thread, says so in the log whatever its module filter, and from then on the
-- thread's calls into the host do nothing. The driver fails the run if "out" is called once
-- its stop returned; the print after it shows the thread went on.
local cbs = {}

function message_handler(n, a, b)
  if n == 4103 then
    cbs[a] = b
    if a == "done" then cbs.done(true) end
  elseif n == 4101 then
    cbs.hold()
    cbs.out("after hold")
    print("went on after the hold")
  end
end
