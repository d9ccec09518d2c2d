// rulk_reply_probe: librulk.so's gets against the in-process stand-in gateway, with figures.
//  (a) recv_timeout 1000 ms, one cell of 50 MB and one of 64 MiB that arrive at full speed:
//      each call's duration, its status and whether the value came whole (5 runs each);
//  (b) a get of one column answered with a row of 10^6 other columns: the status, the bytes
//      returned and how much the process's peak resident memory grew during the call.
//  With "queue": (c) 32 callers each queue an asynchronous get every 80 ms for 40 s through 8
//      workers, against a gateway that sends the first byte of each reply and then stalls
//      (recv_timeout 1000 ms): how many were queued, refused, called back, never called back,
//      and the longest time from queueing to the callback.
//  With "budget": (d) gets with a 100 ms budget against a gateway that answers after 150 ms, and
//      against the stalling one: new connections per call; gets with a 150 ms budget (connect
//      time-out 3000 ms) with a gateway whose connects hang, or one that refuses, beside a good
//      one: how the calls spread (a set-back gateway gets fewer).
// Prints one line per run. Run by hand: build/release/tests/rulk_reply_probe [queue|budget]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "rulk/src/rulk.h"
#include "test/support/peak_rss.h"
#include "test/support/temp_dir.h"
#include "tests/peers/hbase_gateway/hbase_gateway.h"

namespace {

struct Outcome {
  int status = 0;
  int len = 0;
  bool whole = false;  // the bytes returned are the expected value
  long ms = 0;
};

Outcome Get(const HbaseKeys& keys, const std::string& expected) {
  void* buf = nullptr;
  Outcome o;
  const auto start = std::chrono::steady_clock::now();
  o.status = rulk_get(&keys, &buf, &o.len, nullptr);
  o.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
             .count();
  o.whole = buf != nullptr && o.len == static_cast<int>(expected.size()) &&
            std::memcmp(buf, expected.data(), expected.size()) == 0;
  rulk_get_free_buffer(&buf);
  return o;
}

using Clock = std::chrono::steady_clock;

// (c): every queued get's time, and what its callback saw.
constexpr int kCallers = 32;
constexpr int kPerCaller = 40000 / 80;
struct Slot {
  Clock::time_point queued;
  std::atomic<long> waited_ms{-1};  // set by the callback
  std::atomic<int> status{0};
};
Slot g_slots[kCallers * kPerCaller];

int OnQueued(const HbaseKeys* k, const char*, const void*, int, int status, int) {
  const int id = std::atoi(k->row_key_ + 1);  // "q<id>"
  Slot& s = g_slots[id];
  s.status.store(status);
  s.waited_ms.store(static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s.queued).count()));
  return 0;
}

