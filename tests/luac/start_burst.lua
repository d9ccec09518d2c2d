-- 20 shell.start calls in a row (params "apart=MS" spaces them on a timer instead, for a
-- probe): with this engine there is room for 17 more, three a thread, and the other starts are
-- refused with 10113; every engine started becomes active and reports here. The placement is in
-- the log ("l_engine_N occupancy: C (P%)", module LENGINE, with log_filter=-1).
local cbs = {}
local function check(cond, what)
  if not cond then
    cbs.done(false, what)
    error(what, 0)
  end
end

local codes, active, apart = {}, 0, 0
local wanted = 20

local function finish_if_done()
  if #codes < wanted then return end
  local ok, refused = 0, 0
  for _, c in ipairs(codes) do
    if c == 0 then ok = ok + 1 elseif c == 10113 then refused = refused + 1 end
  end
  check(ok == 17 and refused == 3, "started " .. ok .. ", refused " .. refused .. " (codes " ..
        table.concat(codes, " ") .. ")")
  if active == ok then
    cbs.out("started 17, refused 3 with 10113, all active")
    cbs.done(true)
  end
end

local function start_one()
  codes[#codes + 1] = shell.start("start_burst_pee", "p" .. (#codes + 1))
end

local function run()
  apart = tonumber(shell.getcfg("user", "item", "apart") or "") or 0
  if apart <= 0 then
    for _ = 1, wanted do start_one() end
    return finish_if_done()
  end
  shell.starttimer(apart, function()
    start_one()
    if #codes == wanted then
      shell.canceltimer("apart")
      finish_if_done()
    end
  end, true, "apart")
end

function message_handler(n, a, b)
  if n == 4103 then
    cbs[a] = b
    if a == "done" then run() end
  elseif n == 5 then -- a started engine is active
    active = active + 1
    finish_if_done()
  end
end
