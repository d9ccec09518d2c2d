#include "luac_framework/lib/portable/zarvo/zarvo_threadpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test/support/log_ring.h"

namespace {

using zarvo::testing::LogRing;

// A flag one thread raises and another waits for, with a deadline.
class Latch {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

class ThreadPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ZarvoThreadPool_Init(), 0); }
  void TearDown() override { ZarvoThreadPool_Uninit(); }
  LogRing log_;
};

// The job of most tests: waits for messages of kinds 1 and 2 (in that priority), records them
// and returns on a message whose payload is null.
struct Receiver {
  ZarvoThread* self = nullptr;
  std::vector<std::pair<int, intptr_t>> got;
  Latch started, finished;
  std::vector<int> kinds = {1, 2};
  Latch* gate = nullptr;  // when set, the job waits for it before it reads messages

  static void Run(void* arg) {
    auto* r = static_cast<Receiver*>(arg);
    r->self = ZarvoThreadPool_Self();
    r->started.Open();
    if (r->gate != nullptr) r->gate->Wait();
    for (;;) {
      TQueMessage* m = ZarvoThread_WaitMessages(
          r->self, r->kinds.data(), static_cast<int>(r->kinds.size()), ZARVO_THREAD_WAIT_FOREVER);
      if (m == nullptr) continue;
      const auto payload = reinterpret_cast<intptr_t>(m->payload);
      r->got.emplace_back(m->kind, payload);
      cOOPCallBack_Try(&m->done, nullptr);
      TQueMessage_Release(m);
      if (payload == 0) break;
    }
    r->finished.Open();
  }
};

TQueMessage* Msg(int kind, intptr_t payload, cOOPCallbackFunc done = nullptr,
                 void* done_data = nullptr) {
  return TQueMessage_New(kind, reinterpret_cast<void*>(payload), nullptr, done, done_data);
}

// The result of a post that is to be refused (the message stays the caller's).
int Refused(ZarvoThread* t, TQueMessage* m) {
  const int rc = ZarvoThread_PostMessage(t, m);
  if (rc != 0) TQueMessage_Release(m);
  return rc;
}

TEST_F(ThreadPoolTest, JobsRunAndThreadsAreReused) {
  Latch gate;
  Receiver r;
  r.gate = &gate;
  ZarvoThread* t = ZarvoThreadPool_Alloc("worker", Receiver::Run, &r);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->state, ZARVO_THREAD_RUN);  // the job has been taken when Alloc returns
  EXPECT_STREQ(ZarvoThread_GetJobName(t), "worker");
  ASSERT_TRUE(r.started.Wait());
  EXPECT_EQ(r.self, t);
  EXPECT_EQ(ZarvoThreadPool_Self(), nullptr);  // not a pool thread
  // Queued before the job reads: kind 2 then kind 1; the job asks for {1, 2}.
  ASSERT_EQ(ZarvoThread_PostMessage(t, Msg(2, 20)), 0);
  ASSERT_EQ(ZarvoThread_PostMessage(t, Msg(1, 10)), 0);
  ASSERT_EQ(ZarvoThread_PostMessage(t, Msg(2, 0)), 0);
  gate.Open();
  ASSERT_TRUE(r.finished.Wait());
  EXPECT_EQ(r.got, (std::vector<std::pair<int, intptr_t>>{{1, 10}, {2, 20}, {2, 0}}));

  EXPECT_EQ(ZarvoThreadPool_Free(t), 0);  // after the job returned and the stop was handled
  EXPECT_EQ(t->state, ZARVO_THREAD_IDLE);
  EXPECT_EQ(Refused(t, Msg(1, 1)), ZARVO_ERROR_INVALID_STATE);

  Receiver again;
  ZarvoThread* t2 = ZarvoThreadPool_Alloc("second", Receiver::Run, &again);
  EXPECT_EQ(t2, t);  // the same record
  EXPECT_STREQ(ZarvoThread_GetJobName(t2), "second");
  ASSERT_EQ(ZarvoThread_PostMessage(t2, Msg(1, 0)), 0);
  ASSERT_TRUE(again.finished.Wait());
  EXPECT_EQ(ZarvoThreadPool_Free(t2), 0);

  const std::string log = log_.Take();
  EXPECT_NE(log.find("worker IDLE"), std::string::npos) << log;
  EXPECT_NE(log.find("worker RUN <worker>"), std::string::npos);
  EXPECT_NE(log.find("worker END <worker>"), std::string::npos);
  EXPECT_NE(log.find("worker RUN <second>"), std::string::npos);
  EXPECT_NE(log.find("POST worker:6:1:0"), std::string::npos);  // kind 2 in slot 6, one queued
}

