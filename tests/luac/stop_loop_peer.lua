-- stop_loop_test's peer: tells it that it is loaded; its handler of the thread's exit (4101)
-- never ends.
function message_handler(n)
  if n == 4101 then
    while true do end
  end
end
shell.postmessage("stop_loop_test", 1)
