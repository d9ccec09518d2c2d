/*
 * Holds one process-wide hook and reports a scope to it as a Begin and an End record; each bracket
 * keeps its hook and id, so both records match even if the hook is replaced in between.
 */
#include "vemor/widget/call_bracket.h"

#include <atomic>

namespace vemor::widget {

namespace {
std::atomic<CallBracketHook*> g_hook{nullptr};
}  // namespace

void SetCallBracketHook(CallBracketHook* hook) { g_hook.store(hook); }

CallBracket::CallBracket() : hook_(g_hook.load()) {
  if (hook_ == nullptr) return;
  id_ = hook_->GenerateUuid();
  hook_->CallCgo(id_, Begin);
}

CallBracket::~CallBracket() {
  if (hook_ != nullptr) hook_->CallCgo(id_, End);
}

}  // namespace vemor::widget