void CountDone(void* counter, void* status) {
  auto* c = static_cast<std::vector<intptr_t>*>(counter);
  c->push_back(reinterpret_cast<intptr_t>(status));
}

void CountRelease(void* payload, void*) { ++*static_cast<int*>(payload); }

TEST_F(ThreadPoolTest, StopReleasesQueuedMessagesAndReportsThem) {
  // A job that returns at once: messages posted while it runs stay queued until the stop.
  Latch release;
  struct Job {
    Latch* release;
    static void Run(void* arg) { static_cast<Job*>(arg)->release->Wait(); }
  } job{&release};
  ZarvoThread* t = ZarvoThreadPool_Alloc("stopper", Job::Run, &job);
  ASSERT_NE(t, nullptr);
  std::vector<intptr_t> done;
  int released = 0;
  for (int i = 0; i < 3; ++i) {
    TQueMessage* m = TQueMessage_New(5, &released, CountRelease, CountDone, &done);
    ASSERT_EQ(ZarvoThread_PostMessage(t, m), 0);
  }
  release.Open();
  ASSERT_EQ(ZarvoThreadPool_Free(t), 0);
  EXPECT_EQ(released, 3);
  EXPECT_EQ(done, (std::vector<intptr_t>(3, ZARVO_ERROR_ENGINE_NOT_ACTIVE)));
}

TEST_F(ThreadPoolTest, WaitingAndPostingRules) {
  struct Job {
    ZarvoThread* self = nullptr;
    TQueMessage* timed_out = reinterpret_cast<TQueMessage*>(1);
    std::chrono::steady_clock::duration waited{};
    Latch ready, go, done;
    static void Run(void* arg) {
      auto* j = static_cast<Job*>(arg);
      j->self = ZarvoThreadPool_Self();
      const int kinds[] = {3};
      const auto start = std::chrono::steady_clock::now();
      j->timed_out = ZarvoThread_WaitMessages(j->self, kinds, 1, 100);
      j->waited = std::chrono::steady_clock::now() - start;
      j->ready.Open();
      j->go.Wait();
      j->done.Open();
    }
  } job;
  ZarvoThread* t = ZarvoThreadPool_Alloc("rules", Job::Run, &job);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(job.ready.Wait());
  EXPECT_EQ(job.timed_out, nullptr);
  EXPECT_GE(job.waited, std::chrono::milliseconds(100));

  const int kinds[] = {1};
  EXPECT_EQ(ZarvoThread_WaitMessages(t, kinds, 1, 1000), nullptr);  // not the pool thread

  EXPECT_EQ(Refused(nullptr, Msg(1, 1)), ZARVO_ERROR_INVALID_HANDLE);
  for (int kind : {0, 65, -1}) {
    TQueMessage* m = Msg(kind, 1);
    EXPECT_EQ(ZarvoThread_PostMessage(t, m), ZARVO_ERROR_INVALID_PARA) << kind;
    TQueMessage_Release(m);
  }
  EXPECT_EQ(ZarvoThread_PostMessage(t, nullptr), ZARVO_ERROR_INVALID_PARA);

  // Cancel keeps the odd payloads, in order, and reports the others released.
  std::vector<intptr_t> done;
  for (intptr_t i = 1; i <= 6; ++i) {
    ASSERT_EQ(ZarvoThread_PostMessage(t, Msg(7, i, CountDone, &done)), 0);
  }
  auto keep_odd = [](void*, TQueMessage* m) {
    return (reinterpret_cast<intptr_t>(m->payload) % 2 == 0) ? 1 : 0;
  };
  EXPECT_EQ(ZarvoThread_CancelMessage(t, 7, keep_odd, nullptr), 0);
  EXPECT_EQ(done, (std::vector<intptr_t>(3, ZARVO_ERROR_ENGINE_NOT_ACTIVE)));
  std::vector<intptr_t> left;
  for (Qorvlist_node* n = t->slots[11].queue.items.head; n != nullptr; n = n->next) {
    left.push_back(reinterpret_cast<intptr_t>(static_cast<TQueMessage*>(n->data)->payload));
  }
  EXPECT_EQ(left, (std::vector<intptr_t>{1, 3, 5}));
  EXPECT_EQ(ZarvoThread_CancelMessage(t, 0, nullptr, nullptr), ZARVO_ERROR_INVALID_PARA);
  EXPECT_EQ(ZarvoThread_CancelMessage(t, 65, nullptr, nullptr), ZARVO_ERROR_INVALID_PARA);
  EXPECT_EQ(ZarvoThread_CancelMessage(nullptr, 7, nullptr, nullptr), ZARVO_ERROR_INVALID_HANDLE);
  EXPECT_EQ(ZarvoThread_CancelMessage(t, 7, nullptr, nullptr), 0);  // no filter: all go
  EXPECT_EQ(t->slots[11].queue.items.size, 0u);
  EXPECT_EQ(done.size(), 6u);

  job.go.Open();
  ASSERT_TRUE(job.done.Wait());
  EXPECT_EQ(ZarvoThreadPool_Free(t), 0);
  EXPECT_EQ(ZarvoThreadPool_Free(nullptr), ZARVO_ERROR_INVALID_HANDLE);
  EXPECT_EQ(ZarvoThread_GetJobName(nullptr), nullptr);
}

