/*
 * Spawns a program with redirected streams and an edited environment, then follows it by pid until
 * it is reaped. The exit status can be collected from the kernel just once, so Ended and Kill
 * store it with a flag that the other methods rely on. Stop builds on Wait, which polls Ended, and
 * falls back to Kill.
 */
#include "test/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "base/eventually.h"

extern char** environ;

namespace test {
namespace {

// The pointers lead into the strings of v, which must stay alive and unchanged while they are
// used. The closing null ends the list for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

bool Overridden(const std::string& entry, const std::vector<std::string>& env) {
  for (const auto& e : env) {
    const std::size_t eq = e.find('=');
    // Keeps the "=" in the name, so "PATH=/x" replaces "PATH=/bin" but not "PATH_EXTRA=1".
    const std::string name = e.substr(0, eq == std::string::npos ? e.size() : eq + 1);
    if (entry.rfind(name, 0) == 0) return true;
  }
  return false;
}

}  // namespace

ChildProcess::ChildProcess(const Options& o) {
  if (o.argv.empty()) return;
  std::vector<std::string> argv_s = o.argv;
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e)
    if (!Overridden(*e, o.env)) env_s.emplace_back(*e);
  env_s.insert(env_s.end(), o.env.begin(), o.env.end());
  std::vector<char*> argv = Pointers(argv_s), envp = Pointers(env_s);

  int in[2] = {-1, -1};
  // Close-on-exec keeps the child from inheriting the write end, which would stop it from ever
  // seeing end of input. The dup2 copy on descriptor 0 stays open.
  if (o.stdin_pipe && pipe2(in, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.stdin_pipe) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  if (!o.stdout_path.empty())
    posix_spawn_file_actions_addopen(&fa, 1, o.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  if (!o.stderr_path.empty())
    posix_spawn_file_actions_addopen(&fa, 2, o.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  // File actions run in order, so relative output paths above are resolved before the directory
  // changes.
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (o.stdin_pipe) {
    close(in[0]);
    stdin_ = in[1];
  }
  if (rc != 0) {
    // After a failed spawn the pid is unspecified; -1 makes the later pid checks treat it as no
    // process.
    pid_ = -1;
    CloseStdin();
  }
}

ChildProcess::~ChildProcess() {
  CloseStdin();
  Kill();
}

void ChildProcess::Kill() {
  if (pid_ <= 0 || Ended()) return;
  kill(pid_, SIGKILL);
  // Blocks until the child is reaped, which SIGKILL cannot be caught to prevent.
  waitpid(pid_, &status_, 0);
  ended_ = true;
}

void ChildProcess::Signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

bool ChildProcess::Ended() {
  if (ended_) return true;
  if (pid_ <= 0) return ended_ = true;
  // WNOHANG returns 0 while the child runs. A match reaps it and fills status_ for Wait.
  if (waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
  return ended_;
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || !base::Eventually([&] { return Ended(); }, limit)) return -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || Ended()) return;
  kill(pid_, SIGTERM);
  // Death by signal also gives -1, but then ended_ is set and Kill returns at once.
  if (Wait(grace) == -1) Kill();
}

void ChildProcess::CloseStdin() {
  if (stdin_ >= 0) close(stdin_);
  // Makes a second call harmless: the descriptor number may already belong to another file.
  stdin_ = -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace test
