-- Probe, not a test: a peer pipelines empty HTTP answers without end into a script that takes
-- only the first message and goes on reading and parsing. Prints, once a second for 5 s, the
-- process's VmRSS and VmHWM growth over the script's start, the bytes received and the parse's
-- error once it came. Run it on a Release build (luac_run starts the peer):
--   LD_LIBRARY_PATH=<codec dir> taskset -c 2-5 build/release/tests/luac/luac_run --timeout 60 \
--     --pipeline-peer tests/luac/probe_pipeline.lua
-- (optional params: "seconds=S").
local cbs = {}
local function check(cond, what)
  if not cond then
    cbs.done(false, what)
    error(what, 0)
  end
end

local function status_kib()
  local f = io.open("/proc/self/status", "r")
  check(f ~= nil, "cannot read /proc/self/status")
  local text = f:read("*a")
  f:close()
  return tonumber(string.match(text, "VmRSS:%s*(%d+)")), tonumber(string.match(text, "VmHWM:%s*(%d+)"))
end

local function run()
  check(type(package.loadlib("http_stack", "")) == "function", "http_stack library")
  local port = tonumber(shell.getcfg("user", "item", "pipeline_port"))
  check(port ~= nil, "no pipeline_port in the params (luac_run --pipeline-peer)")
  local seconds = tonumber(shell.getcfg("user", "item", "seconds") or "") or 5
  local rss0, hwm0 = status_kib()
  local parser = http_parser.new()
  local first, error_text, error_after, listed
  local bytes, started = 0, shell.millitime()
  local sock
  sock = zarvosoc.open("inet", "tcp", "", function(kind, a, b)
    check(kind ~= 5, "socket failed: " .. tostring(a) .. " " .. tostring(b))
    if kind ~= 3 then return end
    -- at most 256 buffers an event, so that the timer gets its turn (the peer never stops)
    local piece, taken = sock:recv(), 0
    while piece and taken < 256 do
      taken = taken + 1
      bytes = bytes + piece:len()
      local n, err = parser:parse(piece)
      listed = n
      if first == nil and n > 0 then first = parser:get_a_message() end
      if err ~= nil and error_text == nil then
        error_text, error_after = err, shell.millitime() - started
      end
      if taken < 256 then piece = sock:recv() end
    end
  end, "pipeline")
  check(sock ~= nil and sock:connect("127.0.0.1", port) == 0, "connect")
  local second = 0
  shell.starttimer(1000, function()
    second = second + 1
    local rss, hwm = status_kib()
    cbs.out(string.format("%d s: VmRSS +%.1f MB, VmHWM +%.1f MB, %.1f MB received, %s listed, %s",
                          second, (rss - rss0) / 1024, (hwm - hwm0) / 1024, bytes / 1e6,
                          tostring(listed), error_text and ("error after " .. error_after ..
                          " ms: " .. error_text) or "no error"))
    if second >= seconds then
      shell.canceltimer("tick")
      sock:close()
      cbs.done(true)
    end
  end, true, "tick")
end

function message_handler(n, a, b)
  if n ~= 4103 then return end
  cbs[a] = b
  if a == "done" then run() end
end
