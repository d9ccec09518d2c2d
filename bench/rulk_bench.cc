// librulk against the generated Thrift client, one stand-in gateway in this process.
//   ninja -C build/release rulk_bench && build/release/bench/rulk_bench [--calls N] [--rounds R]
// Rows: p50 of rulk_get / rulk_put of 1 KiB next to the bare generated client on one kept
// connection (ratio), and 10,000 asynchronous gets through 1, 4, 16 workers next to as many
// synchronous threads (throughput ratio, median of R rounds).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <vector>

#include "korrin/zandle/hbase/Hbase.h"
#include "rulk/src/rulk.h"
#include "tests/peers/hbase_gateway/hbase_gateway.h"

namespace {

namespace ht = korrin::zandle::hbase_thrift;
using Clock = std::chrono::steady_clock;

// Takes its own copy, so sorting leaves the caller's samples in order. An even count yields the
// upper of the two middle values: of 4 samples, the third smallest. Empty input yields 0.
double P50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs f once on the calling thread and returns fractional microseconds; whatever f does,
// including building arguments, is in the figure.
template <typename F>
double TimeUs(F f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Names the same cell that the bare client addresses as row "row", column "f:q", so both sides
// read and write the same data.
const HbaseKeys kKeys{"bench", "row", "f", "q"};
const std::string kValue(1024, 'v');

// Writes both files into the current directory, so main must have changed into its temporary
// folder first. Each stream is a temporary, closed at the end of its statement, so the contents
// are on file before rulk_initialize runs.
void Start(const peers::HbaseGateway& gw, int workers) {
  rulk_uninitialize();
  std::ofstream("rulk.cfg") << "[rulk]\nservice_name = hbase\nservice_tag = t\n"
                               "service_http = 127.0.0.1:1\nasync_workers = "
                            << workers << "\n";
  std::ofstream("service.conf") << "[hbase]\nt = " << gw.address() << "\n";
  if (int rc = rulk_initialize("rulk.cfg"); rc != 0) {
    std::fprintf(stderr, "rulk_initialize: %d\n", rc);
    std::exit(1);
  }
}

std::mutex g_mu;
std::condition_variable g_cv;
// Callbacks still outstanding in the current asynchronous run; read and written under g_mu.
int g_left = 0;

// Counts down on a failed get too, so that main's wait still ends.
int OnGet(const HbaseKeys*, const char*, const void*, int, int status, int) {
  std::lock_guard lk(g_mu);
  if (status != 0) std::fprintf(stderr, "async get: %d\n", status);
  if (--g_left == 0) g_cv.notify_all();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 2000;
  int rounds = 3;
  // A flag in last place has no value after it and is ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[++i]));
  }
  // Static, so that the captureless exit handler can still name it after main has returned;
  // mkdtemp fills in the X's in place.
  static char dir[] = "/tmp/rulk_bench_XXXXXX";  // the library's files; removed at exit
  if (::mkdtemp(dir) == nullptr || ::chdir(dir) != 0) return 1;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  peers::HbaseGateway gw;
  gw.CreateTable("bench", "f");
  Start(gw, 1);

  // The generated client on one kept connection.
  auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", gw.port());
  auto transport =
      std::make_shared<apache::thrift::transport::TBufferedTransport>(socket, 512, 512);
  ht::HbaseClient client(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport));
  transport->open();
  ht::Mutation m;
  m.column = "f:q";
  m.value = kValue;
  std::vector<double> bare_put, bare_get, lib_put, lib_get;
  // The four operations take turns within each pass, so drift in machine load reaches all four.
  // The put comes first, so the cell exists before the first get.
  for (int i = 0; i < calls; ++i) {
    bare_put.push_back(TimeUs([&] {
      client.mutateRow("bench", "row", {m}, {{"hbase.sync", "true"}});
    }));
    std::vector<ht::TRowResult> rows;
    bare_get.push_back(
        TimeUs([&] { client.getRowWithColumns(rows, "bench", "row", {"f:q"}, {}); }));
    lib_put.push_back(TimeUs([&] {
      if (rulk_put(&kKeys, kValue.data(), 1024, 0, nullptr) != 0) std::abort();
    }));
    // Releasing the buffer is part of the timed library get.
    lib_get.push_back(TimeUs([&] {
      void* buf = nullptr;
      int len = 0;
      if (rulk_get(&kKeys, &buf, &len, nullptr) != 0 || len != 1024) std::abort();
      rulk_get_free_buffer(&buf);
    }));
  }
  std::printf("%-28s %10s %10s %7s\n", "1 KiB, p50 us", "generated", "librulk", "ratio");
  // Library time over generated-client time: 150 us against 100 us prints 1.50, so lower is
  // better.
  std::printf("%-28s %10.1f %10.1f %7.2f\n", "get", P50(bare_get), P50(lib_get),
              P50(lib_get) / P50(bare_get));
  std::printf("%-28s %10.1f %10.1f %7.2f\n", "put", P50(bare_put), P50(lib_put),
              P50(lib_put) / P50(bare_put));

  // Each size runs `rounds` times, synchronous and asynchronous in turn, so that a passing
  // load on the machine weighs on both sides alike; the medians are shown.
  const int kGets = 10000;
  std::printf("%-28s %10s %10s %7s\n", "10000 gets, per second", "sync thr", "async", "ratio");
  for (int n : {1, 4, 16}) {
    Start(gw, n);
    std::vector<double> sync_rates, async_rates;
    for (int r = 0; r < rounds; ++r) {
      // Shared ticket counter: fetch_add returns the old value, so tickets 0 to 9999 are each used
      // once. Each thread then draws one more and stops; 4 threads leave it at 10004.
      std::atomic<int> next{0};
      const double sync_us = TimeUs([&] {
        std::vector<std::thread> ts;
        for (int t = 0; t < n; ++t) {
          ts.emplace_back([&] {
            while (next.fetch_add(1) < kGets) {
              void* buf = nullptr;
              int len = 0;
              if (rulk_get(&kKeys, &buf, &len, nullptr) != 0) std::abort();
              rulk_get_free_buffer(&buf);
            }
          });
        }
        for (auto& t : ts) t.join();
      });
      const double async_us = TimeUs([&] {
        {
          // The full count must be set before the first submission, because callbacks may run
          // while the loop is still submitting. The lock is dropped first so they can take it.
          std::lock_guard lk(g_mu);
          g_left = kGets;
        }
        for (int i = 0; i < kGets; ++i) {
          if (rulk_get_async(&kKeys, OnGet, nullptr) != 0) std::abort();
        }
        std::unique_lock lk(g_mu);
        // The predicate also covers a last callback that finished before this wait began.
        g_cv.wait(lk, [] { return g_left == 0; });
      });
      // Microseconds to seconds: 2,000,000 us gives 10000 / 2 = 5000 gets per second.
      sync_rates.push_back(kGets / (sync_us * 1e-6));
      async_rates.push_back(kGets / (async_us * 1e-6));
    }
    const double sync_rate = P50(sync_rates), async_rate = P50(async_rates);
    // Here the ratio is asynchronous over synchronous rate, so higher favours the workers.
    std::printf("%-28s %10.0f %10.0f %7.2f\n", (std::to_string(n) + " workers / threads").c_str(),
                sync_rate, async_rate, async_rate / sync_rate);
  }
  rulk_uninitialize();
  return 0;
}
