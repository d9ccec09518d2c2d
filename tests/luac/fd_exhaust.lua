-- No descriptor free (the driver lowers the limit): a socket, a file and a look-up of
-- "localhost" fail with errors that say so, not as a name that does not resolve; once the
-- sockets are closed every descriptor is back.
local cbs = {}
local function check(cond, what)
  if not cond then
    cbs.done(false, what)
    error(what, 0)
  end
end
local kNoFile = "Too many open files"

local function open_all(prefix)
  local socks = {}
  for i = 1, 100000 do
    local s, code, text = zarvosoc.open("inet", "udp", "", function() end, prefix .. i)
    if s == nil then return socks, code, text end
    socks[#socks + 1] = s
  end
  check(false, "no descriptor limit")
end

local lookup -- kept from collection (a collected query is never answered)

local function run()
  local socks, code, text = open_all("a")
  check(#socks > 0, "no socket opened")
  check(code == 10129 and text == kNoFile,
        "socket refused with " .. tostring(code) .. ", " .. tostring(text))
  local f, ftext = zarvof.open("fd_exhaust.txt", "w")
  check(f == nil and ftext == kNoFile, "zarvof.open gave " .. tostring(f) .. ", " .. tostring(ftext))
  local io_file, io_text = io.open("fd_exhaust.txt", "w")
  check(io_file == nil and tostring(io_text):find(kNoFile, 1, true),
        "io.open gave " .. tostring(io_text))
  lookup = zarvoadns.gethostbyname("localhost", function(lcode, family)
    check(lcode == 10129 and family == nil,
          "localhost with no descriptor free gave " .. tostring(lcode))
    for _, s in ipairs(socks) do s:close() end
    local again = open_all("b")
    check(#again >= #socks, #socks .. " sockets before, " .. #again .. " after the close")
    for _, s in ipairs(again) do s:close() end
    lookup = zarvoadns.gethostbyname("localhost", function(c2, fam2, addr2)
      check(c2 == 0 and fam2 == "v4", "localhost afterwards gave " .. tostring(c2))
      print("localhost is " .. tostring(addr2))
      cbs.done(true)
    end, "after")
  end, "exhausted")
  check(lookup ~= nil, "no query")
end

function message_handler(n, a, b)
  if n ~= 4103 then return end
  cbs[a] = b
  if a == "done" then run() end
end
