#pragma once
// brask/server/closer.h: the closer registry and the shutdown sequence.
//
// Every long-lived component that must be stopped registers a closer (Killer) under a handle
// and a priority marker "__0" ... "__4". DeathSentence() runs one shutdown sequence:
//   "__0" killerFirstPriority, "__1" killerHighPriority  - first sequence only
//   "__2" killerNormalPriority                           - every sequence
//   "__3" killerLowPriority                              - first sequence only
//   "__4" killerLastPriority                             - every sequence
// A key (handle + marker) matches every marker it contains. Within a priority closers run one
// after the other in no fixed order. Each server's registry belongs to its ToolBox; the signal
// task (process.h) runs the sequences of the servers that Run attached to it.
//
// The first-priority closers (the registration's removal, the logout from load reporting, the
// session manager's wait) run one after the other on a task of their own, under one shared
// deadline of kFirstPriorityBound for their ZooKeeper steps (base::StopBound; a local wait among
// them, such as the session manager's wait for its report task, is paused out). The sequence waits
// for them, unless `hurry` says that a further stop signal came: it then moves on at once and
// leaves them to finish by themselves.
//
// Thread-safety: Add takes the write lock, DeathSentence holds the read lock while closers run,
// so a closer must not register a closer. Closers run on the caller's task (the signal task),
// the first-priority ones on their own, while request tasks may still run; each closer guards
// its own state. DeathSentence blocks for as long as the closers do (see above for priority 0).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

namespace brask::server {

// A component that can be closed at shutdown.
class Killer {
 public:
  virtual ~Killer() = default;
  virtual void Closeout() = 0;
};

// A Killer made from a plain function.
class killerWrapper final : public Killer {
 public:
  explicit killerWrapper(std::function<void()> callback) : callback_(std::move(callback)) {}
  void Closeout() override {
    if (callback_) callback_();
  }

 private:
  std::function<void()> callback_;
};

inline constexpr char kKillerFirst[] = "__0";
inline constexpr char kKillerHigh[] = "__1";
inline constexpr char kKillerNormal[] = "__2";
inline constexpr char kKillerLow[] = "__3";
inline constexpr char kKillerLast[] = "__4";
inline constexpr std::chrono::milliseconds kFirstPriorityBound{3000};

class CloserRegistry {
 public:
  // Where the sequence's lines go; the process's registry writes them to standard error.
  using LineSink = std::function<void(const std::string&)>;
  explicit CloserRegistry(LineSink sink) : sink_(std::move(sink)) {}
  CloserRegistry(const CloserRegistry&) = delete;
  CloserRegistry& operator=(const CloserRegistry&) = delete;

  // Registers under handle + priority, replacing an earlier closer with the same key.
  void Add(const std::string& priority, const std::string& handle, std::shared_ptr<Killer> k);
  void Add(const std::string& priority, const std::string& handle, std::function<void()> fn);
  // Runs one shutdown sequence (see above). hurry, polled while the first priority runs: true
  // once a further stop signal came.
  void DeathSentence(const std::function<bool()>& hurry = {});

  std::size_t size() const;
  bool Has(const std::string& key) const;

 private:
  void RunPriority(const std::string& marker, const char* name);
  void RunFirstPriority(const std::function<bool()>& hurry);

  LineSink sink_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Killer>> list_;  // guarded by mu_
  mutable std::mutex seq_mu_;                            // one sequence at a time
  bool first_done_ = false;                              // guarded by seq_mu_
};

}  // namespace brask::server
