-- The engine's side of the driver: system messages in order, host callbacks and their results.
local cbs = {}
local seen = {}

local function check(cond, what)
  if not cond then
    if cbs.done then cbs.done(false, what) end
    error(what)
  end
end

function message_handler(n, a, b)
  seen[#seen + 1] = n
  if n == 4099 then
    check(a == "engine_test" and b == "engine_test", "4099 names: " .. tostring(a) .. " " .. tostring(b))
  elseif n == 4103 then
    cbs[a] = b
    if cbs.out and cbs.done then
      check(seen[1] == 4099, "4099 came first")
      -- f returns three values, the boolean last; the host pushed nothing.
      local x, y, ok = cbs.out("hello", 1.5, true, nil, 3)
      check(ok == true, "out answered true")
      cbs.done(true)
    end
  end
  return n
end
