-- The engine whose log is kept: opened with the keep flag, one line, then the engine ends.
function message_handler(msg)
  if msg == 4099 then
    logger.open("peer.log", 0, 0, 0, false, 0, true)
    logger.info("peer line")
    shell.exit()
  end
end
