-- Code held in a host callback at the thread's exit, which the stop cannot interrupt: the stop
-- gives up on the thread, says so in the log whatever its module filter, and from then on the
-- thread's calls into the host do nothing: its callbacks, and the C functions of the host's
-- native library "host_lib" wherever its open function registered them (a global, a metatable in
-- the registry, package.loaded and the table it returns, a level down too). The driver fails the
-- run if any of them runs once its stop returned; the print after them shows the thread went on.
-- Params "case=preloaded": the library only as the engine's load opened it; "case=loadlib": opened
-- once more with package.loadlib, which replaces what the first open registered. "watch=N" (for
-- the probe): once the hold returned, the thread calls host_lib_touch N times more, from C
-- (string.gsub), where the stop's hook does not interrupt it, and prints how long that took.
local cbs = {}
local case = shell.getcfg("user", "item", "case")
local watch = tonumber(shell.getcfg("user", "item", "watch") or 0)
local lib
if case == "loadlib" then
  lib = package.loadlib("host_lib", "")()
else
  lib = package.loaded.host_lib
end
local object

local function touch_all()
  host_lib_touch()
  lib.touch()
  lib.deep.touch()
  object:touch()
end

function message_handler(n, a, b)
  if n == 4103 then
    cbs[a] = b
    if a == "done" then
      -- All run before the stop.
      object = lib.new()
      touch_all()
      cbs.done(true)
    end
  elseif n == 4101 then
    cbs.hold()
    cbs.out("after hold")
    touch_all()
    if watch > 0 then
      local from = shell.tick()
      string.gsub(string.rep("x", watch), "x", host_lib_touch)
      print("went on after the hold, " .. watch .. " calls in " .. (shell.tick() - from) .. " ms")
    else
      print("went on after the hold")
    end
  end
end
