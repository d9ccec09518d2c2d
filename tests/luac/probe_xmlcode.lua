-- Probe, not a test: one xml.registerCode of 8 MiB (decoded text 8 MiB, encoded "&big;"). Prints
-- the error value it gives, the time it took and the process's VmRSS/VmHWM around it, then the
-- same for a code of 1 MiB (within the byte cap) for comparison. Run it on a Release build:
--   LD_LIBRARY_PATH=<codec dir> taskset -c 2-5 build/release/tests/luac/luac_run --work /tmp/w \
--     tests/luac/probe_xmlcode.lua
local cbs = {}

local function status_kib()
  local f = io.open("/proc/self/status", "r")
  local text = f:read("*a")
  f:close()
  return tonumber(string.match(text, "VmRSS:%s*(%d+)")), tonumber(string.match(text, "VmHWM:%s*(%d+)"))
end

-- VmRSS/VmHWM with the code's text made, right after the call (text still held), and once the
-- text is let go and collected.
local function register(label, decoded, encoded)
  collectgarbage("collect")
  local rss0, hwm0 = status_kib()
  local t0 = shell.millitime()
  local ok, err = pcall(xml.registerCode, decoded, encoded)
  local ms = shell.millitime() - t0
  local rss1, hwm1 = status_kib()
  decoded = nil
  collectgarbage("collect")
  local rss2, hwm2 = status_kib()
  cbs.out(string.format("%s: ok %s, error %q, %d ms", label, tostring(ok), tostring(err), ms))
  cbs.out(string.format("  VmRSS %d before, %d after the call (%+d), %d with the text let go; " ..
    "VmHWM %d, %d, %d KiB", rss0, rss1, rss1 - rss0, rss2, hwm0, hwm1, hwm2))
  return ok
end

local function run()
  local rss, hwm = status_kib()
  cbs.out(string.format("start: VmRSS %d KiB, VmHWM %d KiB", rss, hwm))
  local refused = not register("registerCode 8 MiB", string.rep("a", 8 * 1024 * 1024), "&big;")
  -- The table still takes codes and applies them after the refusal.
  local small = register("registerCode 1 MiB", string.rep("b", 1024 * 1024), "&mid;")
  local encoded = xml.encode(string.rep("b", 1024 * 1024) .. "a")
  cbs.out("encode after both: " .. encoded)
  cbs.done(refused and small and encoded == "&mid;a" or "unexpected result")
end

function message_handler(n, a, b)
  if n == 4103 then
    cbs[a] = b
    if cbs.out and cbs.done then run() end
  end
  return n
end
