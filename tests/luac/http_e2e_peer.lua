-- The second engine of the HTTP end-to-end test: gets the converted text as a byte buffer,
-- converts it back and ends the run.
local cbs = {}

function message_handler(n, a, b)
  if n == 4103 then
    cbs[a] = b
  elseif n == 77 then
    local ok = type(a) == "userdata" and a:len() == b
    local back = ok and libiconv.iconv_open("UTF-8", "UTF-16LE"):iconv(tostring(a))
    if back == "caf\195\169 cr\195\168me" then
      cbs.done(true)
    else
      cbs.done(false, "second engine got " .. tostring(back))
    end
  end
  return n
end