// The thread takes the messages queued behind one of a kind together. A kind earlier in the
// order that comes meanwhile is still served first, a cancel still reaches them, and a stop
// after the job returned still releases them.
TEST_F(ThreadPoolTest, MessagesTakenTogetherKeepOrderCancelAndStop) {
  enum { kHold = 100, kReturn = -1 };
  struct Server {
    ZarvoThread* self = nullptr;
    std::vector<std::pair<int, intptr_t>> got;
    Latch gate, held, resume, finished;
    static void Run(void* arg) {
      auto* s = static_cast<Server*>(arg);
      s->self = ZarvoThreadPool_Self();
      s->gate.Wait();
      const int kinds[] = {1, 2};
      for (;;) {
        TQueMessage* m = ZarvoThread_WaitMessages(s->self, kinds, 2, ZARVO_THREAD_WAIT_FOREVER);
        if (m == nullptr) continue;
        const auto payload = reinterpret_cast<intptr_t>(m->payload);
        s->got.emplace_back(m->kind, payload);
        cOOPCallBack_Try(&m->done, nullptr);
        TQueMessage_Release(m);
        if (payload == kHold) {
          s->held.Open();
          s->resume.Wait();
        }
        if (payload == 0 || payload == kReturn) break;
      }
      s->finished.Open();
    }
  };
  auto release_even = [](void*, TQueMessage* m) {
    const auto p = reinterpret_cast<intptr_t>(m->payload);
    return p > 0 && p % 2 == 0 ? 1 : 0;
  };
  using Got = std::vector<std::pair<int, intptr_t>>;
  struct Case {
    const char* name;
    intptr_t first;  // kHold or kReturn
    bool earlier;    // a kind-1 message while the first is served
    bool cancel;     // a cancel of the even ones while the first is served
    Got want;
    std::vector<intptr_t> released;  // status of 21, 22, 23, 24 (-1: served)
  } cases[] = {
      {"earlier kind",
       kHold,
       true,
       false,
       {{2, kHold}, {1, 11}, {2, 21}, {2, 22}, {2, 23}, {2, 24}, {2, 0}},
       {0, 0, 0, 0}},
      {"cancel",
       kHold,
       false,
       true,
       {{2, kHold}, {2, 21}, {2, 23}, {2, 0}},
       {0, ZARVO_ERROR_ENGINE_NOT_ACTIVE, 0, ZARVO_ERROR_ENGINE_NOT_ACTIVE}},
      {"stop",
       kReturn,
       false,
       false,
       {{2, kReturn}},
       std::vector<intptr_t>(4, ZARVO_ERROR_ENGINE_NOT_ACTIVE)},
  };
  for (const Case& c : cases) {
    Server s;
    ZarvoThread* t = ZarvoThreadPool_Alloc("batch", Server::Run, &s);
    ASSERT_NE(t, nullptr);
    intptr_t status[4] = {-1, -1, -1, -1};
    auto store = [](void* slot, void* st) {
      *static_cast<intptr_t*>(slot) = st == nullptr ? 0 : reinterpret_cast<intptr_t>(st);
    };
    ASSERT_EQ(ZarvoThread_PostMessage(t, Msg(2, c.first)), 0);
    for (int i = 0; i < 4; ++i)
      ASSERT_EQ(ZarvoThread_PostMessage(t, Msg(2, 21 + i, store, &status[i])), 0);
    if (c.first == kHold) {
      ASSERT_EQ(ZarvoThread_PostMessage(t, Msg(2, 0)), 0);
    }
    s.gate.Open();
    if (c.first == kHold) {
      ASSERT_TRUE(s.held.Wait()) << c.name;
      if (c.earlier) {
        ASSERT_EQ(ZarvoThread_PostMessage(t, Msg(1, 11)), 0);
      }
      if (c.cancel) {
        EXPECT_EQ(ZarvoThread_CancelMessage(t, 2, release_even, nullptr), 0);
      }
      s.resume.Open();
    }
    ASSERT_TRUE(s.finished.Wait()) << c.name;
    EXPECT_EQ(ZarvoThreadPool_Free(t), 0);
    EXPECT_EQ(s.got, c.want) << c.name;
    EXPECT_EQ(std::vector<intptr_t>(status, status + 4), c.released) << c.name;
  }
}

