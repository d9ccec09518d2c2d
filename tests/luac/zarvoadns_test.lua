-- zarvoadns in an engine: literals answered at once, names answered on the engine thread,
-- failures, cut query names and cancelling.
local cbs = {}
local function check(cond, what)
  if not cond then
    cbs.done(false, what)
    error(what, 0)
  end
end

local calls = {} -- per query name: the answers received
local function record(code, family, address, name)
  calls[name] = calls[name] or {}
  table.insert(calls[name], {code = code, family = family, address = address})
end
local function never(code, family, address, name)
  check(false, "answered " .. tostring(name))
end

local steps, at = {}, 0
local function step()
  at = at + 1
  if steps[at] == nil then return cbs.done(true) end
  steps[at]()
end

-- Literals: five results at once and no query.
steps[#steps + 1] = function()
  local literals = {
    {"127.0.0.1", "127.0.0.1", "v4"},
    {"::1", "::1", "v6"},
    {"0:0:0:0:0:0:0:1", "::1", "v6"},
    {"fe80:0:0::1:2", "fe80::1:2", "v6"},
  }
  for _, l in ipairs(literals) do
    local r = {zarvoadns.gethostbyname(l[1], never, "q")}
    check(#r == 5 or (r[1] == nil and r[2] == 0), l[1] .. " answers five values")
    check(r[1] == nil and r[2] == 0 and r[3] == "q" and r[4] == l[2] and r[5] == l[3],
      l[1] .. " gave " .. tostring(r[4]) .. " " .. tostring(r[5]))
  end
  local bad = {
    {"two arguments", {zarvoadns.gethostbyname("localhost", never)}},
    {"four arguments", {zarvoadns.gethostbyname("localhost", never, "q", 1)}},
    {"host a number", {zarvoadns.gethostbyname(1, never, "q")}},
    {"no function", {zarvoadns.gethostbyname("localhost", "f", "q")}},
    {"name a table", {zarvoadns.gethostbyname("localhost", never, {})}},
  }
  for _, c in ipairs(bad) do
    check(c[2][1] == nil and c[2][2] == 10106, c[1] .. ": " .. tostring(c[2][2]))
  end
  step()
end

-- A name: the object and 0, then f(0, "v4", "127.0.0.1", name) on the engine thread.
steps[#steps + 1] = function()
  local q, rc = zarvoadns.gethostbyname("localhost", function(code, family, address, name)
    check(code == 0 and family == "v4" and address == "127.0.0.1" and name == "q",
      "localhost: " .. tostring(code) .. " " .. tostring(address))
    step()
  end, "q")
  check(q ~= nil and rc == 0, "a name gives the query object and 0")
end

-- A name that cannot resolve (a label over 63 characters) answers 10214 once; a query name
-- over 63 characters is cut. The later query's answer shows nothing else came.
local long_name = string.rep("n", 70)
steps[#steps + 1] = function()
  local bad = string.rep("a", 64) .. ".invalid"
  local q1 = zarvoadns.gethostbyname(bad, record, "bad")
  local q2 = zarvoadns.gethostbyname("localhost", record, long_name)
  local q3
  q3 = zarvoadns.gethostbyname("localhost", function()
    local b = calls.bad
    check(b and #b == 1 and b[1].code == 10214 and b[1].family == nil and b[1].address == nil,
      "failure answered once with 10214")
    local cut = calls[string.sub(long_name, 1, 63)]
    check(cut and #cut == 1 and cut[1].code == 0, "the query name is cut to 63 characters")
    check(calls[long_name] == nil, "the full query name is not used")
    q1:close(); q2:close(); q3:cancel()
    step()
  end, "last")
end

-- Cancelled before its answer: the result function is never called, even when the answer
-- was already on its way.
steps[#steps + 1] = function()
  for i = 1, 3 do
    local q = zarvoadns.gethostbyname("localhost", never, "cancelled" .. i)
    q:cancel()
    q:cancel()
  end
  zarvoadns.gethostbyname("localhost", function() step() end, "after")
end

-- Result functions leave the registry: of literals (answered at once), of answered lookups and
-- of cancelled ones. A new closure per lookup leaves the memory flat.
local function lua_kb()
  collectgarbage("collect")
  collectgarbage("collect")
  return collectgarbage("count")
end

steps[#steps + 1] = function()
  local lookups = 1000
  local before
  local function lookup(i)
    if i > lookups then
      local grown = lua_kb() - before
      cbs.out("registry growth after 100000 literals and 2000 lookups (KiB)", grown)
      check(grown < 64, "lookups left " .. grown .. " KiB behind")
      return step()
    end
    zarvoadns.gethostbyname("localhost", function() return i end, "cancelled"):cancel()
    local q
    q = zarvoadns.gethostbyname("localhost", function(code)
      check(code == 0, "localhost answered " .. tostring(code))
      if i % 2 == 0 then q:close() end -- the others are answered and left to the collector
      lookup(i + 1)
    end, "answered")
  end
  -- A first lookup makes the tables that stay; then the counted ones.
  zarvoadns.gethostbyname("localhost", function()
    before = lua_kb()
    for i = 1, 100000 do
      zarvoadns.gethostbyname("127.0.0.1", function() return i end, "literal")
    end
    lookup(1)
  end, "first")
end

function message_handler(n, a, b)
  if n == 4103 then
    cbs[a] = b
    if cbs.out and cbs.done then step() end
  end
  return n
end
