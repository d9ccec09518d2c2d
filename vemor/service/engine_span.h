#pragma once
// EngineSpan: the engine core's span (instance::TraceSpan) over a framework span handle.
//
// The request's span is borrowed for the call (Borrow); the session's spans "AILoader" and
// "AIWrapper" are children it owns (NewChild: Next with the server type, started, named, tagged
// "sa"). The plug-in's trace callback tags "AIWrapper" from the engine's threads while the
// session's worker uses it, so every operation runs under the span's own lock. EndAndFlush ends
// the span and hands it to the tracing library; the handle is empty afterwards and later tags
// are dropped. The bytes 0x1E and 0x1D, which separate the tag text, become blanks in keys and
// values (they come from clients).
#include <memory>
#include <mutex>
#include <string>

#include "brask/utils/trace.h"
#include "vemor/instance/service_inst.h"

namespace vemor::service {

class EngineSpan final : public instance::TraceSpan {
 public:
  explicit EngineSpan(std::unique_ptr<brask::utils::Span> owned);
  // A wrapper of the call's span (nullptr for none); span must outlive the wrapper's use.
  static instance::SpanPtr Borrow(brask::utils::Span* span);

  void WithTag(const std::string& key, const std::string& value) override;
  std::string Meta() const override;
  instance::SpanPtr NewChild(const std::string& name) override;
  void EndAndFlush();

 private:
  explicit EngineSpan(brask::utils::Span* borrowed) : span_(borrowed) {}

  mutable std::mutex mu_;
  std::unique_ptr<brask::utils::Span> owned_;  // guarded by mu_; children only
  brask::utils::Span* span_ = nullptr;         // guarded by mu_; nullptr once flushed
};

// Ends and flushes a session span made by EngineSpan (anything else is left alone).
void EndAndFlush(const instance::SpanPtr& span);

}  // namespace vemor::service
