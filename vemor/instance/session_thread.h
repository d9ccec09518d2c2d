#pragma once
// The thread a pool record runs its session workers on. Making a thread for every session costs
// more than a short session itself; this one is made at the record's first session and then
// waits for the next one. Only the parts of a thread's interface that the record uses: start a
// worker, ask it to stop, wait for it to have returned, give a stuck one up.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vemor::instance {

class SessionThread {
 public:
  SessionThread() = default;
  // Ends the thread once its current worker (if any) has returned; waits for that unless called
  // on the thread itself (the worker held the last reference to the owner).
  ~SessionThread();
  SessionThread(const SessionThread&) = delete;
  SessionThread& operator=(const SessionThread&) = delete;

  // Runs `job` on the thread with a fresh stop token. The previous worker has been joined.
  // With `wake` false the thread is not woken for it: the job starts at the next Wake or
  // request_stop (a worker whose first step would only wait for its start signal saves the
  // thread a turn), or at once when the thread is new.
  void Run(std::function<void(std::stop_token)> job, bool wake = true);
  // Starts a job that Run left waiting (nothing otherwise).
  void Wake();
  // A worker was started and has been neither joined nor given up.
  bool joinable() const { return joinable_; }
  // The caller is the thread the workers run on.
  bool on_this_thread() const;
  // Asks the current worker to stop (its stop token).
  void request_stop();
  // Waits until the current worker has returned and its function, with what it holds, is gone.
  void join();
  // Gives the thread up to a worker that does not return: it ends after it; the next Run starts
  // a new thread.
  void detach();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void(std::stop_token)> job;  // guarded by mu; the worker to start
    bool has_job = false;                      // guarded by mu
    bool running = false;                      // guarded by mu; started and not yet gone
    bool quit = false;                         // guarded by mu; end after the current worker
    std::stop_source stop;                     // guarded by mu; the current worker's
    std::thread::id tid;                       // guarded by mu
  };
  static void Loop(std::shared_ptr<State> s);

  std::shared_ptr<State> s_ = std::make_shared<State>();
  std::thread thread_;
  bool joinable_ = false;
};

}  // namespace vemor::instance
