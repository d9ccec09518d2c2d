-- A log file that does not answer cannot hold the stop: the engine's thread is held at the stop,
-- either inside a host callback (case=hold) or in its own print, which waits for the full log
-- (case=print, the default). The stop gives up on the thread and returns within its bound; its
-- lines reach the log once the file takes data again. With case=quiet nothing holds the thread:
-- the stop returns 0 within its bound, though the log's close waits for the file.
local cbs = {}

function message_handler(n, a, b)
  if n == 4103 then
    cbs[a] = b
    if a == "done" then
      cbs.done(true)
      if (shell.getcfg("user", "item", "case") or "print") == "print" then
        -- The log is full: a print waits for it, a buffered log once its buffer is full.
        for i = 1, 4000 do print("a line of the script that waits for the log, number " .. i) end
      end
    end
  elseif n == 4101 and shell.getcfg("user", "item", "case") ~= "quiet" then
    cbs.hold()
  end
end
