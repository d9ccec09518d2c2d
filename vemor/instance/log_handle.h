#pragma once
// LogHandle: the engine core's logger handle. It is never null: a record or pool built without a
// logger holds an empty handle, whose calls do nothing, so that callers never test for a logger.
// Copy freely; thread-safe as the logger it refers to.
#include <memory>
#include <utility>

#include "brask/utils/logger.h"

namespace vemor::instance {

class LogHandle {
 public:
  LogHandle() = default;
  explicit LogHandle(std::shared_ptr<brask::utils::Logger> log) : log_(std::move(log)) {}

  bool Enabled(brask::utils::LogLevel l) const { return log_ && log_->Enabled(l); }

  template <typename... A>
  void Debugw(brask::utils::LogMsg m, A&&... a) const {
    if (log_) log_->Debugw(m, std::forward<A>(a)...);
  }
  template <typename... A>
  void Infow(brask::utils::LogMsg m, A&&... a) const {
    if (log_) log_->Infow(m, std::forward<A>(a)...);
  }
  template <typename... A>
  void Warnw(brask::utils::LogMsg m, A&&... a) const {
    if (log_) log_->Warnw(m, std::forward<A>(a)...);
  }
  template <typename... A>
  void Errorw(brask::utils::LogMsg m, A&&... a) const {
    if (log_) log_->Errorw(m, std::forward<A>(a)...);
  }
  // Pair lists {{"k", v}, ...}.
  void Debugw(brask::utils::LogMsg m, std::initializer_list<brask::utils::LogField> kv) const {
    if (log_) log_->Debugw(m, kv);
  }
  void Infow(brask::utils::LogMsg m, std::initializer_list<brask::utils::LogField> kv) const {
    if (log_) log_->Infow(m, kv);
  }
  void Errorw(brask::utils::LogMsg m, std::initializer_list<brask::utils::LogField> kv) const {
    if (log_) log_->Errorw(m, kv);
  }
  template <typename... A>
  void Infof(brask::utils::LogMsg m, const A&... a) const {
    if (log_) log_->Infof(m, a...);
  }
  template <typename... A>
  void Errorf(brask::utils::LogMsg m, const A&... a) const {
    if (log_) log_->Errorf(m, a...);
  }

 private:
  std::shared_ptr<brask::utils::Logger> log_;  // empty: nothing is logged
};

}  // namespace vemor::instance
