-- Probe, not a test: a script that takes every message of large HTTP answers and drops it
-- without release (the collector alone frees it). Parses "answers" answers of "size" bytes each
-- (params; by default 2000 of 1 MiB), each fed in 64 KiB pieces as a socket hands them over and
-- its message taken once the answer is whole, and
-- prints the peak growth of the process's resident memory over the start beside the peak of the
-- script's own heap; the goal is a resident growth within the heap's + 64 MB. Run it on a Release
-- build:
--   LD_LIBRARY_PATH=<codec dir> taskset -c 2-5 build/release/tests/luac/luac_run --timeout 300 \
--     tests/luac/probe_drop.lua
local cbs = {}

local function rss_kib()
  local f = io.open("/proc/self/status", "r")
  local text = f:read("*a")
  f:close()
  return tonumber(string.match(text, "VmRSS:%s*(%d+)"))
end

local function run()
  local answers = tonumber(shell.getcfg("user", "item", "answers") or "") or 2000
  local size = tonumber(shell.getcfg("user", "item", "size") or "") or 1048576
  local head = "HTTP/1.1 200 OK\r\nContent-Length: " .. size .. "\r\n\r\n"
  local answer = head .. string.rep("b", size)
  local pieces = {}
  for at = 1, #answer, 65536 do pieces[#pieces + 1] = answer:sub(at, at + 65535) end
  local rss0 = rss_kib()
  local peak_rss, peak_heap, taken = 0, 0, 0
  local parser = http_parser.new()
  for i = 1, answers do
    for _, piece in ipairs(pieces) do
      local _, err = parser:parse(piece)
      if err then return cbs.done(false, "parse: " .. tostring(err)) end
    end
    local m = parser:get_a_message()
    while m do
      taken = taken + 1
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
  cbs.out(string.format("%d messages of %d bytes taken and dropped: resident +%.0f MB at most, " ..
                        "heap %.0f MB at most: %s", taken, size, mb(peak_rss), mb(peak_heap),
                        peak_rss <= peak_heap + 64 * 1024 and "within +64 MB" or "FAIL: beyond +64 MB"))
  cbs.done(true)
end

function message_handler(n, a, b)
  if n == 4103 then
    cbs[a] = b
    if a == "done" then run() end
  end
end
