#include "vemor/instance/app_counters.h"

namespace vemor::instance {

void AppCounters::appCcrInc(const std::string& appid) {
  std::lock_guard lk(lock);
  ++appReqCCR[appid];
}

void AppCounters::appCcrDec(const std::string& appid) {
  std::lock_guard lk(lock);
  auto it = appReqCCR.find(appid);
  if (it == appReqCCR.end()) return;
  if (--it->second == 0) appReqCCR.erase(it);
}

void AppCounters::CCQuery(std::map<std::string, uint64_t>& rpCC) const {
  std::lock_guard lk(lock);
  for (const auto& [id, n] : appReqCCR) rpCC[id] = n;
}

AppCounters& AppCcr() {
  // Process-wide: the concurrency report counts the sessions of the whole process per appid.
  static AppCounters* counters = new AppCounters();  // lives to process end
  return *counters;
}

}  // namespace vemor::instance
