/*
 * Wraps a framework span so that tagging, making children and ending it are serialised by one
 * mutex. span_ is the handle in use, while owned_ is set only when the wrapper must also free it;
 * a null span_ turns later calls into no-ops or empty results.
 */
#include "vemor/service/engine_span.h"

#include <string_view>

namespace vemor::service {
namespace {

constexpr std::string_view kSeparators("\x1e\x1d", 2);

std::string TagText(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (kSeparators.find(c) != std::string_view::npos) c = ' ';
  }
  return out;
}

}  // namespace

// owned_ is declared before span_, so it already holds the pointer when get() runs.
EngineSpan::EngineSpan(std::unique_ptr<brask::utils::Span> owned)
    : owned_(std::move(owned)), span_(owned_.get()) {}

instance::SpanPtr EngineSpan::Borrow(brask::utils::Span* span) {
  if (!span) return nullptr;
  // The borrowing constructor is private, which std::make_shared could not reach.
  return instance::SpanPtr(new EngineSpan(span));
}

void EngineSpan::WithTag(const std::string& key, const std::string& value) {
  std::lock_guard lk(mu_);
  if (!span_) return;
  // Most tags hold no separator byte: those go in without copies.
  if (key.find_first_of(kSeparators) == std::string::npos &&
      value.find_first_of(kSeparators) == std::string::npos) {
    span_->WithTag(key, value);
  } else {
    span_->WithTag(TagText(key), TagText(value));
  }
}

std::string EngineSpan::Meta() const {
  std::lock_guard lk(mu_);
  return span_ ? span_->Meta() : std::string();
}

instance::SpanPtr EngineSpan::NewChild(const std::string& name) {
  std::unique_ptr<brask::utils::Span> child;
  {
    std::lock_guard lk(mu_);
    if (span_) child = span_->Next(2);
  }
  if (!child) return nullptr;
  // Done outside the lock, since no other thread knows the child yet.
  child->Start().WithName(name).WithServerAddr();
  return std::make_shared<EngineSpan>(std::move(child));
}

void EngineSpan::EndAndFlush() {
  std::lock_guard lk(mu_);
  if (!span_) return;
  span_->End();
  span_->Flush();
  // Cleared before owned_ frees the object; for a borrowed span the reset does nothing.
  span_ = nullptr;
  owned_.reset();
}

void EndAndFlush(const instance::SpanPtr& span) {
  if (auto* e = dynamic_cast<EngineSpan*>(span.get())) e->EndAndFlush();
}

}  // namespace vemor::service
