// telemetry_recovery_probe: what an agent that answers errors or stays silent does to event
// and span delivery, measured in one process on the real clock (Release build).
//
//   telemetry_recovery_probe events ERROR_S LOAD_S RATE [SENDERS]
//     a stand-in agent answers every call with an error for ERROR_S seconds, then OK; events
//     are flushed at RATE a second with random gaps for ERROR_S + LOAD_S seconds. Prints, for
//     the events flushed after the agent's recovery ("later"), how many arrived while the load
//     ran (all of them, and those flushed at least 10 s before its end), how many within 10 s
//     and the slowest; for all, lost and doubled; and how long after the recovery the spill
//     file was empty.
//   telemetry_recovery_probe events-disk DIR DOWN_S LOAD_S RATE [SENDERS]
//     events dumped and spilled in DIR (a small disk) while the agent refuses connections for
//     DOWN_S seconds and then takes them: how many flushed after that reach it, and of all.
//   telemetry_recovery_probe events-held DOWN_S RATE [STOP_AFTER] [SENDERS]
//     the spill file takes no byte (it is /dev/full) and the agent refuses connections for
//     DOWN_S seconds while events are flushed at RATE a second, so they wait in memory; then the
//     agent is back and no more events come. Prints how many were held, how long after the
//     agent's return the first and the last of them arrived, and whether any came twice. With
//     STOP_AFTER, the delivery is stopped as soon as the agent has taken that many: the stop's
//     time, how many arrived, and the count of the "events not spilled" line.
//   telemetry_recovery_probe spans-silent SECONDS RATE [CONSUMERS]
//     spans (two per call, RATE calls a second) go to a listener that accepts and never reads;
//     prints the process's resident memory every 10 s, then how many spans reached the spill
//     files and how long the stop took.
//   telemetry_recovery_probe spans-error SECONDS RATE [CONSUMERS]
//     the same against an agent that answers every call with an error: the consumers' calls per
//     second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "korrin/vrindle/vrindle.h"
#include "korrin/zandle/delivery.h"
#include "korrin/zandle/event.h"
#include "korrin/zandle/settings.h"
#include "korrin/zandle/state.h"
#include "test/support/peak_rss.h"
#include "test/support/temp_dir.h"
#include "tests/peers/flume_agent/flume_agent.h"

namespace {

using Clock = std::chrono::steady_clock;
using flume_agent::Reply;

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A sid with a recent time at positions 14 to 24 and the number n after it.
std::string Sid(long n) {
  char time_hex[16];
  std::snprintf(time_hex, sizeof time_hex, "%011llx",
                static_cast<unsigned long long>(korrin::zandle::CurrentTimeMillis()));
  char num[24];
  std::snprintf(num, sizeof num, "%07ld", n);
  return std::string("recvprobe00000") + time_hex + num;
}

std::int64_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<std::int64_t>(n);
}

