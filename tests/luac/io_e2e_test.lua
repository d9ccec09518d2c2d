-- End to end: resolve "localhost", connect to the loopback peer, send a file's bytes read with
-- zarvof and zlib-encoded, get them echoed and decode them back to the file's bytes.
local cbs = {}
local function check(cond, what)
  if not cond then
    cbs.done(false, what)
    error(what, 0)
  end
end

local function run()
  -- The peer's port, from the params text (the "user" configuration) the fixture wrote.
  local port = tonumber(shell.getcfg("user", "item", "port"))
  check(port ~= nil, "no port in the params")

  local parts = {}
  for i = 0, 1499 do parts[#parts + 1] = string.char(i % 256, 0, (i * 7) % 256) end
  local content = table.concat(parts) -- 4500 bytes, NUL bytes among them
  local out = zarvof.open("payload.bin", "wb")
  out:write(content)
  out:close()
  local file = zarvof.open("payload.bin", "rb")
  local bytes = file:read()
  file:close()
  check(bytes ~= nil and bytes:len() == #content, "file read back")

  local coder, sock, query
  local encoded
  local echoed = ""
  coder = zlib_coder.new(function(n, buf, name)
    if encoded == nil then
      check(buf ~= nil and n == buf:len(), "encoded")
      encoded = tostring(buf)
      query = zarvoadns.gethostbyname("localhost", function(code, family, address, qname)
        check(code == 0 and family == "v4", "localhost resolved: " .. tostring(code))
        sock = zarvosoc.open("inet", "tcp", "", function(kind, a, b)
          check(kind ~= 5, "socket failed: " .. tostring(a) .. " " .. tostring(b))
          if kind == 1 then
            check(sock:send("echo\n") == 0 and sock:send(buf) == 0, "sent")
          elseif kind == 3 then
            local piece = sock:recv()
            while piece do
              echoed = echoed .. tostring(piece)
              piece = sock:recv()
            end
            if #echoed == #encoded then
              check(echoed == encoded, "echoed bytes")
              check(coder:decode(rbuffer.new(echoed)) == 0, "decode posted")
            end
          end
        end, "peer")
        check(sock:connect(address, port, family) == 0, "connect")
      end, "resolve")
    else
      check(buf ~= nil and n == #content, "decoded " .. tostring(n))
      check(tostring(buf) == content, "decoded to the file's bytes")
      sock:close()
      query:close()
      coder:stop()
      cbs.done(true)
    end
  end, "codec")
  check(coder:encode(bytes) == 0, "encode posted")
end

function message_handler(n, a, b)
  if n == 4103 then
    cbs[a] = b
    if cbs.out and cbs.done then run() end
  end
  return n
end
