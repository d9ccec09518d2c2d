#pragma once
// The personal-resource manager: at a session's start it parses which resources the request
// names and fetches them in the background (50 fetch tasks over one dispatch queue of 1000,
// spilling into a backup list that a flush task feeds back in order), handing each result to the
// session's own queue; an update task revalidates cached resources on request ("AIHotword").
//
// Thread-safety: GetAsync and UpdateAsync run on any request task, concurrently with each other
// and with the manager's tasks. Start and Stop run once, on the service's start and shutdown
// tasks. GetAsync never waits for a fetch; a result queue has one slot per result.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "vemor/resource/backends.h"
#include "vemor/resource/cache.h"
#include "vemor/resource/tags.h"

namespace vemor::resource {

using instance::RespQueue;
using instance::RespQueuePtr;

class Manager {
 public:
  struct Options {
    bool able = true;  // ResourceAble
    int channel = 4;   // ResChannel: the fetch target is 1 only when it is exactly 2
    TagOptions tags;
    std::function<CacheLimits()> limits = CacheLimitsFromSettings;
    std::map<int32_t, CacheL2*> backends;  // empty: the rulk and pst backends
    int fetch_tasks = 50;
    std::size_t queue = 1000;
  };
  static Options OptionsFromSettings();

  Manager() = default;
  ~Manager() { Stop(); }
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  frame::Error Start(const Options& options, std::shared_ptr<brask::utils::Logger> log);
  void Stop();
  // (queue, n) or (null, 0) when nothing is to be fetched.
  // The fetch tasks keep the span until they have tagged it.
  std::pair<RespQueuePtr, int> GetAsync(const StrMap* input, const StrMap& param,
                                        const std::string& fd, int tv_ms, instance::SpanPtr span);
  void UpdateAsync(const StrMap* input, const StrMap& params, TraceSpan* span);

 private:
  struct Meta {
    std::string fd;
    StrMap tags;
    RespQueuePtr callback;
    std::shared_ptr<std::atomic<int>> counting;
    std::chrono::steady_clock::time_point track;
    int waitTime = 0;
    int32_t tg = 0;
    instance::SpanPtr span;
  };
  void exec();
  void flush(std::stop_token st);
  void update(std::stop_token st);
  brask::utils::Logger* log() { return log_.get(); }

  Options options_;
  std::shared_ptr<brask::utils::Logger> log_;
  std::atomic<bool> state_{false};
  int32_t defaultL2_ = 0;
  std::unique_ptr<CacheL2> rulk_, pst_;
  std::unique_ptr<Cache> cache_;
  std::unique_ptr<base::Chan<Meta>> disp_;

  std::mutex cond_mu_;
  std::condition_variable_any cond_;
  std::deque<Meta> backup_;  // guarded by cond_mu_

  std::mutex update_mu_;
  std::condition_variable_any update_cond_;
  std::deque<ResTag> updateRes_;  // guarded by update_mu_

  std::vector<std::jthread> wt_;     // fetch tasks
  std::vector<std::jthread> bakwt_;  // flush and update tasks
};

// The process's manager.
Manager& Mngr();

}  // namespace vemor::resource
