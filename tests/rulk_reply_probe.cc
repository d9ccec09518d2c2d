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
//      one: how the calls spread (a set-aside gateway gets fewer).
//  With "hung": (e) two gateways on the library's defaults, one of them hung (its connects hang,
//      or it accepts and never answers), 4 callers for 10 s with a 200 ms budget and with
//      budgets of 400-500 ms: calls, failures and the failures in each second (after the hung
//      one is set aside, one trial call per 5 s back-off); and a healthy gateway that answers
//      after 150 ms beside a good one, under 30 ms budgets: its share of the calls and whether
//      it was ever set aside.
//  With "mixed": (f) 32 callers each queue an asynchronous request every 80 ms for 60 s, one in
//      four a put, through the default 16 workers against a gateway that answers one call in
//      three (the others never), on the library's defaults (time-out 3000 ms); then a stop with
//      requests waiting and a start 5 s later: callbacks per request, the latest callback
//      after its time-out, and how long after the start the last waiting one was answered.
//  With "cycles": (g) 200 starts and stops, each with a get and an asynchronous get answered
//      before the stop: descriptors, threads, resident memory and mappings after the 10th and
//      the 200th (CYCLES=N in the environment: N of them).
// Prints one line per run. Run by hand:
//   build/release/tests/rulk_reply_probe [queue|budget|hung|mixed|cycles]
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
#include <filesystem>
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
  const peers::FullListener full;
  const std::string hang = full.address();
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
  ::close(refusing);
  return 0;
}

// Starts the library on its defaults (log at warnings) with these gateways.
bool StartOn(const std::string& nodes, int workers = 2) {
  rulk_uninitialize();
  std::ofstream("rulk.cfg") << "[logger]\nlevel = 4\n[rulk]\nservice_name = hbase\n"
                               "service_tag = t\nservice_http = 127.0.0.1:1\nasync_workers = "
                            << workers << "\n";
  std::ofstream("service.conf") << "[hbase]\nt = " << nodes << "\n";
  return rulk_initialize("rulk.cfg") == 0;
}

// How often `what` occurs in the library's log from byte `from` on.
int LogCount(std::size_t from, const std::string& what) {
  std::ifstream in("qorv.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int n = 0;
  for (std::size_t at = text.find(what, std::min(from, text.size())); at != std::string::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

std::size_t LogSize() {
  std::ifstream in("qorv.log", std::ios::ate | std::ios::binary);
  return in ? static_cast<std::size_t>(in.tellg()) : 0;
}

int Hung(peers::HbaseGateway& good) {
  good.SetCell("tbl", "h", "fam:qual", "v", 1);
  const HbaseKeys k{"tbl", "h", "fam", "qual"};
  const peers::FullListener full;
  peers::HbaseGateway mute, slow;
  mute.SetMode(peers::HbaseGateway::Mode::kNoRead);
  slow.SetCell("tbl", "h", "fam:qual", "v", 1);
  slow.SetDelay(std::chrono::milliseconds(150));
  struct Run {
    const char* what;
    std::string bad;
    int lo, hi;  // budget range, ms
  };
  const Run runs[] = {
      {"connects hang", full.address(), 200, 200},
      {"connects hang", full.address(), 400, 500},
      {"accepts and never answers", mute.address(), 200, 200},
      {"accepts and never answers", mute.address(), 400, 500},
      {"answers after 150 ms (healthy)", slow.address(), 30, 30},
  };
  constexpr int kSeconds = 10;
  for (const Run& r : runs) {
    if (!StartOn(r.bad + "," + good.address())) return 1;
    const std::size_t log_from = LogSize();
    const std::size_t good_before = good.calls().size();
    std::atomic<int> calls{0}, failed{0};
    std::atomic<int> by_second[kSeconds] = {};
    const auto start = Clock::now();
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) {
      callers.emplace_back([&, c] {
        unsigned seed = 17u + static_cast<unsigned>(c);
        while (Clock::now() - start < std::chrono::seconds(kSeconds)) {
          const int budget =
              r.lo + (r.hi > r.lo ? static_cast<int>(rand_r(&seed)) % (r.hi - r.lo + 1) : 0);
          const std::string params = "rulk.timeout_ms=" + std::to_string(budget);
          void* buf = nullptr;
          int len = 0;
          const int st = rulk_get(&k, &buf, &len, params.c_str());
          rulk_get_free_buffer(&buf);
          ++calls;
          if (st != 0) {
            ++failed;
            const auto sec = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
            by_second[std::min<long>(sec.count(), kSeconds - 1)]++;
          }
        }
      });
    }
    for (auto& t : callers) t.join();
    std::string seconds;
    for (const auto& n : by_second) seconds += " " + std::to_string(n.load());
    const int n = calls.load(), f = failed.load();
    std::printf(
        "(e) a gateway that %s beside a good one, 4 callers, budget %d-%d ms, %d s: %d calls, "
        "%d failed (%.2f %%), failures by second:%s; the good one answered %zu; set aside %d "
        "times\n",
        r.what, r.lo, r.hi, kSeconds, n, f, n > 0 ? 100.0 * f / n : 0.0, seconds.c_str(),
        good.calls().size() - good_before,
        LogCount(log_from, "RoundRobin::report | degrade endpoind(" + r.bad + ")"));
  }
  return 0;
}

// (f): every request's times and what its callback saw.
constexpr int kMixedSeconds = 60;
constexpr int kMixedPerCaller = kMixedSeconds * 1000 / 80;
constexpr int kMixedStopped = 2000;  // requests queued while the workers are stopped
struct MixedSlot {
  Clock::time_point queued;
  std::atomic<int> callbacks{0};
  std::atomic<long> answered_at{-1};  // ms since the run's start
  std::atomic<int> status{0};
  bool refused = false;
};
MixedSlot g_mixed[kCallers * kMixedPerCaller + kMixedStopped];
Clock::time_point g_mixed_start;

void Answered(const HbaseKeys* k, int status) {
  MixedSlot& s = g_mixed[std::atoi(k->row_key_ + 1)];
  s.status.store(status);
  s.answered_at.store(static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_mixed_start).count()));
  s.callbacks.fetch_add(1);
}
int OnMixedGet(const HbaseKeys* k, const char*, const void*, int, int status, int) {
  Answered(k, status);
  return 0;
}
int OnMixedPut(const HbaseKeys* k, const char*, int status, int) {
  Answered(k, status);
  return 0;
}