int Events(double error_s, double load_s, double rate, int senders) {
  test::TempDir tmp("recovery_probe");
  const std::string spill_dir = tmp.path() + "/spill";
  korrin::zandle::Settings s;
  s.SpillDir = spill_dir;
  korrin::zandle::SetSettings(s);
  flume_agent::FlumeAgent agent;
  agent.SetDefault(Reply::kError);
  std::mutex mu;
  std::map<std::string, std::vector<double>> arrivals;  // guarded by mu: sid -> times (s)
  const auto t0 = Clock::now();
  agent.OnCall([&](const flume_agent::Call& call) {
    if (call.reply != Reply::kOk) return;
    const double t = Since(t0);
    std::lock_guard lk(mu);
    for (const auto& e : call.events) {
      auto it = e.headers.find("r.k");
      if (it != e.headers.end()) arrivals[it->second].push_back(t);
    }
  });
  if (!agent.Start().ok()) return 1;
  auto* d = new korrin::zandle::Delivery({"127.0.0.1", agent.port_text(), senders});
  korrin::zandle::InstallQueues(d->queues());
  const std::string spill_file = spill_dir + "/event_spill";

  std::mt19937 rng(12345);
  std::exponential_distribution<double> gap(rate);
  std::map<std::string, double> flushed;  // sid -> flush time (s)
  bool recovered = false;
  double spill_empty_at = -1, spill_peak = 0;
  long n = 0;
  double next = 0;
  while (next < error_s + load_s) {
    while (Since(t0) < next) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const std::int64_t size = FileSize(spill_file);
      spill_peak = std::max(spill_peak, static_cast<double>(size));
      if (recovered && spill_empty_at < 0 && size == 0) spill_empty_at = Since(t0);
    }
    if (!recovered && next >= error_s) {
      agent.SetDefault(Reply::kOk);
      recovered = true;
      std::printf("agent answers OK from %.1f s\n", Since(t0));
      std::fflush(stdout);
    }
    const std::string sid = Sid(n++);
    auto ev = korrin::zandle::newEvent(1, sid);
    ev->WithName("recovery probe event");
    if (ev->Flush().ok()) flushed[sid] = Since(t0);
    next += gap(rng);
  }
  const double load_end = Since(t0);
  if (!recovered) {
    agent.SetDefault(Reply::kOk);
    recovered = true;
  }
  // After the load: wait for the spill file to empty (at most 60 s), then stop.
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until && spill_empty_at < 0) {
    if (FileSize(spill_file) == 0) spill_empty_at = Since(t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto s0 = Clock::now();
  d->Stop();
  const double stop_s = Since(s0);

  // Events flushed in the last 10 s of the load may wait for their sender's tick past its end:
  // "settled" counts only those flushed earlier.
  long later = 0, later_in_load = 0, later_within_10 = 0, lost = 0, doubled = 0;
  long settled = 0, settled_in_load = 0;
  double slowest = 0;
  {
    std::lock_guard lk(mu);
    for (const auto& [sid, at] : flushed) {
      auto it = arrivals.find(sid);
      if (it == arrivals.end()) {
        ++lost;
        continue;
      }
      if (it->second.size() > 1) ++doubled;
      if (at < error_s) continue;
      ++later;
      const double first = *std::min_element(it->second.begin(), it->second.end());
      if (first <= load_end) ++later_in_load;
      if (at <= load_end - 10) {
        ++settled;
        if (first <= load_end) ++settled_in_load;
      }
      if (first - at <= 10) ++later_within_10;
      slowest = std::max(slowest, first - at);
    }
  }
  std::printf(
      "flushed %zu later %ld later_arrived_during_load %ld (%.1f %%) later_within_10s %ld "
      "(%.1f %%) later_slowest_s %.2f settled %ld settled_arrived_during_load %ld (%.1f %%) "
      "lost %ld doubled %ld spill_peak_bytes %.0f spill_empty_after_recovery_s %.1f "
      "stop_s %.2f\n",
      flushed.size(), later, later_in_load, later ? 100.0 * later_in_load / later : 0.0,
      later_within_10, later ? 100.0 * later_within_10 / later : 0.0, slowest, settled,
      settled_in_load, settled ? 100.0 * settled_in_load / settled : 0.0, lost, doubled, spill_peak,
      spill_empty_at < 0 ? -1.0 : spill_empty_at - error_s, stop_s);
  std::fflush(stdout);
  std::_Exit(0);
}

// Events dumped and spilled on one small disk (DIR, e.g. a tmpfs of a few MB made by the
// caller) while the agent refuses connections for DOWN_S seconds, then takes them: how many of
// the events flushed after the agent is back reach it, and how many of all.
int EventsDisk(const std::string& dir, double down_s, double load_s, double rate, int senders) {
  korrin::zandle::Settings s;
  s.DumpEnable = true;
  s.DumpDir = dir + "/event";
  s.SpillDir = dir + "/spill";
  korrin::zandle::SetSettings(s);
  std::filesystem::create_directories(s.DumpDir);
  flume_agent::FlumeAgent agent;
  std::mutex mu;
  std::map<std::string, int> arrivals;  // guarded by mu
  agent.OnCall([&](const flume_agent::Call& call) {
    if (call.reply != Reply::kOk) return;
    std::lock_guard lk(mu);
    for (const auto& e : call.events) {
      auto it = e.headers.find("r.k");
      if (it != e.headers.end()) ++arrivals[it->second];
    }
  });
  if (!agent.Start().ok()) return 1;
  agent.Refuse(true);
  auto* d = new korrin::zandle::Delivery({"127.0.0.1", agent.port_text(), senders});
  korrin::zandle::InstallQueues(d->queues());
  const auto t0 = Clock::now();
  std::map<std::string, double> flushed;
  bool back = false;
  const std::string big(2000, 'x');  // dump files fill the disk sooner
  for (long i = 0; Since(t0) < down_s + load_s; ++i) {
    std::this_thread::sleep_until(t0 +
                                  std::chrono::microseconds(static_cast<long>(i * 1e6 / rate)));
    if (!back && Since(t0) >= down_s) {
      agent.Refuse(false);
      back = true;
    }
    const std::string sid = Sid(i);
    auto ev = korrin::zandle::newEvent(1, sid);
    ev->WithName("disk probe event").Tag({"pad", big});
    (void)ev->Flush();
    flushed[sid] = Since(t0);
  }
  const auto s0 = Clock::now();
  d->Stop();
  const double stop_s = Since(s0);
  long later = 0, later_got = 0, got = 0, doubled = 0;
  {
    std::lock_guard lk(mu);
    for (const auto& [sid, at] : flushed) {
      auto it = arrivals.find(sid);
      const bool arrived = it != arrivals.end();
      got += arrived ? 1 : 0;
      doubled += arrived && it->second > 1 ? 1 : 0;
      if (at >= down_s) {
        ++later;
        later_got += arrived ? 1 : 0;
      }
    }
  }
  std::printf("flushed %zu received %ld later %ld later_received %ld doubled %ld stop_s %.2f\n",
              flushed.size(), got, later, later_got, doubled, stop_s);
  std::fflush(stdout);
  std::_Exit(0);
}

// Keeps the error lines that name events the stop could neither spill nor send.
class LostLines : public korrin::zandle::CustomLogInterface {
 public:
  void Debugf(std::string_view, std::span<const base::FmtArg>) override {}
  void Infof(std::string_view, std::span<const base::FmtArg>) override {}
  void Errorf(std::string_view f, std::span<const base::FmtArg> a) override {
    const std::string text = base::SprintfArgs(f, a.data(), a.size());
    if (text.find("events not spilled") == std::string::npos) return;
    std::lock_guard lk(mu_);
    lines_.push_back(text);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

int EventsHeld(double down_s, double rate, long stop_after, int senders) {
  test::TempDir tmp("recovery_probe");
  korrin::zandle::Settings s;
  s.SpillDir = tmp.path() + "/spill";
  auto lost = std::make_shared<LostLines>();
  s.Logger = lost;
  korrin::zandle::SetSettings(s);
  std::filesystem::create_directories(s.SpillDir);
  std::filesystem::create_symlink("/dev/full", s.SpillDir + "/event_spill");
  flume_agent::FlumeAgent agent;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> arrivals;  // guarded by mu
  double first = -1, last = -1;         // guarded by mu: s after the return
  Clock::time_point back_at;            // guarded by mu: when the agent listens again
  agent.OnCall([&](const flume_agent::Call& call) {
    if (call.reply != Reply::kOk || call.events.empty()) return;
    std::lock_guard lk(mu);
    const double t = Since(back_at);
    for (const auto& e : call.events) {
      auto it = e.headers.find("r.k");
      if (it == e.headers.end() || it->second.rfind("recvprobe", 0) != 0) continue;
      ++arrivals[it->second];
      if (first < 0) first = t;
      last = t;
    }
    cv.notify_all();
  });
  if (!agent.Start().ok()) return 1;
  agent.Refuse(true);
  auto* d = new korrin::zandle::Delivery({"127.0.0.1", agent.port_text(), senders});
  korrin::zandle::InstallQueues(d->queues());
  const auto t0 = Clock::now();
  long n = 0;
  for (; Since(t0) < down_s; ++n) {
    std::this_thread::sleep_until(t0 +
                                  std::chrono::microseconds(static_cast<long>(n * 1e6 / rate)));
    (void)korrin::zandle::newEvent(1, Sid(n))->Flush();
  }
  {
    std::lock_guard lk(mu);
    back_at = Clock::now();
  }
  agent.Refuse(false);
  const long want = stop_after > 0 ? std::min(stop_after, n) : n;
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(60),
                [&] { return static_cast<long>(arrivals.size()) >= want; });
  }
  const auto s0 = Clock::now();
  d->Stop();
  const double stop_s = Since(s0);
  std::lock_guard lk(mu);
  long doubled = 0;
  for (const auto& [sid, times] : arrivals) doubled += times > 1 ? 1 : 0;
  std::printf(
      "held %ld received %zu doubled %ld first_after_return_s %.2f last_after_return_s %.2f "
      "stop_s %.2f\n",
      n, arrivals.size(), doubled, first, last, stop_s);
  for (const auto& line : lost->lines()) std::printf("line: %s\n", line.c_str());
  std::fflush(stdout);
  std::_Exit(0);
}

// A listener that accepts every connection and never reads.
int SilentListener(std::atomic<bool>& stop, std::vector<int>& held) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 128) != 0)
    return -1;
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread([lfd, &stop, &held] {
    while (!stop) {
      const int c = ::accept(lfd, nullptr, nullptr);
      if (c >= 0) held.push_back(c);
    }
  }).detach();  // lives to process end: the probe ends with _Exit
  return ntohs(a.sin_port);
}

