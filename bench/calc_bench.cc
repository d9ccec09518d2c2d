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

namespace {

class NullSink final : public calc::logger::Sink {
 public:
  base::Status Write(std::string_view) override { return base::Status(); }
  base::Status Sync() override { return base::Status(); }
};

// A wire that takes every message and keeps the size of the last one.
class SizeLink final : public calc::Link {
 public:
  explicit SizeLink(std::shared_ptr<std::size_t> size) : size_(std::move(size)) {}
  calc::rmq_adapter::Error Open(const std::string&, const std::string&,
                                std::chrono::milliseconds) override {
    return {};
  }
  calc::rmq_adapter::Error Close() override { return {}; }
  bool HasSocket() const override { return true; }
  calc::rmq_adapter::Error Produce(const calc::rmq_adapter::MTRMessage& msg, bool) override {
    *size_ = msg.Body.size();
    return {};
  }

 private:
  std::shared_ptr<std::size_t> size_;
};

// The size of the message one Calc call with these arguments sends, through a client of its own
// with one producer on SizeLink.
std::size_t MessageSize(const std::shared_ptr<calc::logger::Logger>& log, const std::string& dir) {
  const std::string path = dir + "_size.toml";
  std::ofstream(path) << "[calc]\nqueue_size = 1\nconsume_number = 1\nhosts = [\"127.0.0.1:1\"]"
                         "\ntopic = \"t\"\nenable = true\n";
  auto size = std::make_shared<std::size_t>(0);
  calc::ClientOptions opts;
  opts.log = log;
  opts.links = [size] { return std::unique_ptr<calc::Link>(std::make_unique<SizeLink>(size)); };
  calc::Client client(opts);
  const bool ok = client.Init("", "", "", "", "", true, path).ok() &&
                  client.Calc("appid-0001", "S9", "bytes.txt", 10).code == 0 && client.Fini() == 0;
  ::unlink(path.c_str());
  if (!ok || *size == 0) std::abort();
  return *size;  // Fini waited until the queue was empty and joined the producer
}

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
  const std::size_t size = MessageSize(log, path);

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
