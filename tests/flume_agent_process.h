#pragma once
// The stand-in Flume agent as a process for end-to-end tests: its standard output (port, then
// one JSON line per event) goes to a file that the test reads.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/eventually.h"
#include "tests/vemor_process.h"
#include "test/support/temp_dir.h"

namespace vemor::e2e {

// The stand-in agent as a process: its standard output (port, then one line per event) goes to a
// file that the test reads.
class AgentProcess {
 public:
  // args: the program's options (--script, --default).
  explicit AgentProcess(std::vector<std::string> args = {}) {
    dir_ = tmp_.path();
    args.insert(args.begin(), FLUME_AGENT_BIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/out.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~AgentProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::stringstream in(ReadFile(dir_ + "/out.txt"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The port from the first line; "" when it did not come.
  std::string WaitPort() const {
    std::string out;
    if (!base::Eventually([&] {
          out = ReadFile(dir_ + "/out.txt");
          return out.find('\n') != std::string::npos;
        }))
      return "";
    return out.substr(0, out.find('\n'));
  }
  bool WaitEvents(std::size_t n) const {
    return base::Eventually([&] { return Lines().size() >= n + 1; });
  }

 private:
  const test::TempDir tmp_{"flume_agent_e2e"};
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace vemor::e2e