// Records in the span spill files: one line of each index file per record.
long SpilledSpans(const std::string& dir) {
  long n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".idx") continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) n += line.empty() ? 0 : 1;
  }
  return n;
}

int Spans(bool silent, double seconds, double rate, int consumers) {
  test::TempDir tmp("recovery_probe");
  const std::string spill_dir = tmp.path() + "/spill";
  std::atomic<bool> stop{false};
  std::vector<int> held;
  flume_agent::FlumeAgent agent;
  std::atomic<long> consumer_calls{0};
  int port;
  if (silent) {
    port = SilentListener(stop, held);
  } else {
    agent.SetDefault(Reply::kError);
    agent.OnCall([&](const flume_agent::Call& call) {
      const bool herder = !call.events.empty() && call.events[0].headers.count("s.n") &&
                          call.events[0].headers.at("s.n") == "sdk-herder";
      // The spill re-sender reads back only earlier hours: none in a fresh folder.
      if (!herder) ++consumer_calls;
    });
    if (!agent.Start().ok()) return 1;
    port = std::atoi(agent.port_text().c_str());
  }
  if (port <= 0) return 1;
  auto* lib = new korrin::vrindle::Library();
  korrin::vrindle::Settings s;
  s.SpillDir = spill_dir;
  s.BatchSize = 100;
  if (!lib->Init(s, "127.0.0.1", std::to_string(port), consumers, "bj", "dx", "10.1.2.3", "5090",
                 "probe")
           .ok())
    return 1;
  const long rss0 = test::RssKb();
  std::printf("rss_start_kb %ld\n", rss0);
  std::fflush(stdout);
  long rss_max = rss0;
  const auto t0 = Clock::now();
  long spans = 0, calls = 0;
  for (long i = 0; Since(t0) < seconds; ++i) {
    std::this_thread::sleep_until(t0 +
                                  std::chrono::microseconds(static_cast<long>(i * 1e6 / rate)));
    auto server = lib->NewSpan(korrin::vrindle::kServerSpan, false);
    server->Start();
    auto child = server->Next(korrin::vrindle::kClientSpan);
    child->Start().End();
    server->End();
    spans += lib->Flush(child).ok() ? 1 : 0;
    spans += lib->Flush(server).ok() ? 1 : 0;
    ++calls;
    if (calls % static_cast<long>(10 * rate) == 0) {
      const long rss = test::RssKb();
      rss_max = std::max(rss_max, rss);
      std::printf("t_s %.0f spans %ld rss_kb %ld", Since(t0), spans, rss);
      if (!silent) std::printf(" consumer_calls %ld", consumer_calls.load());
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  // Every span flushed is in a consumer's hands or the spill files; wait for the files.
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until && SpilledSpans(spill_dir) < spans)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long spilled = SpilledSpans(spill_dir);
  const auto s0 = Clock::now();
  delete lib;
  const double stop_s = Since(s0);
  std::printf(
      "calls %ld spans %ld spilled %ld rss_start_kb %ld rss_max_kb %ld growth_kb %ld "
      "stop_s %.2f",
      calls, spans, spilled, rss0, rss_max, rss_max - rss0, stop_s);
  if (!silent)
    std::printf(" consumer_calls %ld per_consumer_per_s %.2f", consumer_calls.load(),
                consumer_calls.load() / seconds / consumers);
  std::printf("\n");
  std::fflush(stdout);
  stop = true;
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "events" && argc >= 5)
    return Events(std::atof(argv[2]), std::atof(argv[3]), std::atof(argv[4]),
                  argc > 5 ? std::atoi(argv[5]) : 4);
  if (mode == "events-disk" && argc >= 6)
    return EventsDisk(argv[2], std::atof(argv[3]), std::atof(argv[4]), std::atof(argv[5]),
                      argc > 6 ? std::atoi(argv[6]) : 4);
  if (mode == "events-held" && argc >= 4)
    return EventsHeld(std::atof(argv[2]), std::atof(argv[3]), argc > 4 ? std::atol(argv[4]) : 0,
                      argc > 5 ? std::atoi(argv[5]) : 4);
  if ((mode == "spans-silent" || mode == "spans-error") && argc >= 4)
    return Spans(mode == "spans-silent", std::atof(argv[2]), std::atof(argv[3]),
                 argc > 4 ? std::atoi(argv[4]) : 4);
  std::fprintf(stderr,
               "usage: %s events ERROR_S LOAD_S RATE [SENDERS] | events-disk DIR DOWN_S LOAD_S "
               "RATE [SENDERS] | events-held DOWN_S RATE [STOP_AFTER] [SENDERS] | spans-silent "
               "SECONDS RATE [CONSUMERS] | spans-error SECONDS "
               "RATE [CONSUMERS]\n",
               argv[0]);
  return 2;
}