int Queue(peers::HbaseGateway& gateway) {
  gateway.SetTrickle(std::chrono::seconds(10));  // the first byte, then 10 s for the next
  gateway.SetMode(peers::HbaseGateway::Mode::kTrickle);
  std::vector<std::thread> callers;
  std::atomic<int> queued{0}, refused{0};
  std::vector<std::string> rows(kCallers * kPerCaller);
  for (int i = 0; i < kCallers * kPerCaller; ++i) rows[i] = "q" + std::to_string(i);
  const auto start = Clock::now();
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int n = 0; n < kPerCaller; ++n) {
        const int id = c * kPerCaller + n;
        std::this_thread::sleep_until(start +
                                      std::chrono::milliseconds(80 * n + c * 80 / kCallers));
        const HbaseKeys k{"tbl", rows[id].c_str(), "fam", "qual"};
        g_slots[id].queued = Clock::now();
        const int rc = rulk_get_async(&k, &OnQueued, nullptr);
        if (rc == 0) {
          ++queued;
        } else {
          g_slots[id].waited_ms.store(-2);  // refused: no callback comes
          ++refused;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  const long put_ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  // The last ones queued are answered within their time-out and a worker's turn.
  const auto until = Clock::now() + std::chrono::seconds(10);
  auto missing = [&] {
    int m = 0;
    for (const Slot& s : g_slots) m += s.waited_ms.load() == -1;
    return m;
  };
  while (missing() > 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  long longest = 0;
  int late = 0, timed_out = 0, called = 0;
  for (const Slot& s : g_slots) {
    const long w = s.waited_ms.load();
    if (w < 0) continue;
    ++called;
    longest = std::max(longest, w);
    late += w > 2000;
    timed_out += s.status.load() == 30114;
  }
  std::printf(
      "(c) %d callers for %ld ms, 8 workers, recv_timeout 1000 ms, a stalling gateway: %d queued, "
      "%d refused, %d called back (%d with 30114), %d never called back; longest wait for a "
      "callback %ld ms, %d later than 2000 ms; the gateway accepted %d connections\n",
      kCallers, put_ms, queued.load(), refused.load(), called, timed_out, missing(), longest, late,
      gateway.accepts());
  return 0;
}

int Gets(const HbaseKeys& k, int n, const char* params,
         std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    void* buf = nullptr;
    int len = 0;
    ok += rulk_get(&k, &buf, &len, params) == 0;
    rulk_get_free_buffer(&buf);
  }
  return ok;
}

int Budget(peers::HbaseGateway& gateway) {
  const HbaseKeys k{"tbl", "r", "fam", "qual"};
  gateway.SetCell("tbl", "r", "fam:qual", "v", 1);
  constexpr int kCalls = 100;
  for (const int run : {0, 1, 2}) {
    const bool stalling = run == 2;
    const auto pause = std::chrono::milliseconds(run == 0 ? 100 : 0);
    if (stalling) {
      gateway.SetTrickle(std::chrono::seconds(10));
      gateway.SetMode(peers::HbaseGateway::Mode::kTrickle);
    } else {
      gateway.SetDelay(std::chrono::milliseconds(150));
    }
    const int before = gateway.accepts();
    const auto start = Clock::now();
    Gets(k, kCalls, "rulk.timeout_ms=100", pause);
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    std::printf("(d) %d gets with a 100 ms budget%s, a gateway %s: %d new connections, %ld ms\n",
                kCalls, run == 0 ? " 100 ms apart" : " back to back",
                stalling ? "that sends one byte and stalls" : "that answers after 150 ms",
                gateway.accepts() - before, ms);
    gateway.SetMode(peers::HbaseGateway::Mode::kNormal);
    gateway.SetDelay(std::chrono::milliseconds(0));
  }
  // A listener whose backlog is full: connects to it hang.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::listen(fd, 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), len);
    fillers.push_back(c);
  }
  const std::string hang = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const int refusing = ::socket(AF_INET, SOCK_STREAM, 0);  // bound, never listening
  sockaddr_in r{};
  r.sin_family = AF_INET;
  r.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t rlen = sizeof r;
  ::bind(refusing, reinterpret_cast<sockaddr*>(&r), rlen);
  ::getsockname(refusing, reinterpret_cast<sockaddr*>(&r), &rlen);
  const std::string refused = "127.0.0.1:" + std::to_string(ntohs(r.sin_port));
  for (const auto& [what, bad] : {std::pair<const char*, std::string>{"hang", hang},
                                  std::pair<const char*, std::string>{"are refused", refused}}) {
    rulk_uninitialize();
    std::ofstream("rulk.cfg") << "[rulk]\nservice_name = hbase\nservice_tag = t\n"
                                 "service_http = 127.0.0.1:1\nasync_workers = 2\n"
                                 "[rpc]\nconn_timeout = 3000\n";
    std::ofstream("service.conf") << "[hbase]\nt = " << bad << "," << gateway.address() << "\n";
    if (rulk_initialize("rulk.cfg") != 0) return 1;
    const std::size_t before = gateway.calls().size();
    const int ok = Gets(k, 20, "rulk.timeout_ms=150");
    std::printf(
        "(d) 20 gets with a 150 ms budget, a gateway whose connects %s beside a good one: %d "
        "reached the good one, %d answered\n",
        what, static_cast<int>(gateway.calls().size() - before), ok);
  }
  for (const int c : fillers) ::close(c);
  ::close(fd);
  ::close(refusing);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  ::test::TempDir dir("rulk_reply_probe");
  if (dir.path().empty() || ::chdir(dir.path().c_str()) != 0) return 1;
  peers::HbaseGateway gateway;
  std::ofstream("rulk.cfg") << "[rulk]\nservice_name = hbase\nservice_tag = t\n"
                               "service_http = 127.0.0.1:1\nasync_workers = "
                            << (mode == "queue" ? 8 : 2) << "\n[rpc]\nrecv_timeout = 1000\n";
  std::ofstream("service.conf") << "[hbase]\nt = " << gateway.address() << "\n";
  if (const int rc = rulk_initialize("rulk.cfg"); rc != 0) {
    std::printf("rulk_initialize: %d\n", rc);
    return 1;
  }
  if (mode == "queue" || mode == "budget") {
    const int rc = mode == "queue" ? Queue(gateway) : Budget(gateway);
    rulk_uninitialize();
    return rc;
  }

  for (const std::size_t size : {std::size_t{50000000}, std::size_t{64} << 20}) {
    const std::string value(size, 'z');
    const std::string row = "large" + std::to_string(size);
    gateway.SetCell("tbl", row, "fam:qual", value, 1);
    const HbaseKeys keys{"tbl", row.c_str(), "fam", "qual"};
    for (int run = 1; run <= 5; ++run) {
      const Outcome o = Get(keys, value);
      std::printf(
          "(a) recv_timeout 1000 ms, a %zu-byte cell, run %d: %ld ms, status %d, "
          "%d bytes%s\n",
          size, run, o.ms, o.status, o.len, o.whole ? ", the value whole" : "");
    }
  }

  constexpr int32_t kColumns = 1000000;
  gateway.SetMode(peers::HbaseGateway::Mode::kOtherColumns);
  gateway.SetOtherColumns(kColumns);
  const HbaseKeys asked{"tbl", "r", "fam", "qual"};
  ::test::ResetPeakRss();
  const long before = ::test::PeakRssKb();
  const Outcome o = Get(asked, "");
  const long grew = ::test::PeakRssKb() - before;
  std::printf(
      "(b) a get of fam:qual answered with a row of %d other columns: %ld ms, status %d, "
      "%d bytes, peak RSS grew by %ld kB\n",
      kColumns, o.ms, o.status, o.len, grew);

  rulk_uninitialize();
  return 0;
}
