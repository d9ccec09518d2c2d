-- The driver's params text read from a file (--params @FILE): the "user" configuration holds it
-- whole, without the file's line end, and as items. The base name is the longest a module takes.
local cbs = {}
function message_handler(n, a, b)
  if n == 4103 then
    cbs[a] = b
    if cbs.done then
      local cases = {
        {"all", "all", "k=v,n=2"},
        {"item", "k", "v"},
        {"item", "n", "2"},
      }
      for _, c in ipairs(cases) do
        local got = shell.getcfg("user", c[1], c[2])
        if got ~= c[3] then return cbs.done(false, c[1] .. "/" .. c[2] .. ": " .. tostring(got)) end
      end
      cbs.done(true)
    end
  end
  return n
end
