#pragma once
// MeterMessage: one usage record of a session through the metering client. Level 0 keys the
// record by the application, level 1 by the application and the session's user id; any other
// level sends nothing. Runs on the caller's task (plug-in threads, session workers), many at
// once; the metering client takes records without blocking.
#include <cstdint>
#include <string>

#include "base/status.h"

namespace vemor::auth {

// The two metering calls used here; the process's metering client by default.
class Meter {
 public:
  virtual ~Meter() = default;
  virtual base::Status CalcMultiTenancy(const std::string& appid, const std::string& cloudid,
                                        const std::string& composeid, const std::string& serviceid,
                                        const std::string& funcs, int64_t c) = 0;
  virtual base::Status CalWithSubIdMultiTenancy(const std::string& appid, const std::string& subId,
                                                const std::string& cloudid,
                                                const std::string& composeid,
                                                const std::string& serviceid,
                                                const std::string& funcs, int64_t c) = 0;
};
Meter& CalcMeter();

struct MeterSettings {
  bool on = false;  // "meterCtrl"
  int level = 0;    // "meterLevel"
};

// The metering client's error (its numeric result is not used); none when off.
base::Status MeterMessage(const MeterSettings& s, Meter& m, const std::string& cloudId,
                          const std::string& composeId, const std::string& svc,
                          const std::string& appid, const std::string& uid, const std::string& key,
                          int count);

}  // namespace vemor::auth
