// tarvel_outage_probe: the configuration-centre SDK and librulk.so through real ZooKeeper
// outages, with figures. It runs its own standalone ZooKeeper (java, a port and data of its
// own, stopped with SIGKILL and started again on the same port and data) and the centre's HTTP
// stand-in, in a scratch directory.
//   tarvel_outage_probe start SECONDS   ZooKeeper down from before TarvelInit until SECONDS
//                                       after it; a node added once it serves.
//   tarvel_outage_probe lost SECONDS    a handle with its session; ZooKeeper killed for
//                                       SECONDS (past the 5 s session time-out), then back;
//                                       a node added once it serves.
//   tarvel_outage_probe cache           librulk.so follows three gateway list changes while
//                                       every write fails (RLIMIT_FSIZE 0), then starts with
//                                       the centre unreachable, writes still failing.
//   tarvel_outage_probe retry           the same three changes with every write failing, then
//                                       the limit lifted: how long until service.conf names
//                                       the current list, and a start with the centre
//                                       unreachable from it.
// start and lost print when ZooKeeper served again, when the SDK delivered the node (ms after
// serving, ms after the node was made) and the SDK log lines and bytes written from the outage's
// start to the delivery. Exit status 0 when the figure was taken, 1 otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rulk/src/rulk.h"
#include "tarvel/tarvel.h"
#include "test/support/launcher.h"
#include "test/support/temp_dir.h"
#include "tests/peers/companion/companion_server.h"
#include "tests/peers/hbase_gateway/hbase_gateway.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long Ms(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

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

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One standalone ZooKeeper on a fixed port with its data kept across restarts.
class Zk {
 public:
  explicit Zk(const fs::path& dir) : dir_(dir), port_(test::launcher::FreePort()) {
    fs::create_directories(dir_ / "data");
    std::ofstream(dir_ / "zoo.cfg")
        << "tickTime=2000\ndataDir=" << (dir_ / "data").string() << "\nclientPort=" << port_
        << "\nclientPortAddress=127.0.0.1\nadmin.enableServer=false\n"
        << "maxClientCnxns=0\n4lw.commands.whitelist=ruok\n";
  }
  ~Zk() { Kill(); }
  std::string hosts() const { return "127.0.0.1:" + std::to_string(port_); }
  void Start() {
    const std::string cp = Sh("dpkg -L libzookeeper-java | grep '/zookeeper.jar$'") + ":" +
                           Sh("dpkg -L libslf4j-java | grep '/slf4j-simple.jar$'");
    pid_ = test::launcher::SpawnServer(
        {Sh("command -v java"), "-Xmx256m", "-cp", cp,
         "org.apache.zookeeper.server.ZooKeeperServerMain", (dir_ / "zoo.cfg").string()},
        dir_ / "server.log");
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits until a session of its own works; the moment it did, or none.
  bool WaitServing(Clock::time_point* at) {
    const auto end = Clock::now() + 120s;
    while (Clock::now() < end) {
      if (Admin a(hosts(), 2s); a.up()) {
        *at = Clock::now();
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // A session for the centre's side of the tree.
  class Admin {
   public:
    Admin(const std::string& hosts, std::chrono::milliseconds wait) {
      static FILE* quiet = std::fopen("/dev/null", "w");
      zoo_set_log_stream(quiet);
      zh_ = zookeeper_init(hosts.c_str(), &Watch, 10000, nullptr, this, 0);
      if (zh_ == nullptr) return;
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, wait, [&] { return up_; });
    }
    ~Admin() {
      if (zh_ != nullptr) zookeeper_close(zh_);
    }
    bool up() {
      std::lock_guard lk(mu_);
      return up_;
    }
    int Put(const std::string& path) {
      for (std::size_t at = path.find('/', 1); at != std::string::npos;
           at = path.find('/', at + 1)) {
        zoo_create(zh_, path.substr(0, at).c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr,
                   0);
      }
      const int rc = zoo_create(zh_, path.c_str(), "", 0, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
      return rc == ZNODEEXISTS ? ZOK : rc;
    }
    int Remove(const std::string& path) { return zoo_delete(zh_, path.c_str(), -1); }

   private:
    static void Watch(zhandle_t*, int type, int state, const char*, void* ctx) {
      auto* self = static_cast<Admin*>(ctx);
      if (type != ZOO_SESSION_EVENT || state != ZOO_CONNECTED_STATE) return;
      std::lock_guard lk(self->mu_);
      self->up_ = true;
      self->cv_.notify_all();
    }
    zhandle_t* zh_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    bool up_ = false;
  };

 private:
  fs::path dir_;
  int port_;
  pid_t pid_ = -1;
};

// A registration child as gateways make them: address and 10 digits.
std::string Child(const std::string& address, int n) {
  char seq[16];
  std::snprintf(seq, sizeof seq, "%010d", n);
  return address + seq;
}

std::string PathAnswer(const std::string& path) {
  return R"({"ret":0,"pathArray":[{"path":")" + path + R"(","needWatch":1}]})";
}

// The node lists the SDK delivered, with their times.
struct Deliveries {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Clock::time_point, std::vector<std::string>>> lists;
  bool WaitFor(const std::string& node, std::chrono::seconds limit, Clock::time_point* at) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] {
      for (const auto& [t, l] : lists) {
        for (const auto& n : l) {
          if (n == node) {
            *at = t;
            return true;
          }
        }
      }
      return false;
    });
  }
};
Deliveries g_deliveries;

int OnNodes(const std::string&, const std::string&, const std::vector<std::string>& nodes, void*) {
  std::lock_guard lk(g_deliveries.mu);
  g_deliveries.lists.emplace_back(Clock::now(), nodes);
  g_deliveries.cv.notify_all();
  return 0;
}

struct LogMark {
  std::size_t bytes = 0, lines = 0;
};
LogMark MarkLog() {
  const std::string text = ReadFile("log/libTarvel.log");
  LogMark m;
  m.bytes = text.size();
  for (const char c : text) m.lines += c == '\n';
  return m;
}

int Outage(bool lost, int seconds) {
  Zk zk(fs::current_path() / "zk");
  const std::string svc_path = "/probe/svc";
  peers::companion::CompanionServer companion;
  companion.AddPath("/tarvel/v1/path/get.do");
  companion.AddPath("/tarvel/v1/update/feedback.do");
  companion.SetBodyAnswer("/tarvel/v1/path/get.do", R"("srv":"svc")",
                          {200, PathAnswer(svc_path), {}});
  if (!companion.Start()) return 1;
  const std::string http = "127.0.0.1:" + std::to_string(companion.port());
  std::ofstream("tarvel.cfg") << "zk_timeout=5000\n";
  Clock::time_point serving;
  if (lost) {
    zk.Start();
    if (!zk.WaitServing(&serving)) return 1;
    Zk::Admin(zk.hosts(), 10s).Put(svc_path + "/" + Child("127.0.0.1:1", 1));
  }
  const auto begin = Clock::now();
  if (const int rc = TarvelInit(zk.hosts(), http, "tarvel.cfg"); rc != 0) {
    std::printf("TarvelInit %d\n", rc);
    return 1;
  }
  LogMark mark = MarkLog();  // the start's own lines before it
  TarvelHandle h = TarvelAlloc("svc", "127.0.0.1:9999", "t");
  TarvelNodesHandler(h, &OnNodes, nullptr);
  std::vector<std::string> nodes;
  const int first = TarvelGetSrvNodes(h, "svc", "t", nodes);
  std::printf("first node list: %d (%zu nodes) after %ld ms\n", first, nodes.size(),
              Ms(Clock::now() - begin));
  auto down = begin;  // start: down from before TarvelInit
  if (lost) {
    mark = MarkLog();
    zk.Kill();
    down = Clock::now();
    std::printf("ZooKeeper killed\n");
  }
  std::this_thread::sleep_until(down + std::chrono::seconds(seconds));
  zk.Start();
  if (!zk.WaitServing(&serving)) return 1;
  std::printf("ZooKeeper serving again %ld ms after the outage began\n", Ms(serving - down));
  const std::string node = "127.0.0.1:2";
  Zk::Admin admin(zk.hosts(), 10s);
  admin.Put(svc_path + "/" + Child(node, 2));
  const auto made = Clock::now();
  Clock::time_point delivered;
  const bool ok = g_deliveries.WaitFor(node, 120s, &delivered);
  const LogMark end = MarkLog();
  if (ok) {
    std::printf("%s %d s: node delivered %ld ms after ZooKeeper served, %ld ms after it was made\n",
                lost ? "lost session," : "start during an outage,", seconds,
                Ms(delivered - serving), Ms(delivered - made));
  } else {
    std::printf("%s %d s: the node never came within 120 s\n",
                lost ? "lost session," : "start during an outage,", seconds);
  }
  std::printf("SDK log from the outage's start to the delivery: %zu lines, %zu bytes\n",
              end.lines - mark.lines, end.bytes - mark.bytes);
  const std::string text = ReadFile("log/libTarvel.log");
  if (text.size() >= end.bytes) {
    std::istringstream lines(text.substr(mark.bytes, end.bytes - mark.bytes));
    for (std::string line; std::getline(lines, line);) std::printf("  | %s\n", line.c_str());
  }
  TarveldeAlloc(h);
  TarvelFini();
  return ok ? 0 : 1;
}

// librulk.so through three list changes with every write failing, then a start from the cache
// (retry: the writes work again before it).
int Cache(bool retry) {
  Zk zk(fs::current_path() / "zk");
  zk.Start();
  Clock::time_point serving;
  if (!zk.WaitServing(&serving)) return 1;
  const std::string gw_path = "/probe/gw";
  peers::companion::CompanionServer companion;
  companion.AddPath("/tarvel/v1/path/get.do");
  companion.AddPath("/tarvel/v1/update/feedback.do");
  companion.SetBodyAnswer("/tarvel/v1/path/get.do", R"("srv":"hbase")",
                          {200, PathAnswer(gw_path), {}});
  if (!companion.Start()) return 1;
  const std::string http = "127.0.0.1:" + std::to_string(companion.port());
  peers::HbaseGateway gw[4];
  for (auto& g : gw) g.SetCell("tbl", "r", "fam:qual", "v", 1);
  Zk::Admin admin(zk.hosts(), 10s);
  admin.Put(gw_path + "/" + Child(gw[0].address(), 0));
  std::ofstream("tarvel.cfg") << "zk_timeout=5000\n";
  std::ofstream("rulk.cfg") << "[rulk]\nservice_name = hbase\nservice_tag = t\nservice_http = "
                            << http << "\nservice_host = " << zk.hosts()
                            << "\nasync_workers = 2\nendpoint_sleep_interval = 100\n";
  if (const int rc = rulk_initialize("rulk.cfg"); rc != 0) {
    std::printf("rulk_initialize %d\n", rc);
    return 1;
  }
  const HbaseKeys k{"tbl", "r", "fam", "qual"};
  auto reaches = [&](peers::HbaseGateway& g) {
    const auto end = Clock::now() + 30s;
    while (Clock::now() < end) {
      const std::size_t before = g.calls().size();
      void* buf = nullptr;
      int len = 0;
      rulk_get(&k, &buf, &len, nullptr);
      rulk_get_free_buffer(&buf);
      if (g.calls().size() > before) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  if (!reaches(gw[0])) return 1;
  const std::string good = ReadFile("service.conf");
  std::printf("service.conf after the start: %zu bytes\n", good.size());
  // The second start's configuration: the centre unreachable. Written now, as no write works
  // until that start has replaced the first one's router.
  std::ofstream("rulk_cache.cfg") << "[rulk]\nservice_name = hbase\nservice_tag = t\n"
                                     "service_http = 127.0.0.1:1\nservice_host = 127.0.0.1:1\n"
                                     "async_workers = 2\n";
  // Every write fails from now on (the library's log lines too).
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit lim{};
  ::getrlimit(RLIMIT_FSIZE, &lim);
  const rlimit none{0, lim.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &none);
  int followed = 0;
  for (int i = 1; i <= 3; ++i) {
    admin.Put(gw_path + "/" + Child(gw[i].address(), i));
    admin.Remove(gw_path + "/" + Child(gw[i - 1].address(), i - 1));
    followed += reaches(gw[i]) ? 1 : 0;
  }
  if (retry) {
    ::setrlimit(RLIMIT_FSIZE, &lim);
    const auto lifted = Clock::now();
    const std::string want = "t=" + gw[3].address();
    bool named = false;
    while (!named && Clock::now() - lifted < 30s) {
      std::this_thread::sleep_for(50ms);
      named = ReadFile("service.conf").find(want) != std::string::npos;
    }
    std::printf("writes failing through 3 list changes, then the limit lifted: service.conf %s\n",
                named ? ("names the current list " +
                         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            Clock::now() - lifted)
                                            .count()) +
                         " ms later")
                            .c_str()
                      : "does not name the current list 30 s later");
    rulk_uninitialize();
    zk.Kill();
    companion.Stop();
    const int rc = rulk_initialize("rulk_cache.cfg");
    const bool served = rc == 0 && reaches(gw[3]);
    std::printf("start with the centre unreachable: rulk_initialize %d, %s\n", rc,
                served ? "reads reach the current gateway" : "no read reaches the current gateway");
    rulk_uninitialize();
    return named && served && followed == 3 ? 0 : 1;
  }
  rulk_uninitialize();
  // The centre unreachable: the same working directory, no ZooKeeper, no HTTP service. The
  // first start's router stays subscribed after rulk_uninitialize and saves the list of a
  // change still on its way (the last removal's), so writes keep failing until the second start
  // has released it; a save let through earlier rightly replaces the file with that list.
  zk.Kill();
  companion.Stop();
  const int rc = rulk_initialize("rulk_cache.cfg");
  const std::string after = ReadFile("service.conf");
  ::setrlimit(RLIMIT_FSIZE, &lim);
  std::printf("with RLIMIT_FSIZE 0: %d of 3 list changes followed; service.conf %zu bytes, %s\n",
              followed, after.size(),
              after == good ? "byte for byte the last good file" : "CHANGED");
  const bool served = rc == 0 && reaches(gw[0]);
  std::printf("start with the centre unreachable: rulk_initialize %d, %s\n", rc,
              served ? "reads reach the cached gateway" : "no read reaches the cached gateway");
  rulk_uninitialize();
  return after == good && served && followed == 3 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 0;
  if (!((mode == "start" || mode == "lost") && seconds > 0) && mode != "cache" && mode != "retry") {
    std::fprintf(stderr, "usage: tarvel_outage_probe start|lost SECONDS | cache | retry\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::test::TempDir dir("tarvel_outage_probe");
  if (dir.path().empty() || ::chdir(dir.path().c_str()) != 0) return 1;
  if (mode == "cache" || mode == "retry") return Cache(mode == "retry");
  return Outage(mode == "lost", seconds);
}
