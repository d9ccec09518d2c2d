#pragma once
// The crash catcher: dumps and notifications for faults ("crash"), failed engine starts
// ("start") and plug-in calls stuck in flight ("deadlock").
//
// Process-wide state: the native fault handler has no other way to reach the catcher, so Open
// and Close set one process-wide state; Open and Close run once each, on the start and shutdown
// tasks, everything else only reads it. The fault handlers stay installed after Close.
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "vemor/catch/deadlock.h"
#include "vemor/catch/event.h"

namespace vemor::catching {

// The sids of the busy sessions, in the pool's order.
using BusyQuery = std::function<std::vector<std::string>()>;

// When `on`: keeps log and busy, makes the dump directory, installs the fault handlers and
// starts the deadlock detector (period below 1 s: 60 s). Off: nothing is set up.
void Open(bool on, int period_s, Log log, BusyQuery busy, base::Clock& clock = base::Clock::Real());
void Close();
bool On();

// A "crash" dump of the busy sessions (the query waits at most busy_limit), then the
// notification.
void Dump(const std::string& cstack, const std::string& gostack);

// The stack of the last exception thrown on this thread, taken where it was thrown (empty when
// the program was linked without the throw hook).
std::string LastThrowStack();

// The calling thread's stack as text.
std::string CurrentStackText();

// Runs fn. When the catcher is on as an exception leaves fn, the exception is stopped and
// dumped, and Recover returns false; with it off the exception passes on. True when fn returned
// normally.
template <typename F>
bool Recover(F&& fn) {
  try {
    fn();
    return true;
  } catch (...) {
    if (!On()) throw;
    std::string stack = LastThrowStack();
    if (stack.empty()) stack = "recovered at:\n" + CurrentStackText();
    Dump("", stack);
    return false;
  }
}

// The start-failure report, made whether or not the catcher is on; messages go to stdout.
void StartFailedOccur();

// A fresh call id: a time-based UUID as 32 lower-case hex digits.
std::string GenerateUuid();
// Offers a bracket record to the detector (dropped when the catcher is off).
void CallCgo(const std::string& id, CallKind kind);

// The deadlock report (the detector calls it once per due tick).
void DeadlockOccur(const std::vector<std::string>& sids, const Log& log);

}  // namespace vemor::catching
