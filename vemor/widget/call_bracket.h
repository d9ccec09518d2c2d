#pragma once
// The deadlock detector's bracket around a plug-in call: a fresh call id, a start record before
// the call and an end record after it, on every way out. The detector (crash catching) installs
// its hook; until then the bracket does nothing.
//
// Thread-safety: SetCallBracketHook is meant for start-up; brackets run on many session workers
// at once and only call the hook. Offering a record may block while the detector's queue is full.
#include <string>

namespace vemor::widget {

enum CallType : int { Begin = 1, End = -1 };

class CallBracketHook {
 public:
  virtual ~CallBracketHook() = default;
  virtual std::string GenerateUuid() = 0;                          // a fresh call id
  virtual void CallCgo(const std::string& id, CallType kind) = 0;  // offers one record
};

// Installs the hook (not owned; must outlive every bracket). nullptr: brackets do nothing.
void SetCallBracketHook(CallBracketHook* hook);

// Scoped bracket: the start record in the constructor, the end record in the destructor.
class CallBracket {
 public:
  CallBracket();
  ~CallBracket();
  CallBracket(const CallBracket&) = delete;
  CallBracket& operator=(const CallBracket&) = delete;

 private:
  CallBracketHook* hook_;  // the hook at construction; nullptr: no records
  std::string id_;
};

}  // namespace vemor::widget