TEST_F(ThreadPoolTest, UninitWarnsAboutThreadsStillOut) {
  Latch go;
  struct Job {
    Latch* go;
    static void Run(void* arg) { static_cast<Job*>(arg)->go->Wait(); }
  } job{&go};
  ZarvoThread* idle = ZarvoThreadPool_Alloc("idle", Job::Run, &job);
  ZarvoThread* out = ZarvoThreadPool_Alloc("out", Job::Run, &job);
  ASSERT_NE(idle, nullptr);
  ASSERT_NE(out, nullptr);
  go.Open();
  ASSERT_EQ(ZarvoThreadPool_Free(idle), 0);
  log_.Take();
  ASSERT_EQ(ZarvoThreadPool_Uninit(), 0);
  const std::string log = log_.Take();
  EXPECT_NE(log.find("[WAR]"), std::string::npos) << log;
  EXPECT_NE(log.find("THREAD LEAK!!!"), std::string::npos);
  EXPECT_NE(log.find("idle DEAD"), std::string::npos);
  EXPECT_EQ(log.find("out DEAD"), std::string::npos);  // handed out: not stopped
  EXPECT_EQ(ZarvoThreadPool_Free(out), 0);             // stopped by hand, so that it logs no more
  // The leaked thread still ends its job; a new pool works.
  ASSERT_EQ(ZarvoThreadPool_Init(), 0);
  Receiver r;
  ZarvoThread* t = ZarvoThreadPool_Alloc("fresh", Receiver::Run, &r);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(ZarvoThread_PostMessage(t, Msg(1, 0)), 0);
  ASSERT_TRUE(r.finished.Wait());
  EXPECT_EQ(ZarvoThreadPool_Free(t), 0);
}

TEST_F(ThreadPoolTest, ManySendersOneReceiver) {
  Receiver r;
  r.kinds = {1};
  ZarvoThread* t = ZarvoThreadPool_Alloc("many", Receiver::Run, &r);
  ASSERT_NE(t, nullptr);
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([t, s] {
      for (int i = 1; i <= 500; ++i) {
        ASSERT_EQ(ZarvoThread_PostMessage(t, Msg(1, s * 1000 + i)), 0);
      }
    });
  }
  for (auto& th : senders) th.join();
  ASSERT_EQ(ZarvoThread_PostMessage(t, Msg(1, 0)), 0);
  ASSERT_TRUE(r.finished.Wait());
  ASSERT_EQ(r.got.size(), 2001u);
  // Each sender's messages arrive in the order it posted them.
  int last[4] = {0, 0, 0, 0};
  for (size_t i = 0; i + 1 < r.got.size(); ++i) {
    const int s = static_cast<int>(r.got[i].second / 1000);
    const int n = static_cast<int>(r.got[i].second % 1000);
    EXPECT_EQ(n, last[s] + 1);
    last[s] = n;
  }
  EXPECT_EQ(ZarvoThreadPool_Free(t), 0);
}

}  // namespace
