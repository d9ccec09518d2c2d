#pragma once
// A vemor process for end-to-end tests: writes the configuration into a fresh directory, starts
// the built program there with standard output and error in files, waits for it to serve and
// speaks gRPC to it. The destructor kills a process still running.
//
// One object per test, used from the test's task. Waits poll the output files (bounded).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "brask/utils/rpc.h"

extern char** environ;

namespace vemor::e2e {

using namespace std::chrono_literals;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The bundled configuration's shape, with a free port and the log in the run directory.
inline std::string TestConfig(int max = 2, const std::string& extra = "") {
  return "[log]\nlevel = \"info\"\nfile = \"vemor.log\"\nasync = 0\n"
         "[aiservice]\nhost = \"127.0.0.1\"\nport = 0\n"
         "[fc]\nable = 1\nrouter = \"sessionManager\"\nmax = " + std::to_string(max) +
         "\nttl = 15000\n"
         "[trace]\nable = 0\n[mulvo]\nable = 0\n"
         "[vemor]\ncatchOn = false\nwrapperTrace = false\n"
         "[auth]\nsprellCtrl = false\nmeterCtrl = false\n"
         "[resource]\nable = false\n" + extra;
}

class VemorProcess {
 public:
  // args: the command line after the program name; "CFG" stands for the written configuration.
  // lib_dir: where libwrapper.so is found (LD_LIBRARY_PATH, followed by the codec plug-ins'
  // directory).
  VemorProcess(const std::string& config, std::vector<std::string> args,
               const std::string& lib_dir = VEMOR_WRAPPER_DIR,
               std::vector<std::string> env = {}) {
    char tmpl[] = "/tmp/vemor_e2e_XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/vemor.toml") << config;
    std::vector<std::string> argv_s = {VEMOR_BIN};
    for (auto& a : args) argv_s.push_back(a == "CFG" ? dir_ + "/vemor.toml" : a);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("LD_LIBRARY_PATH=", 0) != 0) env_s.emplace_back(*e);
    }
    // The dispatcher opens the codec plug-ins by name from this path, as in production.
    env_s.push_back("LD_LIBRARY_PATH=" + lib_dir + ":" VEMOR_CODEC_DIR);
    for (auto& e : env) env_s.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The program runs in its own directory (logs, header-pass file).
    std::string cwd = dir_;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
  }
  ~VemorProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  VemorProcess(const VemorProcess&) = delete;
  VemorProcess& operator=(const VemorProcess&) = delete;

  std::string out() const { return ReadFile(dir_ + "/out.txt"); }
  std::string err() const { return ReadFile(dir_ + "/err.txt"); }
  std::string log() const { return ReadFile(dir_ + "/vemor.log"); }
  const std::string& dir() const { return dir_; }
  void Signal(int sig) const { kill(pid_, sig); }

  // Exit status, or -1 on a time-out or a signal.
  int Wait(std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!exited_ && std::chrono::steady_clock::now() < end) {
      if (Reap()) break;
      std::this_thread::sleep_for(5ms);
    }
    if (!exited_) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  // Waits until standard error says the server serves, and takes the address from it.
  bool WaitServing(std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::string e = err();
      if (e.find("blocking for grpcserver.Serve") != std::string::npos) {
        std::size_t at = e.find("host2ip->ip:");
        if (at == std::string::npos) return false;
        at += 12;
        std::size_t comma = e.find(",port:", at);
        std::size_t nl = e.find('\n', comma);
        if (comma == std::string::npos || nl == std::string::npos) return false;
        addr_ = e.substr(at, comma - at) + ":" + e.substr(comma + 6, nl - comma - 6);
        channel_ = grpc::CreateChannel(addr_, grpc::InsecureChannelCredentials());
        stub_ = brask::utils::NewBraskCallClient(channel_);
        return true;
      }
      if (Reap()) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Waits until standard output holds `what`.
  bool WaitOut(const std::string& what, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (out().find(what) != std::string::npos) return true;
      if (exited_ || Reap()) return out().find(what) != std::string::npos;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  const std::string& addr() const { return addr_; }

  grpc::Status Call(const brask::utils::ReqData& req, brask::utils::ResData* res,
                    std::chrono::milliseconds deadline = 20s) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    res->Reset();
    return stub_->Call(&ctx, req, res);
  }

 private:
  bool Reap() {
    if (exited_) return true;
    if (pid_ <= 0) return exited_ = true;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }

  std::string dir_, addr_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<brask::utils::BraskCallClient> stub_;
};

// The usual command line of a native start.
inline std::vector<std::string> StartArgs() {
  return {"-m", "0", "-c", "CFG", "-p", "demo", "-g", "demo", "-s", "aiservice", "-u", "http://127.0.0.1:1"};
}

}  // namespace vemor::e2e
