// Flush from 8 threads into sender queues with room, against the same threads pushing the same
// events straight into a bare base::Chan with TryPush, in the same run. Prints ns per event for
// each and the ratio Flush / TryPush.
//   ninja -C build/release zandle_flush_bench && build/release/bench/zandle_flush_bench [events per
//   thread] [threads]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "korrin/zandle/event.h"
#include "korrin/zandle/settings.h"
#include "korrin/zandle/state.h"

namespace {

using korrin::zandle::EventData;
using korrin::zandle::EventQueue;
using Clock = std::chrono::steady_clock;
int kThreads = 8;

template <typename F>
double NsPerEvent(std::size_t per_thread, F&& push) {
  std::vector<std::thread> threads;
  const auto begin = Clock::now();
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { push(t, per_thread); });
  for (auto& th : threads) th.join();
  const auto ns = std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
  return ns / static_cast<double>(per_thread * kThreads);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t per_thread = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  if (argc > 2) kThreads = std::atoi(argv[2]);
  const std::size_t total = per_thread * kThreads;
  korrin::zandle::Settings s;  // no logger: Flush's own cost
  s.BuffSize = static_cast<std::int32_t>(total);
  korrin::zandle::SetSettings(s);

  std::vector<std::vector<std::shared_ptr<EventData>>> events(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (std::size_t i = 0; i < per_thread; ++i)
      events[t].push_back(korrin::zandle::newEvent(1, "0123456789abcd18bcfe56800xxxxxxx"));
  }

  korrin::zandle::Queues queues;
  for (int i = 0; i < 4; ++i) queues.senders.push_back(std::make_shared<EventQueue>(total));
  korrin::zandle::InstallQueues(queues);
  const double flush = NsPerEvent(per_thread, [&](int t, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) (void)events[t][i]->Flush();
  });

  EventQueue bare(total);
  const double push = NsPerEvent(per_thread, [&](int t, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) bare.TryPush(events[t][i]);
  });
  std::printf("Flush   %8.1f ns/event\nTryPush %8.1f ns/event\nratio   %8.2f\n", flush, push,
              flush / push);
  return 0;
}
