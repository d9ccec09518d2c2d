-- stop_loop_test's second peer: tells it that its main chunk runs, which then never ends (the
-- engine stays loading).
shell.postmessage("stop_loop_test", 2)
while true do end
