-- The logger module without a configuration: an engine log keeps no file, and a kept log
-- reaches the log cache named after its engine's module when that engine ends.
local t = require("script_check")
local check, eq, n = t.check, t.eq, t.n

local function own_log(next_step)
  logger.open("own.log")
  logger.info("own line")
  check(t.bytes(logger.read()):find("own line", 1, true) ~= nil, "the ring")
  logger.open("own2.log")
  eq(io.open("own.log", "rb"), nil, "without file output no file is written")
  next_step()
end

local function cached(next_step)
  eq(shell.start("logger_peer"), 0, "start the peer")
  -- the peer ends on its own; its log is in the cache once it has closed
  eq(shell.starttimer(5, function()
    local c = logger.readcached("logger_peer", 1)
    if c == nil then return end
    shell.canceltimer("poll")
    local text = t.bytes(c)
    check(text:find("peer line", 1, true) ~= nil, "the cached log: " .. text)
    eq(t.bytes(logger.readcached("logger_peer", "peer.log")), text, "by its log's name")
    eq(n(logger.readcached("logger_peer", 0)), 0, "position 0")
    eq(n(logger.readcached("logger_peer", "other.log")), 0, "another log's name")
    next_step()
  end, true, "poll"), 0, "poll timer")
end

function message_handler(msg, ...)
  if msg == 4103 and t.offer(...) then t.steps({own_log, cached}) end
end
