#pragma once
// LibraryLog: a telemetry library's log interface served by a framework Logger through
// customLogImpl. The tracing and the event libraries each declare a CustomLogInterface whose
// Debugf, Infof and Errorf take a format and its arguments; one template serves both. Without a
// logger the lines are dropped. Thread-safe as the Logger is; the adapter owns a reference to it.
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "brask/utils/logger.h"

namespace brask::utils {

template <typename Interface>
class LibraryLog final : public Interface {
 public:
  explicit LibraryLog(std::shared_ptr<Logger> log) : impl_(std::move(log)) {}
  void Debugf(std::string_view f, std::span<const base::FmtArg> a) override {
    Forward(LogLevel::kDebug, f, a);
  }
  void Infof(std::string_view f, std::span<const base::FmtArg> a) override {
    Forward(LogLevel::kInfo, f, a);
  }
  void Errorf(std::string_view f, std::span<const base::FmtArg> a) override {
    Forward(LogLevel::kError, f, a);
  }

 private:
  void Forward(LogLevel l, std::string_view f, std::span<const base::FmtArg> a) {
    if (impl_.logger()) impl_.logger()->LogfArgs(l, LogMsg(f), a.data(), a.size());
  }
  customLogImpl impl_;
};

}  // namespace brask::utils
