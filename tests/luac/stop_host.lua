-- Code held in a host callback at the thread's exit, which the stop cannot interrupt: the stop
-- gives up on the thread, says so in the log whatever its module filter, and from then on the
-- thread's calls into the host do nothing: its callbacks, and the C functions of the host's
-- native library "host_lib" (the global one its open function registered at the engine's load,
-- and the one in the table package.loadlib's open function returns). The driver fails the run if
-- any of them runs once its stop returned; the print after them shows the thread went on.
local cbs = {}
local lib = package.loadlib("host_lib", "")()

function message_handler(n, a, b)
  if n == 4103 then
    cbs[a] = b
    if a == "done" then
      -- Both run before the stop.
      host_lib_touch()
      lib.touch()
      cbs.done(true)
    end
  elseif n == 4101 then
    cbs.hold()
    cbs.out("after hold")
    host_lib_touch()
    lib.touch()
    print("went on after the hold")
  end
end
