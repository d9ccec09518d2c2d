// Message round trips between two pool threads against a bare mutex and condition-variable
// ping-pong between two threads, in one run (interleaved rounds, medians). Goal: <= 1.5x.
//   ninja luac_pool_bench && ./bench/luac_pool_bench [round trips per round]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "luac_framework/lib/portable/zarvo/zarvo_threadpool.h"

namespace {

using Clock = std::chrono::steady_clock;

struct PoolPair {
  ZarvoThread* a = nullptr;
  ZarvoThread* b = nullptr;
  long trips = 0;
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  bool done = false;
  double seconds = 0;
};

// Thread b: answers every message with one of its own; a null payload ends it.
void Echo(void* arg) {
  auto* p = static_cast<PoolPair*>(arg);
  ZarvoThread* self = ZarvoThreadPool_Self();
  const int kinds[] = {1};
  for (;;) {
    TQueMessage* m = ZarvoThread_WaitMessages(self, kinds, 1, ZARVO_THREAD_WAIT_FOREVER);
    if (m == nullptr) continue;
    void* payload = m->payload;
    TQueMessage_Release(m);
    ZarvoThread_PostMessage(p->a, TQueMessage_New(1, payload, nullptr, nullptr, nullptr));
    if (payload == nullptr) return;
  }
}

// Thread a: waits for the start, then runs the round trips.
void Drive(void* arg) {
  auto* p = static_cast<PoolPair*>(arg);
  ZarvoThread* self = ZarvoThreadPool_Self();
  {
    std::unique_lock<std::mutex> l(p->m);
    p->cv.wait(l, [p] { return p->ready; });
  }
  const int kinds[] = {1};
  const auto start = Clock::now();
  for (long i = 1; i <= p->trips; ++i) {
    ZarvoThread_PostMessage(
        p->b, TQueMessage_New(1, reinterpret_cast<void*>(i), nullptr, nullptr, nullptr));
    TQueMessage* m = ZarvoThread_WaitMessages(self, kinds, 1, ZARVO_THREAD_WAIT_FOREVER);
    TQueMessage_Release(m);
  }
  p->seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ZarvoThread_PostMessage(p->b, TQueMessage_New(1, nullptr, nullptr, nullptr, nullptr));
  TQueMessage_Release(ZarvoThread_WaitMessages(self, kinds, 1, ZARVO_THREAD_WAIT_FOREVER));
  std::lock_guard<std::mutex> l(p->m);
  p->done = true;
  p->cv.notify_all();
}

double PoolRound(long trips) {
  PoolPair p;
  p.trips = trips;
  p.a = ZarvoThreadPool_Alloc("bench_a", Drive, &p);
  p.b = ZarvoThreadPool_Alloc("bench_b", Echo, &p);
  {
    std::lock_guard<std::mutex> l(p.m);
    p.ready = true;
    p.cv.notify_all();
  }
  {
    std::unique_lock<std::mutex> l(p.m);
    p.cv.wait(l, [&] { return p.done; });
  }
  ZarvoThreadPool_Free(p.a);
  ZarvoThreadPool_Free(p.b);
  return p.seconds;
}

// Two threads handing one token back and forth through a mutex and two condition variables.
double BareRound(long trips) {
  std::mutex m;
  std::condition_variable to_b, to_a;
  long token = 0;  // odd: b's turn; even: a's turn
  std::thread b([&] {
    for (long i = 0; i < trips; ++i) {
      std::unique_lock<std::mutex> l(m);
      to_b.wait(l, [&] { return token % 2 == 1; });
      ++token;
      to_a.notify_one();
    }
  });
  const auto start = Clock::now();
  for (long i = 0; i < trips; ++i) {
    std::unique_lock<std::mutex> l(m);
    ++token;
    to_b.notify_one();
    to_a.wait(l, [&] { return token % 2 == 0; });
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  b.join();
  return s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long trips = argc > 1 ? std::atol(argv[1]) : 20000;
  ZarvoThreadPool_Init();
  std::vector<double> pool, bare;
  PoolRound(trips / 10);  // warm-up: threads made once, then reused
  BareRound(trips / 10);
  for (int round = 0; round < 7; ++round) {
    pool.push_back(PoolRound(trips));
    bare.push_back(BareRound(trips));
  }
  ZarvoThreadPool_Uninit();
  const double p = Median(pool) / trips * 1e6;
  const double b = Median(bare) / trips * 1e6;
  std::printf(
      "round trip (median of 7 x %ld): pool threads %.2f us, mutex+condvar %.2f us, "
      "ratio %.2fx (goal <= 1.5x)\n",
      trips, p, b, p / b);
  return 0;
}
