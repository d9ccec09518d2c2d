#pragma once
// Process identity, time text, JSON records and the platform notification of crash-catching
// events. The identity is read from the environment once, when the library is loaded.
//
// Thread-safety: every function may run on many tasks at once; they share only the identity
// (read-only after load) and the settings below (set by tests before use).
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace vemor::catching {

// The process identity record.
struct Event {
  std::string pid;           // decimal process id
  std::string cloudId;       // EVENT_CLOUD_ID
  std::string serviceId;     // EVENT_SERVICE_ID
  std::string podName;       // EVENT_POD_NAME
  std::string eventAPI;      // EVENT_PUSH_API
  std::string podZone;       // EVENT_ZONE
  std::string eventContext;  // EVENT_CONTEXT
};
const Event& Identity();
// Reads the environment again (the program calls it once at start; tests after setenv).
void ReloadIdentity();

// The service's own address as the dumps and notifications report it ("" until set).
void SetHostSource(std::function<std::string()> host);
std::string Host();

using Fields = std::vector<std::pair<std::string, std::string>>;
// Logger messages of the crash and deadlock paths; unset: dropped.
struct Log {
  std::function<void(const std::string& msg, const Fields& kv)> debug;
  std::function<void(const std::string& msg, const Fields& kv)> error;
  void Debug(const std::string& m, const Fields& kv = {}) const {
    if (debug) debug(m, kv);
  }
  void Error(const std::string& m, const Fields& kv = {}) const {
    if (error) error(m, kv);
  }
};

// Knobs that tests turn; production uses the defaults.
struct Tuning {
  std::string dump_dir = "/log/loaderEvent";
  std::chrono::milliseconds attempt_wait{5000};  // per notification attempt
  std::chrono::milliseconds pstack_limit{3000};
  std::chrono::milliseconds busy_limit{1000};  // busy-session query on the crash path
};
Tuning& Tune();

// "2024-03-01 10:20:30.5 +0800 CST m=+12.000000001" for wall time `t`, `mono` seconds after
// process start.
std::string TimeText(std::chrono::system_clock::time_point t, std::chrono::nanoseconds mono);
std::string TimeTextNow();

// Posts the notification of one dump: up to three attempts, each waited for at most
// attempt_wait. "start" prints its messages, other kinds log them through `log`.
void Notify(const std::string& kind, const std::string& path, const Log& log);
// The notification document (no line feed at the end).
std::string NotificationJson(const std::string& kind, const std::string& path,
                             const std::string& time_text);

}  // namespace vemor::catching
