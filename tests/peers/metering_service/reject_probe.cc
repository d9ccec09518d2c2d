// A minute of metering against a service that takes the connection and rejects every produce:
// one record a second through the metering client on the Thrift wire, then the service accepts
// again. Prints the connects and the client's log lines per kind in that minute, the CPU time the
// process spent, the latency of a small fixed piece of work done every 5 ms beside it (p50, p99,
// max: what the failing producer costs the rest of the process), and whether every record
// arrived once after the recovery.
//   ninja metering_reject_probe && ./tests/peers/metering_service/metering_reject_probe [producers]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "calc/calc.h"
#include "tests/peers/metering_service/stand_in.h"
#include "test/support/temp_dir.h"

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::map<std::string, int> LinesPerKind(const std::string& path) {
  std::map<std::string, int> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (j.is_object() && j.contains("msg")) ++out[j["msg"].get<std::string>()];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int producers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const test::TempDir tmp("metering_reject_probe");  // removed when the probe ends
  const std::string& dir = tmp.path();
  if (dir.empty()) return 1;
  metering_peer::StandIn service({.record_path = dir + "/records.jsonl", .fail_produce = true});
  if (!service.Start().ok()) return 1;
  const std::string toml = dir + "/calc.toml";
  std::ofstream(toml) << "[calc]\nqueue_size = 1000\nconsume_number = " << producers
                      << "\nhosts = [\"127.0.0.1:" << service.port()
                      << "\"]\ntopic = \"meter\"\ntimeout = 3000\nenable = true\n"
                      << "[log]\nlevel = \"info\"\nformat = \"json\"\npath = \"" << dir
                      << "/calc.log\"\n";
  calc::Client client;
  if (base::Status st = client.Init("", "", "", "", "", true, toml); !st.ok()) {
    std::fprintf(stderr, "init: %s\n", st.text().c_str());
    return 1;
  }
  const int64_t connects0 = service.connections();
  std::atomic<bool> done{false};
  std::vector<double> work_us;
  std::thread beside([&] {  // the rest of the process: a small fixed piece of work every 5 ms
    volatile uint64_t sink = 0;
    while (!done) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < 20000; ++i) sink = sink + static_cast<uint64_t>(i) * 2654435761u;
      work_us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const double cpu0 = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (int s = 0; s < 60; ++s) {
    client.Calc("r" + std::to_string(s), "C", "F", 1);
    std::this_thread::sleep_until(start + std::chrono::seconds(s + 1));
  }
  done = true;
  beside.join();
  const double cpu = CpuSeconds() - cpu0;
  const int64_t connects = service.connections() - connects0;
  const auto lines = LinesPerKind(dir + "/calc.log");

  service.SetRejecting(false);
  const auto back = std::chrono::steady_clock::now();
  std::multiset<std::string> got;
  while (std::chrono::steady_clock::now() - back < std::chrono::seconds(20)) {
    got.clear();
    std::ifstream in(dir + "/records.jsonl");
    for (std::string l; std::getline(in, l);) {
      auto body = nlohmann::json::parse(nlohmann::json::parse(l)["body"].get<std::string>());
      got.insert(body["appid"].get<std::string>());
    }
    if (got.size() >= 60) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double recovered =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  std::set<std::string> distinct(got.begin(), got.end());

  std::sort(work_us.begin(), work_us.end());
  auto pct = [&](double p) {
    return work_us.empty() ? 0.0 : work_us[static_cast<std::size_t>(p * (work_us.size() - 1))];
  };
  std::printf("producers %d, 60 s rejecting, one record a second\n", producers);
  std::printf("connects: %lld\n", static_cast<long long>(connects));
  for (const auto& [msg, n] : lines) std::printf("lines \"%s\": %d\n", msg.c_str(), n);
  std::printf("process CPU: %.2f s\n", cpu);
  std::printf("work beside: p50 %.0f us, p99 %.0f us, max %.0f us (%zu samples)\n", pct(0.5),
              pct(0.99), work_us.empty() ? 0.0 : work_us.back(), work_us.size());
  std::printf("after the recovery: %zu records, %zu distinct, in %.1f s\n", got.size(),
              distinct.size(), recovered);
  client.Fini();
  return 0;
}
