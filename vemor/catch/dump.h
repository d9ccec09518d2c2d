#pragma once
// Dump records and files of the crash catcher: one JSON object and a line feed per file, named
// "<dir>/<kind>_<service id>_<pid>_<unix seconds>"; a name already taken gets "_1", "_2", ...
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace vemor::catching {

struct DumpMsg {
  std::string Cstack;
  std::string Gostack;
  std::optional<std::vector<std::string>> Sessions;  // null when nothing was added
  std::string Type;
  std::string Pid;
  std::string Timestamp;
  std::string Host;
};

// Fills Pid, Host and Timestamp (now) of a record of the kind.
DumpMsg NewDump(const std::string& kind);
std::string DumpJson(const DumpMsg& m);

// Writes json and a line feed into a new dump file of the kind (mode 0666 before the umask);
// `path` is the would-be path also on failure.
base::Status WriteDumpFile(const std::string& kind, const std::string& json, std::string& path);

}  // namespace vemor::catching
