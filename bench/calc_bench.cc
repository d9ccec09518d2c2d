// Metering calls against a bare channel: T threads each make N Calc calls into a queue that
// never fills (no producer), then the same threads offer ready-made messages of the same size
// to a base::Chan of the same capacity. Prints both rates and their ratio (target: >= 0.5).
//   ninja calc_bench && ./bench/calc_bench [calls per thread] [threads]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "calc/calc.h"
#include "calc/calc_testing.h"

namespace {

class NullSink final : public calc::logger::Sink {
 public:
  base::Status Write(std::string_view) override { return base::Status(); }
  base::Status Sync() override { return base::Status(); }
};

template <typename F>
double Rate(int threads, int calls, F body) {
  std::vector<std::thread> ts;
  const auto t0 = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) ts.emplace_back([&, t] { body(t, calls); });
  for (auto& t : ts) t.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return threads * static_cast<double>(calls) / s;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  const std::size_t cap = static_cast<std::size_t>(calls) * threads;

  const std::string path = "/tmp/calc_bench_" + std::to_string(::getpid()) + ".toml";
  std::ofstream(path) << "[calc]\nqueue_size = " << cap
                      << "\nconsume_number = 0\nhosts = [\"127.0.0.1:1\"]\ntopic = \"t\"\n"
                         "enable = true\n";
  auto log = std::make_shared<calc::logger::Logger>(
      calc::logger::Level::kInfo, calc::logger::LogFormat::kJSON,
      std::vector<std::shared_ptr<calc::logger::Sink>>{std::make_shared<NullSink>()});
  calc::ClientOptions opts;
  opts.log = log;
  calc::Client client(opts);
  if (auto st = client.Init("", "", "", "", "", true, path); !st.ok()) {
    std::fprintf(stderr, "init: %s\n", st.text().c_str());
    return 1;
  }
  ::unlink(path.c_str());

  const double calc_rate = Rate(threads, calls, [&](int, int n) {
    for (int i = 0; i < n; ++i) {
      if (client.Calc("appid-0001", "S9", "bytes.txt", 10).code != 0) std::abort();
    }
  });
  const std::size_t size = calc::TEST_Peer::queue(client)->TryPop()->size();

  base::Chan<std::string> chan(cap);
  const std::string ready(size, 'x');
  const double chan_rate = Rate(threads, calls, [&](int, int n) {
    for (int i = 0; i < n; ++i) {
      if (!chan.TryPush(ready)) std::abort();
    }
  });
  std::printf("threads %d, calls per thread %d, message %zu bytes\n", threads, calls, size);
  std::printf("Calc            %12.0f calls/s\n", calc_rate);
  std::printf("Chan.TryPush    %12.0f offers/s\n", chan_rate);
  std::printf("ratio           %12.2f\n", calc_rate / chan_rate);
  return 0;
}
