// metrics_fault_probe: what an agent that refuses or closes does to metrics delivery, measured
// in one process on the real clock (Release build).
//
//   metrics_fault_probe SECONDS RATE [SENDERS] [PHASES]
//     the library with its default settings (LingerSec 5, BatchSize 100) and SENDERS senders (4,
//     as the server starts it) flushes RATE records a second against a stand-in agent that, for
//     SECONDS seconds each phase of PHASES (default "refuses,closes"): answers empty batches (the
//     senders' probes) OK and every batch with records ERROR ("refuses"), or closes the
//     connection in the middle of every answer ("closes"); then it answers OK ("healed", until
//     every record arrived, at most 120 s).
//     Prints per phase the calls (all, probes), the calls and new connections a second; then
//     how many records arrived, once or more than once, and when the last one did.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "korrin/mulvo/mulvo.h"
#include "tests/peers/flume_agent/flume_agent.h"

namespace {

using Clock = std::chrono::steady_clock;
using flume_agent::Reply;

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Counts {
  long calls = 0, probes = 0;
};

int Run(double seconds, double rate, int senders, const std::string& phases) {
  flume_agent::FlumeAgent agent;
  std::mutex mu;
  Counts phase;                   // guarded by mu
  std::map<long, int> delivered;  // guarded by mu: record number -> times taken
  double last_at = 0;             // guarded by mu
  const auto t0 = Clock::now();
  agent.OnCall([&](const flume_agent::Call& call) {
    std::lock_guard lk(mu);
    ++phase.calls;
    if (call.events.empty()) ++phase.probes;
    if (call.reply != Reply::kOk) return;
    for (const auto& e : call.events) {
      const auto at = e.body.find("n=");
      if (at == std::string::npos) continue;
      ++delivered[std::strtol(e.body.c_str() + at + 2, nullptr, 10)];
      last_at = Since(t0);
    }
  });
  if (!agent.Start().ok()) return 1;
  korrin::mulvo::Library lib;
  if (!lib.Init("127.0.0.1", agent.port_text(), senders).ok()) return 1;

  long flushed = 0;
  auto load = [&](double until) {
    while (Since(t0) < until) {
      std::this_thread::sleep_until(
          t0 + std::chrono::microseconds(static_cast<long>(flushed * 1e6 / rate)));
      auto m =
          korrin::mulvo::NewMetricWithNamePort("gauge", "probe", "10.0.0.1", "svc", "5090", "ds");
      m.WithValue(1).Tag({"n", flushed});
      (void)lib.Flush(std::move(m));
      ++flushed;
    }
  };
  auto report = [&](const char* name, double length, std::size_t conns_before) {
    Counts c;
    {
      std::lock_guard lk(mu);
      c = phase;
      phase = Counts{};
    }
    const double conns = static_cast<double>(agent.connections() - conns_before);
    std::printf(
        "phase %s seconds %.0f calls %ld probes %ld calls_per_s %.2f new_conns %.0f "
        "new_conns_per_s %.2f\n",
        name, length, c.calls, c.probes, c.calls / length, conns, conns / length);
    std::fflush(stdout);
  };

  std::size_t conns = 0;
  double end = 0;
  std::stringstream list(phases);
  for (std::string name; std::getline(list, name, ',');) {
    if (name == "refuses") {
      agent.AnswerEmptyCalls(Reply::kOk);
      agent.SetDefault(Reply::kError);
    } else if (name == "closes") {
      agent.AnswerEmptyCalls(Reply::kCloseMidReply);
      agent.SetDefault(Reply::kCloseMidReply);
    } else {
      std::fprintf(stderr, "unknown phase %s\n", name.c_str());
      return 2;
    }
    {
      std::lock_guard lk(mu);
      phase = Counts{};
    }
    conns = agent.connections();
    end += seconds;
    load(end);
    report(name.c_str(), seconds, conns);
  }
  const long fault_records = flushed;
  conns = agent.connections();
  agent.AnswerEmptyCalls(Reply::kOk);
  agent.SetDefault(Reply::kOk);
  const double healed_at = Since(t0);
  const auto until = Clock::now() + std::chrono::seconds(120);
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (static_cast<long>(delivered.size()) >= fault_records) break;
    }
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double healed_for = Since(t0) - healed_at;
  report("healed", healed_for, conns);
  long once = 0, doubled = 0;
  double last;
  {
    std::lock_guard lk(mu);
    for (const auto& [n, times] : delivered) {
      if (n >= fault_records) continue;
      ++once;
      doubled += times > 1 ? 1 : 0;
    }
    last = last_at;
  }
  std::printf(
      "fault_records %ld arrived %ld missing %ld doubled %ld last_arrival_after_heal_s %.1f "
      "senders %d\n",
      fault_records, once, fault_records - once, doubled, last - healed_at, senders);
  std::fflush(stdout);
  std::_Exit(0);  // the senders' last tries are not part of the figure
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SECONDS RATE [SENDERS] [refuses|closes,...]\n", argv[0]);
    return 2;
  }
  return Run(std::atof(argv[1]), std::atof(argv[2]), argc > 3 ? std::atoi(argv[3]) : 4,
             argc > 4 ? argv[4] : "refuses,closes");
}
