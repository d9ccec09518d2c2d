-- Messages a script drops without release are collected whatever the parser and the heap: their
-- bodies lie outside the script's heap, and the collector runs once the memory they hold has grown
-- by as much as the heap holds, at least 4 MiB and at most 32 MiB. A weak table tells which
-- dropped messages are still alive; kept messages stay the script's own. (probe_drop.lua measures
-- the process's growth at full scale.)
local cbs = {}
local function check(cond, what)
  if not cond then
    cbs.done(false, what)
    error(what, 0)
  end
end

local function answer_pieces(size)
  local answer = "HTTP/1.1 200 OK\r\nContent-Length: " .. size .. "\r\n\r\n" .. string.rep("b", size)
  local pieces = {}
  for at = 1, #answer, 65536 do pieces[#pieces + 1] = answer:sub(at, at + 65535) end
  return pieces
end

local function count(t)
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  return n
end

-- Parses answers, each through a new parser when fresh, handing every message to keep (which may
-- hold on to it); the most dropped messages alive at once.
local function drop(answers, size, fresh, keep)
  local pieces = answer_pieces(size)
  local alive = setmetatable({}, {__mode = "v"})
  local most = 0
  local parser = http_parser.new()
  for i = 1, answers do
    if fresh then parser = http_parser.new() end
    for _, piece in ipairs(pieces) do
      local _, err = parser:parse(piece)
      check(err == nil, "parse: " .. tostring(err))
    end
    local m = parser:get_a_message()
    check(m ~= nil and m:completed(), "answer " .. i)
    if not (keep and keep(m, i)) then alive[i] = m end
    m = nil
    local n = count(alive)
    if n > most then most = n end
  end
  return most
end

local function run()
  check(type(package.loadlib("http_stack", "")) == "function", "http_stack library")
  -- A parser per answer, parser and message dropped: 300 answers of 512 KiB (150 MiB). Beside a
  -- small heap about 8 of them are alive at once.
  local most = drop(300, 524288, true)
  cbs.out("a parser per answer: at most " .. most .. " dropped messages alive")
  check(most <= 16, "a parser per answer: " .. most .. " dropped messages alive at once")
  -- A heap of the script's own (24 MiB) and 1 MiB answers dropped from one parser: about as many
  -- alive at once as the heap holds MiB.
  local heap = {}
  for i = 1, 24 * 16 do heap[i] = string.rep(string.char(65 + i % 26), 65535) .. i end
  most = drop(120, 1048576, false)
  cbs.out("beside a heap: at most " .. most .. " dropped messages alive")
  check(most <= 40, "beside a heap: " .. most .. " dropped messages alive at once")
  heap = nil
  collectgarbage("collect")
  -- Kept messages stay: every third of 150 answers of 512 KiB is kept (25 MiB), the others are
  -- dropped and collected as before.
  local kept = {}
  most = drop(150, 524288, true, function(m, i)
    if i % 3 ~= 0 then return false end
    kept[#kept + 1] = m
    return true
  end)
  cbs.out("beside kept messages: at most " .. most .. " dropped messages alive")
  check(most <= 16, "beside kept messages: " .. most .. " dropped messages alive at once")
  collectgarbage("collect")
  check(#kept == 50, #kept .. " messages kept")
  for i, m in ipairs(kept) do
    local body = m:getbody()
    check(body:len() == 524288, "kept message " .. i .. " holds " .. body:len())
    m:release()
  end
  cbs.done(true)
end

function message_handler(n, a, b)
  if n == 4103 then
    cbs[a] = b
    if a == "done" then run() end
  end
end
