// Test fixture: starts and stops two Redis servers for a test run, both on free loopback ports
// and without persistence: one open, one that requires a password.
//   redis_test_server start <dir> <password>   writes <dir>/port, <dir>/auth_port, <dir>/pids
//   redis_test_server stop <dir>               stops both servers by their pids, removes <dir>
#include <hiredis/hiredis.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "test/support/launcher.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
  test::launcher::StopLeftServers(dir / "pids", "redis-server", 2s);
  fs::remove_all(dir);
  fs::create_directories(dir);
  const int port = test::launcher::FreePort();
  int auth_port = test::launcher::FreePort();
  while (auth_port == port) auth_port = test::launcher::FreePort();
  auto args = [&](int p) {
    return std::vector<std::string>{
        "redis-server", "--bind", "127.0.0.1", "--port",    std::to_string(p), "--save", "",
        "--appendonly", "no",     "--dir",     dir.string()};
  };
  auto auth_args = args(auth_port);
  auth_args.insert(auth_args.end(), {"--requirepass", password});
  const pid_t a = test::launcher::SpawnServer(args(port), dir / "redis.log");
  const pid_t b = test::launcher::SpawnServer(auth_args, dir / "redis_auth.log");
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

int Stop(const fs::path& dir) {
  test::launcher::StopLeftServers(dir / "pids", "redis-server", 2s);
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
