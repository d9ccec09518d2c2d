#pragma once
// A child process for tests and benchmarks: spawned with its arguments, environment, working
// directory and output files; waited for with a time limit; killed (SIGKILL) and reaped by the
// destructor if it still runs. Spawned with posix_spawn, so it is safe in a process that already
// runs gRPC threads.
//
// One object per process, used from one task.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace test {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program's path
    // "NAME=value" entries: the inherited environment without those names, then these.
    std::vector<std::string> env;
    std::string cwd;          // "": the test's own working directory
    std::string stdout_path;  // "": inherited; else the file, created or truncated
    std::string stderr_path;  // "": inherited; else the file, created or truncated
    bool stdin_pipe = false;  // the child reads a pipe whose write end is stdin_fd()
  };

  explicit ChildProcess(const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Non-blocking: true once the process has ended (or never started).
  bool Ended();
  // Waits for the end; the exit status, or -1 on a time-out, a signal or no process.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // SIGTERM, up to `grace` for the end, then Kill().
  void Stop(std::chrono::milliseconds grace);
  // SIGKILL and reap, if it still runs.
  void Kill();
  // The write end of the child's standard input (stdin_pipe), -1 otherwise or once closed.
  int stdin_fd() const { return stdin_; }
  void CloseStdin();

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
  int stdin_ = -1;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

}  // namespace test
