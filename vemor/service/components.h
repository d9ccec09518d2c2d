#pragma once
// Seams of the engine service to its components: the crash catcher, the event log, and those
// that arrive later: the RabbitMQ publisher, the concurrency report and metering, and the
// personal-resource manager. Each is a narrow set of calls with its switched-off path built as
// the component describes it (nothing started, nothing sent, no error). A component whose
// switch is on is not in this build: its start call fails with one line naming the switch, so
// the service does not start half-configured.
//
// Thread-safety: the start and stop calls run on the framework's start and shutdown tasks;
// MeterMessage and ResUpdateAsync may be called from any task. Nothing here blocks.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "vemor/apm/event_log.h"

namespace brask::utils {
class Logger;
}
namespace vemor::instance {
class TraceSpan;
}

namespace vemor::service {

using StrMap = std::map<std::string, std::string>;

// ---- crash catcher ("catchOn" of section vemor) ----
// on false: nothing is set up. on true: not available here.
base::Status CatchOpen(bool on, int period_s, std::shared_ptr<brask::utils::Logger> log);
void CatchClose();

// ---- RabbitMQ publisher ("rabHost" of section downAsync) ----
// The process's publisher (vemor/storage/rabbit.h). An empty host leaves publishing off (no
// error); a broker that cannot be reached, or refuses the channel or the queue, fails the start.
base::Status RabInit(const std::string& host, const std::string& usr, const std::string& pass,
                     const std::string& name, std::shared_ptr<brask::utils::Logger> log);
void RabFini();

// ---- concurrency report ("sprellCtrl" of section auth) ----
// On: every "sprellRpMs" the open sessions per appid go to the concurrency report service
// through the report client ("sprell-report.toml" from the centre under the flags' project and
// group, service SprellService, version SprellVersion). Off: nothing. CCFini stops the report
// task (after its current cycle) and finishes the client.
base::Status CCInit(const std::string& sub, const std::string& endpoint,
                    std::shared_ptr<brask::utils::Logger> log);
void CCFini();

// ---- metering ("meterCtrl" of section auth) ----
// Starts the metering client when MeterOn ("calc.toml" from the configuration centre under the
// meter identity); off: nothing. MeterFini drains its queue (up to about 10 s) and stops it.
base::Status MeterInit();
int64_t MeterFini();  // the number of metering records dropped
// One usage record of `count` units of `key` (level 0: per application, 1: per application and
// user id). MeterOn false, or another level: nothing is sent, no error.
base::Status MeterMessage(const std::string& cloudId, const std::string& composeId,
                          const std::string& svc, const std::string& appid, const std::string& uid,
                          const std::string& key, int count);

// ---- event log ("elogLocal"/"elogRemote" of section elog) ----
// Both off: the library is not touched. Otherwise the library is configured and started; its
// error (the dump directory cannot be made) ends the start.
using EventCfg = apm::EventCfg;
base::Status EventLogInit(apm::EventLog& elog, const EventCfg& cfg,
                          std::shared_ptr<brask::utils::Logger> log);
// Finishes the event log (waits until its senders have drained) when it is on.
void EventLogFini(apm::EventLog& elog);

// ---- personal-resource manager ("able" of section resource) ----
base::Status ResStart(std::shared_ptr<brask::utils::Logger> log);
void ResStop();
// "AIHotword": refresh the resources the headers name; off: nothing. span (may be null) takes the
// tag trace tags.
void ResUpdateAsync(const StrMap& headers, const StrMap& params, instance::TraceSpan* span);

}  // namespace vemor::service
