-- The logger module with a process log file (this test's configuration: output 1, every level,
-- flushed): line texts and levels, the engine's own log, read, dump and readcached.
local t = require("script_check")
local check, eq, n = t.check, t.eq, t.n
-- log files are appended to across runs: every text of this run carries the run's tag
local tag = string.format("%x", shell.millitime())

local function file(name)
  local f = io.open(name, "rb")
  if f == nil then return nil end
  local s = f:read("*a")
  f:close()
  return s
end

local function has(text, part, what)
  check(text ~= nil and text:find(part, 1, true) ~= nil, what .. ": no " .. part)
end

-- The process log's line holding part.
local function line_with(part)
  for line in (file("global.log") or ""):gmatch("[^\r\n]+") do
    if line:find(part, 1, true) then return line end
  end
  t.fail("no line with " .. part)
end

local function hex(text)
  return (text:gsub(".", function(c) return string.format("%02x ", c:byte()) end))
end

local function lines()
  local before = #(file("global.log") or "")
  logger.info()
  eq(#(file("global.log") or ""), before, "info() writes nothing")
  logger.info(nil, true, 1.5, "x", tag)
  local line = line_with("nil  true  1.5  x  " .. tag .. "  ]")
  check(line:find("[INF]", 1, true) and line:find(":%d+:nil  true") ~= nil, "INF line: " .. line)
  logger.info(0.1, 1e20, 123456789012345678, "n" .. tag)
  line_with("0.1  1e+20  1.2345678901235e+17  n" .. tag .. "  ]")
  logger.info({}, print, "f" .. tag)
  check(line_with("f" .. tag):find("table%(%x+%) func%(%x+%) f") ~= nil, "table and function")
  local levels = {
    {logger.error, "ERR"}, {logger.warning, "WAR"}, {logger.trace, "TRC"}, {logger.info, "INF"},
    {logger.verbose, "VBS"}, {logger.perf, "PRF"}, {logger.debug, "DBG"},
  }
  for i, l in ipairs(levels) do
    l[1]("level" .. i .. tag)
    has(line_with("level" .. i .. tag), "[" .. l[2] .. "]", "level " .. i)
  end
end

local function engine_log()
  eq(n(logger.read()), 0, "read without an engine log")
  eq(n(logger.open()), 0, "open without a file name")
  eq(n(logger.read()), 0, "still no engine log")
  -- only a file name: output 4 (the ring) and the configured file output 1
  logger.open("engine.log")
  logger.info("e1" .. tag)
  line_with("e1" .. tag) -- the process log too
  local r = logger.read()
  has(t.bytes(r), "e1" .. tag, "read gives the ring")
  eq(n(logger.read()), 0, "read drains the ring")

  local u = tag:sub(-8)
  local w = t.wrapped(u)
  logger.dump(w)
  eq(w:len(), #u, "dump does not consume")
  local dumped = "000000  " .. hex(u)
  has(t.bytes(logger.read()), dumped, "dump into the engine log")
  line_with(dumped)
  eq(n(logger.dump("x")), 0, "dump of a text")

  -- a new log closes the old one, whose file then holds its lines
  logger.open("second.log", 4)
  has(file("engine.log"), "e1" .. tag, "the engine log's file")
  logger.info("s2" .. tag)
  has(t.bytes(logger.read()), "s2" .. tag, "the second log")
  eq(file("second.log"), nil, "output 4 writes no file")

  eq(n(logger.readcached("x")), 0, "readcached with one argument")
  eq(n(logger.readcached("nosuch", 1)), 0, "a missing cache")
  eq(n(logger.readcached("nosuch", "f.log")), 0, "a missing entry")
  eq(n(logger.readcached("../x", 1)), 0, "a cache name that is not plain")
end

function message_handler(msg, ...)
  if msg == 4103 and t.offer(...) then
    lines()
    engine_log()
    t.cbs.done(true)
  end
end
