// client_svc_fixture: the real brask_testsvc processes that the client's tests share, started
// once per test run (a CTest fixture) and stopped at its end.
//   client_svc_fixture start <dir> <count> <brask_testsvc>
//       starts <count> echo services, one after the other (they share the status file), each in
//       <dir>/<i> on a free loopback port in a session of its own, so that they outlive this
//       program; writes their addresses to <dir>/addrs and their process ids to <dir>/pids, one
//       a line. Fails (status 1) when one does not serve within 30 s.
//   client_svc_fixture start-vcpu <dir> <brask_testsvc> <score>...
//       the same with one service per score that reports its spare virtual CPU ("vcpu = 1"),
//       its "brask.toml" giving this host's processor model that score; each runs in its own
//       directory, the addresses in the order of the scores.
//   client_svc_fixture stop <dir>
//       SIGTERM to each, SIGKILL to what still runs after 5 s.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "brask/server/vcpu/hardware.h"
#include "test/support/testsvc_args.h"

extern char** environ;

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

// The serving address from the start-up lines, or "".
std::string Serving(const std::string& err) {
  if (err.find("blocking for grpcserver.Serve") == std::string::npos) return "";
  std::size_t at = err.find("host2ip->ip:");
  if (at == std::string::npos) return "";
  at += 12;
  std::size_t comma = err.find(",port:", at);
  std::size_t end = err.find('\n', comma);
  if (comma == std::string::npos || end == std::string::npos) return "";
  return err.substr(at, comma - at) + ":" + err.substr(comma + 6, end - comma - 6);
}

// scores empty: `count` plain services; else one service reporting its virtual CPU per score.
int Start(const std::string& dir, int count, const std::string& bin,
          const std::vector<std::string>& scores = {}) {
  std::string model;
  if (!scores.empty()) {
    brask::server::HardWareCollector hw;
    auto models =
        hw.Init().ok()
            ? hw.GetModel()
            : base::Result<std::vector<std::string>>(base::Status("no processor information"));
    if (!models.ok() || models->empty()) {
      std::fprintf(stderr, "can't read this host's processor model\n");
      return 1;
    }
    model = models->front();
    count = static_cast<int>(scores.size());
  }
  std::filesystem::create_directories(dir);
  std::ofstream addrs(dir + "/addrs"), pids(dir + "/pids");
  for (int i = 0; i < count; ++i) {
    const std::string d = dir + "/" + std::to_string(i);
    std::filesystem::create_directories(d);
    std::ofstream(d + "/svc.toml")
        << "[log]\nlevel = \"warn\"\nfile = \"" << d << "/svc.log\"\n[svc]\nhost = \"127.0.0.1\"\n"
        << (scores.empty() ? "" : "vcpu = 1\nvcpu-i = 100\n")
        << "[trace]\nable = 0\n[mulvo]\nable = 0\n";
    if (!scores.empty())
      std::ofstream(d + "/brask.toml") << "[cpu]\n\"" << model << "\" = " << scores[i] << "\n";
    std::vector<std::string> args = test::TestsvcArgs(bin, "0", d + "/svc.toml", "http://x");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, d.c_str());  // "brask.toml" is read from there
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (d + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, (d + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, bin.c_str(), &fa, &at, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (rc != 0) {
      std::fprintf(stderr, "can't start %s\n", bin.c_str());
      return 1;
    }
    pids << pid << "\n";
    pids.flush();
    std::string addr;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((addr = Serving(Read(d + "/err.txt"))).empty()) {
      if (std::chrono::steady_clock::now() > end || !Alive(pid)) {
        std::fprintf(stderr, "service %d does not serve:\n%s\n", i, Read(d + "/err.txt").c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    addrs << addr << "\n";
    std::printf("%s\n", addr.c_str());
  }
  return 0;
}

int Stop(const std::string& dir) {
  std::vector<pid_t> pids;
  std::ifstream in(dir + "/pids");
  for (long p; in >> p;) pids.push_back(static_cast<pid_t>(p));
  for (pid_t p : pids) kill(p, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (pid_t p : pids) {
    while (Alive(p) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (Alive(p)) kill(p, SIGKILL);
  }
  std::remove((dir + "/pids").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "start")
    return Start(argv[2], std::atoi(argv[3]), argv[4]);
  if (argc >= 5 && std::string(argv[1]) == "start-vcpu")
    return Start(argv[2], 0, argv[3], std::vector<std::string>(argv + 4, argv + argc));
  if (argc == 3 && std::string(argv[1]) == "stop") return Stop(argv[2]);
  std::fprintf(stderr,
               "usage: client_svc_fixture start <dir> <count> <brask_testsvc> | start-vcpu <dir> "
               "<brask_testsvc> <score>... | stop <dir>\n");
  return 2;
}
