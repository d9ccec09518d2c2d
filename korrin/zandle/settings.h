#pragma once
// Package settings of the event library and the logging interface it writes through.
// The embedding program fills a Settings value and installs it with SetSettings before Init;
// the library's tasks only read it afterwards. GetSettings is thread-safe and returns a snapshot
// that stays valid while held.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/format.h"

namespace korrin::zandle {

// The logging interface the embedding program implements (the framework's logger adapter).
// Each call carries a printf-style format (already prefixed with "zandle - ") and its values.
// Implementations must be thread-safe; they are called from callers' and the library's tasks.
class CustomLogInterface {
 public:
  virtual ~CustomLogInterface() = default;
  virtual void Debugf(std::string_view format, std::span<const base::FmtArg> args) = 0;
  virtual void Infof(std::string_view format, std::span<const base::FmtArg> args) = 0;
  virtual void Errorf(std::string_view format, std::span<const base::FmtArg> args) = 0;
};

struct Settings {
  bool DumpEnable = false;           // Flush appends each event to "<DumpDir>/<sid>"
  std::string DumpDir = "./event";   // dump directory, made by Init when dumping is on
  bool DeliverEnable = true;         // Flush hands events to the senders
  bool SpillEnable = true;           // events without room (or failed media) go to the spill queue
  std::string SpillDir = "./spill";  // spill file directory; empty turns spilling off
  std::int64_t MaxSpillContentSize = 1;  // GiB at which the spill file stops growing
  std::int32_t BuffSize = 20000;         // capacity of each sender queue and of the spill queue
  int BatchSize = 100;                   // most events per Flume batch (at least 1)
  int LingerSec = 5;                     // timed send period; half the HBase put deadline
  int FlushRetryCount = 5;               // hand-over tries per Flush
  int DelayTime = 1;                     // days: younger sessions store media in HBase
  int HerderInterval = 1;                // seconds between status reports
  int HBASE_INTERVAL = 100;              // milliseconds: HBase client flush interval
  std::string Topic = "event";           // Flume header "k.t"
  std::string COLUMN_FAMILY = "r";       // HBase column family of media cells
  std::string QUALIFIER = "a";           // HBase qualifier of media cells
  std::shared_ptr<CustomLogInterface> Logger;  // receiver of all log entries; null: no logging
};

// Installs the package settings (before Init). Replaces the whole set at once.
void SetSettings(Settings settings);
// The current settings (the defaults until SetSettings is called).
std::shared_ptr<const Settings> GetSettings();

}  // namespace korrin::zandle
