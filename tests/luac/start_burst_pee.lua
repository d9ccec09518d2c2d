-- An engine that start_burst.lua starts: once active it tells start_burst.
function message_handler(n, name)
  if n == 4099 then shell.postmessage("start_burst", 5, name) end
end
