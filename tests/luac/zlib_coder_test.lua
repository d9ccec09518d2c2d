-- zlib_coder in an engine: answers on the engine thread in posting order, the decode limit,
-- refused inputs and stop with work queued.
local cbs = {}
local function check(cond, what)
  if not cond then
    cbs.done(false, what)
    error(what, 0)
  end
end

local steps, at = {}, 0
local function step()
  at = at + 1
  if steps[at] == nil then return cbs.done(true) end
  steps[at]()
end

local main_answers = {}
local waiting -- called with each answer of the main coder
local coder
local function on_answer(n, buf, name)
  main_answers[#main_answers + 1] = {n = n, buf = buf, name = name}
  if waiting then waiting(n, buf, name) end
end

-- Waits for count answers of the main coder, then calls k with them.
local function expect(count, k)
  local got = {}
  waiting = function(n, buf, name)
    got[#got + 1] = {n = n, buf = buf, name = name}
    if #got == count then
      waiting = nil
      k(got)
    end
  end
end

steps[#steps + 1] = function()
  local bad = {
    {"new with one argument", {zlib_coder.new(on_answer)}},
    {"new without a function", {zlib_coder.new("f", "z")}},
    {"new without a name", {zlib_coder.new(on_answer, 5)}},
    {"new with three arguments", {zlib_coder.new(on_answer, "z", 1)}},
  }
  for _, c in ipairs(bad) do
    check(c[2][1] == nil and c[2][2] == 10106, c[1] .. ": " .. tostring(c[2][2]))
  end
  local rc
  coder, rc = zlib_coder.new(on_answer, "z")
  check(coder ~= nil and rc == 0, "new gives the coder and 0")
  local refused = {
    {"encode(nil)", coder:encode(nil), -4},
    {"encode()", coder:encode(), -4},
    {"decode(nil)", coder:decode(nil), -4},
    {"encode(number)", coder:encode(5), -3},
    {"encode(table)", coder:encode({}), -3},
    {"encode(empty buffer)", coder:encode(rbuffer.new(4)), -3},
    {"decode(number)", coder:decode(5), -3},
    {"decode(table)", coder:decode({}), -3},
    {"decode(empty buffer)", coder:decode(rbuffer.new(4)), -3},
    {"encode on a buffer", coder.encode(rbuffer.new("ab"), "x"), 10108},
    {"decode on nothing", coder.decode(nil, "x"), 10108},
  }
  for _, c in ipairs(refused) do
    check(c[2] == c[3], c[1] .. " gave " .. tostring(c[2]))
  end
  step()
end

-- A text is coded with its NUL; two requests answer in the order posted.
steps[#steps + 1] = function()
  expect(2, function(got)
    check(got[1].name == "z" and got[2].name == "z", "answers carry the coder name")
    check(got[1].n == got[1].buf:len() and got[1].n > 0, "first answer length")
    check(got[2].n == got[2].buf:len(), "second answer length")
    check(got[1].n ~= got[2].n, "the two answers differ")
    expect(2, function(dec)
      check(dec[1].n == 4 and tostring(dec[1].buf) == "abc\0", "abc decodes with its NUL")
      local long = string.rep("0123456789", 30) .. "\0"
      check(dec[2].n == #long and tostring(dec[2].buf) == long, "second decodes in order")
      step()
    end)
    check(coder:decode(got[1].buf) == 0, "decode posted")
    check(coder:decode(got[2].buf) == 0, "second decode posted")
  end)
  check(coder:encode("abc") == 0, "encode posted")
  check(coder:encode(string.rep("0123456789", 30)) == 0, "second encode posted")
end

-- Output past 8192 bytes, and bytes that are no zlib stream, answer (8192, nil).
steps[#steps + 1] = function()
  expect(1, function(got)
    expect(2, function(dec)
      check(dec[1].n == 8192 and dec[1].buf == nil, "decode past 8192: " .. tostring(dec[1].n))
      check(dec[2].n == 8192 and dec[2].buf == nil, "random bytes: " .. tostring(dec[2].n))
      step()
    end)
    coder:decode(got[1].buf)
    coder:decode("\120\1 these bytes are no zlib stream \255\0\17")
  end)
  coder:encode(string.rep("x", 9000))
end

-- stop with requests queued: none is answered, an answer already queued is cancelled, and
-- the coder refuses more work. A second coder's answer, posted later, shows nothing came.
steps[#steps + 1] = function()
  local before = #main_answers
  for _ = 1, 4 do coder:encode(string.rep("y", 100000)) end
  coder:stop()
  check(coder:encode("late") == -1, "encode after stop")
  coder:stop()
  local other
  local long_name = string.rep("o", 70)
  other = zlib_coder.new(function(n, buf, name)
    check(name == string.sub(long_name, 1, 63), "the coder name is cut to 63 characters")
    check(#main_answers == before, "stopped coder answered " .. (#main_answers - before))
    other:stop()
    step()
  end, long_name)
  other:encode("x")
end

-- Result functions of stopped and collected coders leave the registry: a new closure per coder
-- leaves the memory flat.
steps[#steps + 1] = function()
  local function lua_kb()
    collectgarbage("collect")
    collectgarbage("collect")
    return collectgarbage("count")
  end
  local function churn(n)
    for i = 1, n do
      local c = zlib_coder.new(function() return i end, "churn")
      check(c ~= nil, "new coder " .. i)
      if i % 2 == 0 then c:stop() end -- the others go with the collector
    end
  end
  churn(600) -- the tables reach the size the counted round needs
  local before = lua_kb()
  churn(600)
  local grown = lua_kb() - before
  cbs.out("registry growth after 600 coders (KiB)", grown)
  check(grown < 32, "600 coders left " .. grown .. " KiB behind")
  step()
end

function message_handler(n, a, b)
  if n == 4103 then
    cbs[a] = b
    if cbs.out and cbs.done then step() end
  end
  return n
end
