#pragma once
// The library's status report. Every HerderInterval seconds a report task sends one Flume event
// to the agent given to Init, on a connection of its own: headers "s.n" and "k.t" "sdk-herder",
// "r.k" the send time in milliseconds, and a body of one JSON line with the library's settings,
// what it did during the period (its counters are zeroed at the start of each period), how full
// the sender queues are and the last error logged.
//
// Init starts the process's report task (StartStatusReport); nothing in the library ends it
// (tests stop it through their fixture), and Fini leaves it running. A report that
// cannot be sent is lost; the next period starts from zero again.
//
// Thread-safety: StatusReportText reads the settings, the atomic counters, the queues' lengths
// and the remembered values and last error under their own locks. A StatusReport owns its
// connection; its task sleeps on the library clock as it was when the task started (the clock
// must outlive the task) and ends when the object is destroyed.
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"

namespace korrin::zandle {

// The report text from the current values, with host and port as Init got them.
std::string StatusReportText(const std::string& host, const std::string& port);

class StatusReport {
 public:
  // Starts the report task towards host:port exactly as given (no default for empty texts).
  StatusReport(std::string host, std::string port);
  ~StatusReport();  // stops the task and waits for it
  StatusReport(const StatusReport&) = delete;
  StatusReport& operator=(const StatusReport&) = delete;

 private:
  void Run(std::stop_token st);

  const std::string host_;
  const std::string port_;
  base::Clock& clock_;  // not owned
  std::jthread task_;   // last: started when everything above is set
};

// initSDKHeader of Init: starts the process's report task (a second call does nothing).
void StartStatusReport(const std::string& host, const std::string& port);

}  // namespace korrin::zandle
