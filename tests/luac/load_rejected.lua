-- A script the interpreter rejects: luac_run must fail at once with the load's code.
this is not a chunk (
