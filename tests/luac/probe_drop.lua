-- Probe, not a test: a script that takes every message of large HTTP answers and drops it
-- without release (the collector alone frees it). Parses "answers" answers of "size" bytes each
-- (params; by default 2000 of 1 MiB), each fed in 64 KiB pieces as a socket hands them over and
-- its message taken once the answer is whole, and prints the peak growth of the process's
-- resident memory over the start beside the peak of the script's own heap; the goal is a resident
-- growth within the heap's + 64 MB. More params: fresh=1 takes a new parser for every answer
-- (dropped with its message); heap=N builds a heap of N MB of the script's own first; release=1
-- releases each message instead; keep=1 keeps every message (the script's own: the growth is
-- then theirs, and none may be collected). Run it on a Release build:
--   LD_LIBRARY_PATH=<codec dir> taskset -c 2-5 build/release/tests/luac/luac_run --timeout 300 \
--     [--params answers=6000,size=524288,fresh=1] tests/luac/probe_drop.lua
local cbs = {}

local function rss_kib()
  local f = io.open("/proc/self/status", "r")
  local text = f:read("*a")
  f:close()
  return tonumber(string.match(text, "VmRSS:%s*(%d+)"))
end

local function param(name, default)
  return tonumber(shell.getcfg("user", "item", name) or "") or default
end

local function run()
  local answers = param("answers", 2000)
  local size = param("size", 1048576)
  local fresh = param("fresh", 0) == 1
  local release = param("release", 0) == 1
  local keep = param("keep", 0) == 1
  local heap_mb = param("heap", 0)
  local head = "HTTP/1.1 200 OK\r\nContent-Length: " .. size .. "\r\n\r\n"
  local answer = head .. string.rep("b", size)
  local pieces = {}
  for at = 1, #answer, 65536 do pieces[#pieces + 1] = answer:sub(at, at + 65535) end
  answer = nil
  local own = {}
  for i = 1, heap_mb * 16 do own[i] = string.rep(string.char(65 + i % 26), 65535) .. i end
  collectgarbage("collect")
  local rss0 = rss_kib()
  local peak_rss, peak_heap, taken = 0, 0, 0
  local kept = {}
  local parser = http_parser.new()
  for i = 1, answers do
    if fresh then parser = http_parser.new() end
    for _, piece in ipairs(pieces) do
      local _, err = parser:parse(piece)
      if err then return cbs.done(false, "parse: " .. tostring(err)) end
    end
    local m = parser:get_a_message()
    while m do
      taken = taken + 1
      if release then m:release() elseif keep then kept[#kept + 1] = m end
      m = parser:get_a_message() -- the message before is dropped, not released
    end
    if i % 20 == 0 then
      local grown = rss_kib() - rss0
      if grown > peak_rss then peak_rss = grown end
      local heap = collectgarbage("count")
      if heap > peak_heap then peak_heap = heap end
    end
  end
  local mb = function(kib) return kib / 1024 end
  local verdict = peak_rss <= peak_heap - heap_mb * 1024 + 64 * 1024 and "within +64 MB"
                  or "FAIL: beyond +64 MB"
  if keep then
    local whole = 0
    for _, k in ipairs(kept) do
      if k:completed() and k:getbody():len() == size then whole = whole + 1 end
    end
    verdict = whole == answers and "all kept" or ("FAIL: " .. whole .. " kept whole")
  end
  cbs.out(string.format("%d messages of %d bytes taken (%s%s), heap of its own %d MB: " ..
                        "resident +%.0f MB at most over the start, heap %.0f MB at most: %s", taken, size, fresh and "a parser each" or "one parser",
                        release and ", released" or (keep and ", kept" or ", dropped"), heap_mb, mb(peak_rss), mb(peak_heap), verdict))
  own = nil
  cbs.done(true)
end

function message_handler(n, a, b)
  if n == 4103 then
    cbs[a] = b
    if a == "done" then run() end
  end
end
