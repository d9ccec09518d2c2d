/*
 * Turns one session's usage into at most one call of the metering client and hands the client's
 * error back as a base::Status. MeterMessage decides from the settings whether and how to call,
 * and speaks only to the Meter interface, so a test can pass its own object. CalcMeter supplies
 * the implementation that forwards to the calc library and converts its results.
 */
#include "vemor/auth/meter.h"

#include "calc/calc.h"

namespace vemor::auth {
namespace {

// Success is the absence of err: a result without one becomes a default base::Status, and no other
// field is looked at.
base::Status Of(const calc::CalcResult& r) { return r.err ? r.err->ToStatus() : base::Status(); }

class CalcClientMeter final : public Meter {
 public:
  base::Status CalcMultiTenancy(const std::string& appid, const std::string& cloudid,
                                const std::string& composeid, const std::string& serviceid,
                                const std::string& funcs, int64_t c) override {
    return Of(calc::CalcMultiTenancy(appid, cloudid, composeid, serviceid, funcs, c));
  }
  base::Status CalWithSubIdMultiTenancy(const std::string& appid, const std::string& subId,
                                        const std::string& cloudid, const std::string& composeid,
                                        const std::string& serviceid, const std::string& funcs,
                                        int64_t c) override {
    return Of(
        calc::CalWithSubIdMultiTenancy(appid, subId, cloudid, composeid, serviceid, funcs, c));
  }
};

}  // namespace

Meter& CalcMeter() {
  // Process-wide: the metering client is one per process, as its configuration is.
  static CalcClientMeter m;
  return m;
}

base::Status MeterMessage(const MeterSettings& s, Meter& m, const std::string& cloudId,
                          const std::string& composeId, const std::string& svc,
                          const std::string& appid, const std::string& uid, const std::string& key,
                          int count) {
  // Tested before the level, because level 0 is a real choice: {off, 0} must send nothing, while
  // {on, 0} sends a record.
  if (!s.on) return base::Status();
  switch (s.level) {
    case 0:
      return m.CalcMultiTenancy(appid, cloudId, composeId, svc, key, count);
    case 1:
      return m.CalWithSubIdMultiTenancy(appid, uid, cloudId, composeId, svc, key, count);
    default:
      return base::Status();
  }
}

}  // namespace vemor::auth
