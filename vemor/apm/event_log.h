#pragma once
// The engine service's event log: the only way from the engine core to the event library
// (korrin/zandle). EventLog configures and starts the library from section "elog" at start,
// finishes it at shutdown, and makes, fills and hands over one event per finished session.
// Every operation does nothing while event logging is off (neither elogLocal nor elogRemote).
//
// eventLogFlush writes the record of one finished session: a tag per request header, the input
// streams (merged by data id) as media and the text outputs.
//
// Thread-safety: Init and Fini run once each on the start and shutdown tasks, before any event
// exists and after the last one; the other operations are const and may run on many tasks at
// once, each on its own event. An EventInst belongs to the task that acquired it until Release,
// then to the library. Release never blocks (the library's hand-over does not wait).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "korrin/zandle/event.h"
#include "korrin/zandle/settings.h"
#include "vemor/instance/service_inst.h"

namespace brask::utils {
class Logger;
}

namespace vemor::apm {

// The settings of section "elog".
struct EventCfg {
  bool Local = false;       // elogLocal: dump events into the library's local dump files
  bool Remote = false;      // elogRemote: deliver events through Flume
  std::string Host;         // elogHost: Flume agent host
  std::string Port;         // elogPort: Flume agent port
  std::string SpillPath;    // elogSpill: spill directory; empty: no spilling
  int SpillSize = 0;        // elogSpillCnt: spill file limit in GiB
  int ConsumerCnt = 0;      // elogConsumer: number of delivery senders
  std::string S3accesskey;  // elogS3ak
  std::string S3secretKey;  // elogS3sk
  std::string S3endpoint;   // elogS3ep
  std::string Zkhost;       // elogZkhost: ZooKeeper hosts of the HBase cluster
};

// One event under construction; null while event logging is off.
using EventInst = std::shared_ptr<korrin::zandle::EventData>;

// The library settings that Init installs over `base`: dumping and delivery from the two
// switches, and with Remote the spill settings (spilling only with a spill path).
korrin::zandle::Settings EventSettings(const EventCfg& cfg, korrin::zandle::Settings base);

// A medium's header: the description's "key=value" pairs joined with ","; for audio,
// "aue=<v>" and "format=audio/L16" follow the "encoding" pair and "rate=<v>" the "sample_rate"
// pair.
std::string MediaHeader(const std::string& type, const std::map<std::string, std::string>& desc);

class EventLog {
 public:
  // Keeps cfg; with logging on installs the framework logger (when given) and the settings,
  // then starts the library. Its error (the dump directory cannot be made) is returned.
  base::Status Init(const EventCfg& cfg, std::shared_ptr<brask::utils::Logger> log);
  // Finishes the library (waits until its senders have drained) when logging is on.
  void Fini();
  bool on() const { return cfg_.Local || cfg_.Remote; }

  // A new event stamped now, tagged "port" and "serviceName", with its sub-type and endpoint.
  EventInst Acquire(std::int64_t eventType, const std::string& sub, const std::string& srv,
                    const std::string& ip, const std::string& port, const std::string& sid) const;
  // Appends a medium; the bytes are shared, not copied.
  void LogMedia(const EventInst& ev, const std::string& key, const std::string& type,
                const std::map<std::string, std::string>& desc,
                korrin::zandle::SharedBytes data) const;
  void LogText(const EventInst& ev, const std::string& key, const std::string& value) const;
  void LogTag(const EventInst& ev, const std::string& key, const std::string& value) const;
  // Hands the event over; the library's refusal (a sid shorter than 32 characters) is returned.
  base::Status Release(const EventInst& ev) const;

 private:
  EventCfg cfg_;
};

// Who writes the session records: the "sub" setting of section "vemor", the service name (-s)
// and the service's own address and port.
struct EventSource {
  std::string sub;
  std::string srv;
  std::string ip;
  std::string port;
};

// The record of one finished session (hdl: its handle; header: its request headers; up: its
// recorded inputs; down: its outputs). Release's error is not looked at.
void eventLogFlush(const EventLog& elog, const EventSource& source, const std::string& hdl,
                   const std::map<std::string, std::string>& header,
                   const std::vector<instance::eventStorage>& upstream,
                   const std::vector<instance::eventStorage>& downstream);

}  // namespace vemor::apm
