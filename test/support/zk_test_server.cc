// Test fixture: starts and stops one standalone ZooKeeper server for a test run.
//   zk_test_server start <dir>   scratch dataDir, free loopback port; waits for ruok -> imok and a
//                                working session; writes <dir>/port and <dir>/pid
//   zk_test_server stop <dir>    stops the server by its pid and removes <dir>
//   zk_test_server kill <dir>    SIGKILLs the server (a crash), keeping <dir>
//   zk_test_server resume <dir>  starts the killed server again: the same port and data
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "test/support/launcher.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Sh(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string FourLetters(int port, const char* word) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // Bounded: whatever listens on the port may accept and never answer.
  timeval tv{2, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      write(s, word, strlen(word)) == static_cast<ssize_t>(strlen(word))) {
    char buf[64];
    ssize_t n;
    while ((n = read(s, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  close(s);
  return out;
}

bool SessionWorks(int port) {
  static FILE* quiet = fopen("/dev/null", "w");  // refused connections while it starts
  zoo_set_log_stream(quiet);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  zhandle_t* zh = zookeeper_init(host.c_str(), nullptr, 4000, nullptr, nullptr, 0);
  if (!zh) return false;
  bool ok = false;
  for (int i = 0; i < 200 && !ok; ++i) {
    struct Stat st;
    ok = zoo_state(zh) == ZOO_CONNECTED_STATE && zoo_exists(zh, "/", 0, &st) == ZOK;
    if (!ok) std::this_thread::sleep_for(50ms);
  }
  zookeeper_close(zh);
  return ok;
}

// Set while a server is being started, for the watchdog below.
volatile sig_atomic_t g_child = 0;
char g_log_path[4096];

// Last resort when a probe blocks: stop the child, show its log, fail the fixture before the test
// runner's own timeout hides why.
void Watchdog(int) {
  if (g_child > 0) kill(static_cast<pid_t>(g_child), SIGKILL);
  const char msg[] = "ZooKeeper did not come up in time; its log:\n";
  (void)!write(2, msg, sizeof msg - 1);
  int fd = open(g_log_path, O_RDONLY);
  if (fd >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) (void)!write(2, buf, static_cast<size_t>(n));
    close(fd);
  }
  _exit(1);
}

// One try on one free port: 0 when the server serves, 1 when it ended (a port taken in between
// is the usual cause, worth another try), 2 when it did not come up in time.
int TryStart(const fs::path& dir, pid_t* out_pid, int* out_port, int fixed_port = 0) {
  const int port = fixed_port > 0 ? fixed_port : test::launcher::FreePort();
  if (fixed_port == 0) {
    std::ofstream cfg(dir / "zoo.cfg");
    cfg << "tickTime=2000\ndataDir=" << (dir / "data").string() << "\nclientPort=" << port
        << "\nclientPortAddress=127.0.0.1\nadmin.enableServer=false\nmaxClientCnxns=0\n"
        << "4lw.commands.whitelist=ruok,srvr,stat,mntr\n";
  }
  const std::string cp = Sh("dpkg -L libzookeeper-java | grep '/zookeeper.jar$'") + ":" +
                         Sh("dpkg -L libslf4j-java | grep '/slf4j-simple.jar$'");
  const std::string java = Sh("command -v java");
  const std::string cfg = (dir / "zoo.cfg").string();
  const std::string log = (dir / "server.log").string();
  std::snprintf(g_log_path, sizeof g_log_path, "%s", log.c_str());
  const pid_t pid = test::launcher::SpawnServer(
      {java, "-Xmx256m", "-cp", cp, "org.apache.zookeeper.server.ZooKeeperServerMain", cfg}, log);
  if (pid < 0) {
    std::cerr << "cannot start java\n";
    return 2;
  }
  g_child = pid;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    int wstatus;
    if (waitpid(pid, &wstatus, WNOHANG) == pid) {  // the server ended
      g_child = 0;
      std::ifstream in(log);
      std::cerr << "ZooKeeper on port " << port << " ended:\n" << in.rdbuf();
      return 1;
    }
    if (FourLetters(port, "ruok") == "imok" && SessionWorks(port)) {
      *out_pid = pid;
      *out_port = port;
      return 0;
    }
    std::this_thread::sleep_for(100ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  g_child = 0;
  std::ifstream in(log);
  std::cerr << "ZooKeeper did not start on port " << port << ":\n" << in.rdbuf();
  return 2;
}

int Start(const fs::path& dir) {
  test::launcher::StopLeftServers(dir / "pid", (dir / "zoo.cfg").string(), 10s);
  signal(SIGALRM, Watchdog);
  alarm(200);
  pid_t pid = 0;
  int port = 0;
  int rc = 1;
  for (int attempt = 0; attempt < 3 && rc != 0; ++attempt) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir / "data");
    rc = TryStart(dir, &pid, &port);
  }
  alarm(0);
  if (rc != 0) return 1;
  std::ofstream(dir / "port") << port << "\n";
  std::ofstream(dir / "pid") << pid << "\n";
  std::cout << "ZooKeeper on 127.0.0.1:" << port << " pid " << pid << "\n";
  return 0;
}

int Kill(const fs::path& dir) {
  pid_t pid = 0;
  std::ifstream(dir / "pid") >> pid;
  if (pid <= 0) return 1;
  kill(pid, SIGKILL);
  test::launcher::StopServer(pid, 10s);  // waits until it is gone
  return 0;
}

int Resume(const fs::path& dir) {
  int port = 0;
  std::ifstream(dir / "port") >> port;
  if (port <= 0) return 1;
  signal(SIGALRM, Watchdog);
  alarm(200);
  pid_t pid = 0;
  int got = 0;
  int rc = 1;
  // The port may still be held for a moment after the kill.
  for (int attempt = 0; attempt < 20 && rc != 0; ++attempt) {
    rc = TryStart(dir, &pid, &got, port);
    if (rc != 0) std::this_thread::sleep_for(250ms);
  }
  alarm(0);
  if (rc != 0) return 1;
  std::ofstream(dir / "pid") << pid << "\n";
  std::cout << "ZooKeeper again on 127.0.0.1:" << port << " pid " << pid << "\n";
  return 0;
}

int Stop(const fs::path& dir) {
  pid_t pid = 0;
  std::ifstream(dir / "pid") >> pid;
  test::launcher::StopServer(pid, 10s);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zk_test_server start|stop|kill|resume <dir>\n";
    return 2;
  }
  const std::string cmd = argv[1];
  if (cmd == "start") return Start(argv[2]);
  if (cmd == "stop") return Stop(argv[2]);
  if (cmd == "kill") return Kill(argv[2]);
  if (cmd == "resume") return Resume(argv[2]);
  std::cerr << "unknown command " << cmd << "\n";
  return 2;
}
