-- A script whose main chunk raises: luac_run must fail at once with the load's code.
error("the main chunk fails")
