-- The other engine of the shell test: echoes messages back and fires callbacks it is given.
local boss = "shell_test"

function message_handler(msg, ...)
  if msg == 4103 then
    local name, f = ...
    -- a callback that shell_test registered here: fire it with values of several kinds
    if name == "cb" then f(1, "x", true, rbuffer.new("bb"), 2.5) end
  elseif msg >= 77 and msg < 90 then
    -- the values as they arrived, sent back under the next number
    shell.postmessage(boss, msg + 1, select("#", ...), ...)
  end
end
