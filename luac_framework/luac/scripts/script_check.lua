-- Checks shared by the script modules' tests (loaded with require). A failed check ends the run
-- through the driver's "done" callback and raises.
local M = {cbs = {}}

function M.fail(what)
  if M.cbs.done then M.cbs.done(false, what) end
  error(what, 2)
end

function M.check(cond, what)
  if not cond then M.fail(what) end
end

function M.eq(got, want, what)
  if got ~= want then
    M.fail(string.format("%s: got %q, want %q", what, tostring(got), tostring(want)))
  end
end

-- The number of values given.
function M.n(...) return select("#", ...) end

-- Keeps the driver's callbacks; true once "out" and "done" are both known.
function M.offer(name, f)
  M.cbs[name] = f
  return M.cbs.out ~= nil and M.cbs.done ~= nil
end

-- Runs the steps in order; each step gets the function that starts the next one, and the last
-- step's continuation ends the run successfully.
function M.steps(list)
  local i = 0
  local function next_step()
    i = i + 1
    if list[i] == nil then return M.cbs.done(true) end
    list[i](next_step)
  end
  next_step()
end

-- A byte buffer (18 bytes) whose readable data, text (3 to 18 bytes), wraps round the end of its
-- storage: 16 filler bytes are consumed as an rc4 key (the one script call that takes part of a
-- buffer), so reading starts at position 16.
function M.wrapped(text)
  local b = rbuffer.new(18)
  b:append(rbuffer.new("0123456789abcdef" .. text:sub(1, 2)))
  helper.encrypt("rc4", "x", b)
  M.eq(b:append(rbuffer.new(text:sub(3))), #text - 2, "wrapped: appended")
  M.eq(tostring(b), text:sub(1, 2), "wrapped: the data wraps")
  return b
end

-- Every readable byte of a buffer as a text.
function M.bytes(b)
  if b:len() == 0 then return "" end
  return tostring(b:sub(0, b:len()))
end

return M