long SinceStart(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t - g_mixed_start).count());
}

int Mixed(peers::HbaseGateway& gateway) {
  if (!StartOn(gateway.address(), 16)) return 1;
  gateway.SetAnswerOneIn(3);
  std::vector<std::string> rows(kCallers * kMixedPerCaller + kMixedStopped);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = "m" + std::to_string(i);
  const std::string value(1024, 'w');
  auto queue = [&](int id) {
    const HbaseKeys k{"tbl", rows[id].c_str(), "fam", "qual"};
    g_mixed[id].queued = Clock::now();
    const int rc = id % 4 == 3 ? rulk_put_async(&k, value.data(), static_cast<int>(value.size()), 0,
                                                &OnMixedPut, nullptr)
                               : rulk_get_async(&k, &OnMixedGet, nullptr);
    g_mixed[id].refused = rc != 0;
  };
  g_mixed_start = Clock::now();
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int n = 0; n < kMixedPerCaller; ++n) {
        std::this_thread::sleep_until(g_mixed_start +
                                      std::chrono::milliseconds(80 * n + c * 80 / kCallers));
        queue(c * kMixedPerCaller + n);
      }
    });
  }
  for (auto& t : callers) t.join();
  const long stop_ms = SinceStart(Clock::now());
  rulk_uninitialize();
  for (int i = 0; i < kMixedStopped; ++i) queue(kCallers * kMixedPerCaller + i);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const auto restart = Clock::now();
  if (rulk_initialize("rulk.cfg") != 0) return 1;
  const long start_ms = SinceStart(restart);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  int queued = 0, refused = 0, never = 0, twice = 0, timed_out = 0, late = 0, waiting = 0;
  long latest_over = -1000000, last_after_start = -1;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const MixedSlot& s = g_mixed[i];
    if (s.refused) {
      ++refused;
      continue;
    }
    ++queued;
    const int n = s.callbacks.load();
    if (n == 0) ++never;
    if (n > 1) ++twice;
    if (n == 0) continue;
    timed_out += s.status.load() == 30114;
    const long at = s.answered_at.load();
    if (at >= start_ms) {  // waited through the stop
      ++waiting;
      last_after_start = std::max(last_after_start, at - start_ms);
      continue;
    }
    const long over = at - SinceStart(s.queued) - 3000;
    latest_over = std::max(latest_over, over);
    late += over > 1000;
  }
  std::printf(
      "(f) %d callers for %ld ms, one in four a put, 16 workers, a gateway that answers one call "
      "in three: %d queued, %d refused, %d never called back, %d called back more than once, "
      "%d with 30114; latest callback %ld ms after its 3000 ms time-out, %d later than 1000 ms "
      "past it; %d waited through a 5 s stop, the last of them answered %ld ms after the start\n",
      kCallers, stop_ms, queued, refused, never, twice, timed_out, latest_over, late, waiting,
      last_after_start);
  gateway.SetAnswerOneIn(1);
  return 0;
}

std::atomic<int> g_cycle_callbacks{0};
int OnCycleGet(const HbaseKeys*, const char*, const void*, int, int, int) {
  ++g_cycle_callbacks;
  return 0;
}

// Entries of a /proc/self folder.
int Entries(const char* dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += !e.path().empty();
  return n;
}

int MapsLines() {
  std::ifstream in("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

int Cycles(peers::HbaseGateway& gateway) {
  const int kCycles = std::getenv("CYCLES") ? std::atoi(std::getenv("CYCLES")) : 200;
  gateway.SetCell("tbl", "c", "fam:qual", "v", 1);
  const HbaseKeys k{"tbl", "c", "fam", "qual"};
  int failed = 0;
  for (int i = 1; i <= kCycles; ++i) {
    if (!StartOn(gateway.address())) return 1;
    void* buf = nullptr;
    int len = 0;
    failed += rulk_get(&k, &buf, &len, nullptr) != 0;
    rulk_get_free_buffer(&buf);
    const int want = g_cycle_callbacks.load() + 1;
    failed += rulk_get_async(&k, &OnCycleGet, nullptr) != 0;
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (g_cycle_callbacks.load() < want && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rulk_uninitialize();
    if (i == 10 || i == 200 || i == kCycles) {
      std::printf(
          "(g) after %d starts and stops: %d descriptors, %d threads, VmRSS %ld kB, %d mappings; "
          "%d calls failed, %d callbacks\n",
          i, Entries("/proc/self/fd"), Entries("/proc/self/task"), test::RssKb(), MapsLines(),
          failed, g_cycle_callbacks.load());
    }
  }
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
  if (mode == "hung" || mode == "mixed" || mode == "cycles") {
    const int rc = mode == "hung"    ? Hung(gateway)
                   : mode == "mixed" ? Mixed(gateway)
                                     : Cycles(gateway);
    rulk_uninitialize();
    return rc;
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
