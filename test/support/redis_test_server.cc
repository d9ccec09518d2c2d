// Test fixture: starts and stops two Redis servers for a test run, both on free loopback ports
// and without persistence: one open, one that requires a password.
//   redis_test_server start <dir> <password>   writes <dir>/port, <dir>/auth_port, <dir>/pids
//   redis_test_server stop <dir>               stops both servers by their pids, removes <dir>
#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

pid_t Spawn(std::vector<std::string> args, const fs::path& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);  // outlives this step, not its session
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// True once the server answers a command (an authentication error is an answer too).
bool Answers(int port) {
  const timeval tv{1, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port, tv);
  bool ok = false;
  if (c && !c->err) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
    ok = r != nullptr;
    if (r) freeReplyObject(r);
  }
  if (c) redisFree(c);
  return ok;
}

int Start(const fs::path& dir, const std::string& password) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const int port = FreePort();
  int auth_port = FreePort();
  while (auth_port == port) auth_port = FreePort();
  auto args = [&](int p) {
    return std::vector<std::string>{
        "redis-server", "--bind", "127.0.0.1", "--port",    std::to_string(p), "--save", "",
        "--appendonly", "no",     "--dir",     dir.string()};
  };
  auto auth_args = args(auth_port);
  auth_args.insert(auth_args.end(), {"--requirepass", password});
  const pid_t a = Spawn(args(port), dir / "redis.log");
  const pid_t b = Spawn(auth_args, dir / "redis_auth.log");
  std::ofstream(dir / "pids") << a << " " << b << "\n";
  if (a < 0 || b < 0) {
    std::cerr << "cannot start redis-server\n";
    return 1;
  }
  for (int i = 0; i < 200; ++i) {
    if (Answers(port) && Answers(auth_port)) {
      std::ofstream(dir / "port") << port << "\n";
      std::ofstream(dir / "auth_port") << auth_port << "\n";
      std::cout << "redis on 127.0.0.1:" << port << " and 127.0.0.1:" << auth_port << "\n";
      return 0;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::cerr << "redis-server did not answer\n";
  return 1;
}

// Running and not a zombie (without an init that reaps, a stopped server may stay one).
bool Alive(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, name, state;
  stat >> pid_text >> name >> state;
  return state != "Z";
}

int Stop(const fs::path& dir) {
  std::ifstream in(dir / "pids");
  pid_t pid;
  while (in >> pid) {
    if (pid <= 0) continue;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);  // not our child when started by the start step: returns at once
    for (int i = 0; i < 100 && Alive(pid); ++i) std::this_thread::sleep_for(20ms);
  }
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 2 ? argv[1] : "";
  if (cmd == "start" && argc == 4) return Start(argv[2], argv[3]);
  if (cmd == "stop") return Stop(argv[2]);
  std::cerr << "usage: redis_test_server start <dir> <password> | stop <dir>\n";
  return 2;
}
