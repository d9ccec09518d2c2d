#pragma once
// What the launchers of the test run's shared servers (pelkin_zk_test_server,
// strovik_redis_test_server) have in common: a free loopback port, a server started in a
// session of its own with its output in a log file, and its stop by pid.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace test::launcher {

// A loopback port that was free a moment ago (another process may take it before the server
// binds it: the launchers try again when their server ends at once).
int FreePort();

// Starts args (args[0] looked up on PATH unless it holds a slash) with standard input from
// /dev/null, standard output and error into log and no other descriptor of the caller's, in a
// session of its own so that it outlives the fixture step that started it. -1 when it cannot be
// started.
pid_t SpawnServer(std::vector<std::string> args, const std::filesystem::path& log);

// Running and not a zombie (without an init that reaps, a stopped server may stay one).
bool Alive(pid_t pid);

// SIGTERM, then up to grace for the end, then SIGKILL. Nothing for pid <= 0.
void StopServer(pid_t pid, std::chrono::milliseconds grace);

// The launchers' start steps begin with this: the servers named in the pid file `pids` (one or
// more pids) that an earlier start left are stopped. `ctest --repeat` runs a fixture's start
// step once per repetition before its one stop, which would otherwise leave servers behind. Only
// a process whose command line holds `mark` is stopped (a pid of a file left by an aborted run
// may have been given to another process since).
void StopLeftServers(const std::filesystem::path& pids, const std::string& mark,
                     std::chrono::milliseconds grace);

}  // namespace test::launcher
