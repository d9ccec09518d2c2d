-- A peer that pipelines empty answers without end into a script that takes only the first
-- message: the parser's list of messages not taken is bounded and the parse stops with an error
-- that names the limit. (probe_pipeline.lua measures the process's growth meanwhile.)
local cbs = {}
local function check(cond, what)
  if not cond then
    cbs.done(false, what)
    error(what, 0)
  end
end

local function run()
  check(type(package.loadlib("http_stack", "")) == "function", "http_stack library")
  local port = tonumber(shell.getcfg("user", "item", "pipeline_port"))
  check(port ~= nil, "no pipeline_port in the params")
  local parser = http_parser.new()
  local first
  local sock
  sock = zarvosoc.open("inet", "tcp", "", function(kind, a, b)
    check(kind ~= 5, "socket failed: " .. tostring(a) .. " " .. tostring(b))
    if kind ~= 3 then return end
    local piece = sock:recv()
    while piece do
      local n, err = parser:parse(piece)
      if first == nil and n > 0 then first = parser:get_a_message() end
      if err ~= nil then
        sock:close()
        check(err == "message limit (1024 messages not taken) exceeded", "error " .. err)
        check(n == 1024, n .. " messages listed")
        check(first:statuscode() == 200 and first:completed(), "the first message")
        return cbs.done(true)
      end
      piece = sock:recv()
    end
  end, "pipeline")
  check(sock ~= nil, "socket")
  check(sock:connect("127.0.0.1", port) == 0, "connect")
end

function message_handler(n, a, b)
  if n ~= 4103 then return end
  cbs[a] = b
  if a == "done" then run() end
end
