#pragma once
// "calc.toml": the metering client's settings and their decoder.
//
//   [calc]  queue_size, consume_number (integers), hosts (strings "host:port"), topic (string),
//           timeout (integer milliseconds, 0: none), enable (boolean)
//   [log]   level, format, path (strings), console_print (boolean)
//
// Table and key names match without regard to letter case (an exact match wins); unknown keys
// are ignored; a value of the wrong type is an error. Decoding writes only the keys present:
// absent keys keep what the record held. On an error the record is left unchanged.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace calc {

struct CalcTomlConfig {
  struct CalcTable {
    int64_t QueueSize = 0;
    int64_t ConsumeNumber = 0;
    std::vector<std::string> Hosts;
    std::string Topic;
    int64_t Timeout = 0;  // milliseconds
    bool Enable = false;
  } Calc;
  struct LogTable {
    std::string Level;
    std::string LogFormat;
    std::string LogPath;
    bool ConsolePrint = false;
  } Log;
};

base::Status DecodeCalcToml(std::string_view text, CalcTomlConfig& record);

// The record as one JSON object (for the start-up log line).
std::string ConfigJson(const CalcTomlConfig& record);

}  // namespace calc
